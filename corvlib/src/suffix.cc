// Suffix tables and welcome files.
#include "corvlib/suffix.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"

namespace {

// Derives a file's type, encoding, language and charset from the suffixes of its name, and lists
// the welcome file names for a directory. The add functions fill a table that hangs off the
// runtime configuration and is created on first use. A lookup walks the suffixes from left to
// right and lets each one refine the result, consulting the table first and built-in lists for
// suffixes the table lacks. Entry order matters: for one suffix the first type wins, while the
// last language or charset does.
enum Kind { kType, kEncoding, kLanguage, kCharset };

struct Entry {
  std::string suffix;
  Kind kind;
  HTToken value;
  HTToken encoding;  // type entries: the encoding given with the type
  double quality;
};

struct Client {
  std::string pattern;
  std::string value;
  double quality;
};

struct Welcome {
  std::string name;
  HTTemplate* address;  // NULL for any
};

// Common types answered when the configuration's tables do not name a
// suffix.
constexpr const char* kBuiltinTypes[][2] = {
    {".html", "text/html"},        {".htm", "text/html"},         {".shtml", "text/x-ssi-html"},
    {".txt", "text/plain"},        {".text", "text/plain"},       {".css", "text/css"},
    {".csv", "text/csv"},          {".xml", "text/xml"},          {".js", "application/javascript"},
    {".json", "application/json"}, {".pdf", "application/pdf"},   {".ps", "application/postscript"},
    {".zip", "application/zip"},   {".tar", "application/x-tar"}, {".gif", "image/gif"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},      {".bmp", "image/bmp"},
    {".tif", "image/tiff"},        {".tiff", "image/tiff"},       {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},       {".mpg", "video/mpeg"},        {".mpeg", "video/mpeg"},
    {".mp4", "video/mp4"},         {".mov", "video/quicktime"},   {".avi", "video/x-msvideo"},
};
// Compared with case, unlike the built-in types, so ".Z" matches and ".z" does not.
constexpr const char* kBuiltinEncodings[][2] = {{".gz", "x-gzip"}, {".Z", "x-compress"}};
constexpr const char* kBuiltinWelcome[] = {"Welcome.html", "welcome.html", "index.html", "Frontpage.html"};

// The length test comes first, so a longer suffix cannot match on its beginning and the comparison
// stays inside both texts.
bool sameSuffix(const std::string& a, const char* b, size_t n, bool caseSense) {
  if (a.size() != n) return false;
  return caseSense ? memcmp(a.data(), b, n) == 0 : strncasecomp(a.c_str(), b, n) == 0;
}

// These names mean that the content is not compressed or otherwise encoded, so they must not
// replace an encoding found through another suffix.
bool noEncoding(HTToken t) {
  if (!t) return true;
  const char* s = HTToken_text(t);
  return strcasecomp(s, "binary") == 0 || strcasecomp(s, "7bit") == 0 || strcasecomp(s, "8bit") == 0;
}

}  // namespace

struct HTSuffixTable {
  std::vector<Entry> entries;
  std::vector<Client> clients;
  std::vector<Welcome> welcomes;
  // The table frees the templates, not Welcome itself: Welcome objects are copied when the vector
  // grows, and each copy holds the same pointer.
  ~HTSuffixTable() {
    for (Welcome& w : welcomes) HTTemplate_free(w.address);
  }
};

namespace {

HTSuffixTable* tableOf(HTRuntimeConfig* runtime) {
  if (!runtime) return nullptr;
  if (!runtime->suffixes) runtime->suffixes = HTSuffixTable_new();
  return runtime->suffixes;
}

// Lookups without a configuration use the current thread's one. The add functions have no such
// fallback and return -1.
const HTRuntimeConfig* runtimeOf(const HTRuntimeConfig* runtime) {
  if (runtime) return runtime;
  LTHD* lthd = HTThreadCtx_current();
  return lthd ? lthd->runtimeConfig : nullptr;
}

int add(const char* suffix, Kind kind, const char* value, const char* encoding, double quality,
        HTRuntimeConfig* runtime) {
  HTSuffixTable* t = tableOf(runtime);
  if (!t || !suffix || !*suffix || !value || !*value) return -1;
  // A quality of 0 or less is stored as 1.0.
  t->entries.push_back(
      Entry{suffix, kind, HTToken_for(value), encoding ? HTToken_for(encoding) : nullptr, quality > 0 ? quality : 1.0});
  return 0;
}

// Applies what one suffix (text[0..n), starting with ".") names; returns
// true when a type came from it.
bool applySuffix(const HTSuffixTable* t, const char* s, size_t n, bool caseSense, HTSuffixInfo* out) {
  bool typed = false, any = false;
  if (t) {
    for (const Entry& e : t->entries) {
      if (!sameSuffix(e.suffix, s, n, caseSense)) continue;
      any = true;
      switch (e.kind) {
        case kType:
          // Later type entries for the same suffix are ignored, together with their quality and
          // encoding.
          if (!typed) {
            out->type = e.value;
            out->quality = e.quality;
            if (!noEncoding(e.encoding)) out->encoding = e.encoding;
            typed = true;
          }
          break;
        case kEncoding:
          if (!noEncoding(e.value)) out->encoding = e.value;
          break;
        case kLanguage: out->language = e.value; break;
        case kCharset: out->charset = e.value; break;
      }
    }
  }
  // A table entry of any kind turns off the built-in lists for this suffix. If ".html" is listed
  // just as a language, the result carries no type from it.
  if (any) return typed;
  for (const auto& b : kBuiltinTypes) {
    if (strlen(b[0]) == n && strncasecomp(b[0], s, n) == 0) {
      out->type = HTToken_for(b[1]);
      return true;
    }
  }
  for (const auto& b : kBuiltinEncodings) {
    if (strlen(b[0]) == n && strncmp(b[0], s, n) == 0) out->encoding = HTToken_for(b[1]);
  }
  return false;
}

// The key is compared literally: "*" and "*.*" are stored as ordinary suffix entries and act as
// defaults only through this function.
HTToken defaultType(const HTSuffixTable* t, const char* key, const char* builtin) {
  if (t) {
    for (const Entry& e : t->entries) {
      if (e.kind == kType && e.suffix == key) return e.value;
    }
  }
  return HTToken_for(builtin);
}

}  // namespace

HTSuffixTable* HTSuffixTable_new(void) {
  auto* t = new (std::nothrow) HTSuffixTable;
  if (!t) HTMemory_outOfMemory("corvlib/suffix", "HTSuffixTable_new", __LINE__, sizeof(HTSuffixTable));
  return t;
}

void HTSuffixTable_free(HTSuffixTable* table) { delete table; }

int HTSuffix_addType(const char* suffix, const char* type, const char* encoding, double quality, const char*,
                     HTRuntimeConfig* runtime, LTHD*) {
  return add(suffix, kType, type, encoding, quality, runtime);
}
int HTSuffix_addEncoding(const char* suffix, const char* encoding, double quality, HTRuntimeConfig* runtime, LTHD*) {
  return add(suffix, kEncoding, encoding, nullptr, quality, runtime);
}
int HTSuffix_addLanguage(const char* suffix, const char* language, double quality, HTRuntimeConfig* runtime, LTHD*) {
  return add(suffix, kLanguage, language, nullptr, quality, runtime);
}
int HTSuffix_addCharset(const char* suffix, const char* charset, double quality, HTRuntimeConfig* runtime, LTHD*) {
  return add(suffix, kCharset, charset, nullptr, quality, runtime);
}
int HTSuffix_addClient(const char* pattern, const char* value, double quality, HTRuntimeConfig* runtime, LTHD*) {
  HTSuffixTable* t = tableOf(runtime);
  if (!t || !pattern || !value) return -1;
  t->clients.push_back(Client{pattern, value, quality});
  return 0;
}

// Looks at suffix entries alone; a table with only welcome names or clients counts as not in use.
int HTSuffix_inUse(const HTRuntimeConfig* runtime) {
  return runtime && runtime->suffixes && !runtime->suffixes->entries.empty() ? 1 : 0;
}

void HTSuffix_lookup(const char* path, const HTRuntimeConfig* runtime, HTSuffixInfo* out) {
  if (!out) return;
  *out = HTSuffixInfo{nullptr, nullptr, nullptr, nullptr, 1.0};
  runtime = runtimeOf(runtime);
  const HTSuffixTable* t = runtime ? runtime->suffixes : nullptr;
  bool caseSense = runtime && runtime->suffixCaseSense;
  const char* name = path ? strrchr(path, '/') : nullptr;
  // Only the part after the last slash is searched, so dots in directory names have no effect. A
  // null path acts as an empty name.
  name = name ? name + 1 : (path ? path : "");
  const char* dot = strchr(name, '.');
  // "README" and "name." both count as having no suffix and take the "*" default, text/plain
  // unless configured.
  if (!dot || !dot[1]) {
    out->type = defaultType(t, "*", "text/plain");
    return;
  }
  bool typed = false;
  // For "guide.tar.gz" with an empty table, ".tar" sets application/x-tar and ".gz" then adds
  // x-gzip without touching the type. Where two suffixes both name a type, the later one wins.
  while (dot) {
    const char* next = strchr(dot + 1, '.');
    size_t n = next ? static_cast<size_t>(next - dot) : strlen(dot);
    // Two dots in a row produce a suffix of length 1, a bare dot, which is skipped.
    if (n > 1) {
      HTSuffixInfo one = *out;
      if (applySuffix(t, dot, n, caseSense, &one)) typed = true;
      *out = one;
    }
    dot = next;
  }
  // Encodings, languages and charsets found so far are kept: "notes.gz" is
  // application/octet-stream with encoding x-gzip when nothing is configured.
  if (!typed) out->type = defaultType(t, "*.*", "application/octet-stream");
}

HTToken HTSuffix_typeOf(const char* path, HTToken* encoding, HTToken* language, HTToken* charset, LTHD* lthd) {
  HTSuffixInfo info;
  HTSuffix_lookup(path, lthd ? lthd->runtimeConfig : nullptr, &info);
  if (encoding) *encoding = info.encoding;
  if (language) *language = info.language;
  if (charset) *charset = info.charset;
  return info.type;
}

int HTWelcome_add(const char* name, const char* address, HTRuntimeConfig* runtime, LTHD*) {
  HTSuffixTable* t = tableOf(runtime);
  if (!t || !name || !*name) return -1;
  // An empty address is treated like a missing one, so the name applies to any local address.
  t->welcomes.push_back(Welcome{name, address && *address ? HTTemplate_compile(address) : nullptr});
  return 0;
}

const char* HTWelcome_name(const HTRuntimeConfig* runtime, int n, const char* localAddress) {
  runtime = runtimeOf(runtime);
  const HTSuffixTable* t = runtime ? runtime->suffixes : nullptr;
  // The built-in names serve only while no welcome name is configured; the two lists are never
  // mixed.
  if (!t || t->welcomes.empty()) {
    return n >= 0 && n < static_cast<int>(sizeof kBuiltinWelcome / sizeof kBuiltinWelcome[0]) ? kBuiltinWelcome[n]
                                                                                              : nullptr;
  }
  int seen = 0;
  for (const Welcome& w : t->welcomes) {
    // Without a local address the restriction is not tested, and entries bound to an address count
    // as well.
    if (w.address && localAddress && HTTemplate_matchAddress(w.address, localAddress) != HT_ADDR_MATCH) continue;
    // n counts only the entries that apply. If the first is bound to another address, n = 0
    // returns the second. Callers can count up from 0 until they get null.
    if (seen++ == n) return w.name.c_str();
  }
  return nullptr;
}
