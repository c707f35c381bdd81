// URL parts and name matchers.
#include "corvlib/url.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/template.h"
#include "fetch_private.h"

namespace {

// Length of a "scheme:" at the start of the text, 0 when there is none.
size_t schemeLength(const char* u) {
  size_t i = 0;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  while (u[i] && ok(u[i], i == 0)) ++i;
  return i > 0 && u[i] == ':' ? i : 0;
}

}  // namespace

// Cuts the text up in place and copies nothing: the parts point into url, which must be writable
// and must outlive them. Parts not found stay null.
void HTUrl_split(char* url, HTUrlParts* parts) {
  if (!parts) return;
  *parts = HTUrlParts{};
  if (!url) return;
  char* p = url;
  if (size_t n = schemeLength(p)) {
    parts->scheme = p;
    p[n] = '\0';
    p += n + 1;
  }
  // The anchor is cut off before the host is looked for, so in "//h#x" the host search ends at the
  // new NUL.
  if (char* hash = strchr(p, '#')) {
    *hash = '\0';
    parts->anchor = hash + 1;
  }
  if (p[0] == '/' && p[1] == '/') {
    // The host moves one place left, into the second "/", so that a NUL
    // can end it without overwriting the "?" or "/" that follows.
    char* host = p + 2;
    // A query may follow the host directly: "//h?q" gives host "h" and relative "?q".
    size_t length = strcspn(host, "/?");
    memmove(p + 1, host, length);
    p[1 + length] = '\0';
    if (length > 0) parts->host = p + 1;
    p = host + length;
  }
  if (*p == '/') {
    // Points past the slash; "/a/b" is stored as "a/b", and a caller that wants the slash has to
    // put it back.
    parts->absolute = p + 1;
  } else if (*p) {
    parts->relative = p;
  }
}

namespace {

// Whether a path has a "." or ".." segment: without one it is already
// simple, and stays as it is.
bool hasDotSegment(const char* path) {
  const char* segment = path;
  for (const char* c = path;; ++c) {
    // The final NUL ends a segment just as a slash does, so a closing ".." is tested before the
    // loop returns.
    if (*c != '/' && *c != '\0') continue;
    const size_t n = static_cast<size_t>(c - segment);
    if ((n == 1 && segment[0] == '.') || (n == 2 && segment[0] == '.' && segment[1] == '.')) return true;
    if (!*c) return false;
    segment = c + 1;
  }
}

}  // namespace

void HTUrl_simplify(char* path) {
  // Paths without dot segments return untouched, empty segments included. A "?" has no special
  // meaning here, so in "/a?x=1/../b" the query is treated as part of the path and the result is
  // "/b".
  if (!path || !*path || !hasDotSegment(path)) return;
  std::string in(path);
  const bool absolute = in[0] == '/';
  // These views point into the copy "in", which has to stay unchanged until the result is joined.
  std::vector<std::string_view> kept;
  std::string_view rest(in);
  if (absolute) rest.remove_prefix(1);
  bool trailing = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // Takes back the last kept segment, so "/a/b/../c" becomes "/a/c". With nothing to take
      // back, or only an earlier "..", the segment is kept: "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(seg);
      }
      trailing = last;
    } else {
      kept.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (trailing && (out.empty() || out.back() != '/')) out += '/';
  memcpy(path, out.c_str(), out.size() + 1);  // never longer than the input
}

void HTUrl_collapseSlashes(char* path) {
  if (!path) return;
  char* w = path;
  for (const char* r = path; *r; ++r) {
    if (*r == '/' && w > path && w[-1] == '/') continue;
    *w++ = *r;
  }
  *w = '\0';
}

// Needs room for three bytes per input byte plus the NUL. A "%" passes through, so text that is
// already escaped is not escaped twice.
size_t HTUrl_encodeTarget(const char* text, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    if (*p <= 0x20 || *p >= 0x7F) {
      out[n++] = '%';
      out[n++] = kHex[*p >> 4];
      out[n++] = kHex[*p & 15];
    } else {
      out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = '\0';
  return n;
}

size_t HTUrl_encodeQueryValue(const char* text, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    unsigned char c = *p;
    // Unlike encodeTarget, this also escapes "%" and the characters that divide a query, so "a&b"
    // becomes "a%26b" and "%41" becomes "%2541". The output needs the same room, three times the
    // input plus one.
    if (c <= ' ' || c >= 0x7f || strchr("\"&#%+?=", c)) {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = '\0';
  return n;
}

int HTUrl_hasHost(const char* url) {
  if (!url) return 0;
  const char* slashes = strstr(url, "//");
  if (!slashes) return 0;
  if (slashes > url) {
    if (slashes[-1] != ':' || slashes - 1 == url) return 0;
    for (const char* p = url; p + 1 < slashes; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (!(isalnum(c) || c == '+' || c == '-' || c == '.')) return 0;
    }
  }
  const char* host = slashes + 2;
  return *host && !strchr("/?#", *host);
}

int HTUrl_origin(const char* url, char* host, size_t hostSize, int* port) {
  corv_fetch::FetchUrl u;
  if (!corv_fetch::parseUrl(url, &u)) return 0;
  if (host && hostSize) snprintf(host, hostSize, "%s", u.host.c_str());
  if (port) *port = u.port;
  return 1;
}

char* HTUrl_partOf(const char* url, int parts, LTHD* lthd) {
  if (!url) return HTPool_strdup("", lthd);
  // Splitting writes NULs into the text, so it works on a copy. The parts point into that copy,
  // which is why the result is collected in "out" and then placed in the pool.
  std::string copy(url);
  HTUrlParts split;
  HTUrl_split(copy.data(), &split);
  std::string path = split.absolute ? "/" + std::string(split.absolute) : split.relative ? split.relative : "";
  const bool punct = parts & HT_URL_PUNCTUATION;
  std::string out;
  if ((parts & HT_URL_ACCESS) && split.scheme && *split.scheme) {
    out += split.scheme;
    if (punct) out += ':';
  }
  if ((parts & HT_URL_HOST) && split.host) {
    if (punct) out += "//";
    out += split.host;
  }
  if (parts & HT_URL_PATH) {
    if (path.empty() && split.host) path = "/";
    out += path;
  }
  if ((parts & HT_URL_ANCHOR) && split.anchor && *split.anchor) {
    if (punct) out += '#';
    out += split.anchor;
  }
  return HTPool_strdup(out.c_str(), lthd);
}

int HTLib_matchString(const char* tmpl, const char* name) {
  if (!tmpl || !name) return 0;
  // The template is compiled and freed on each call, so a caller that matches one template often
  // does better to keep a compiled one.
  HTTemplate* t = HTTemplate_compile(tmpl);
  int hit = HTTemplate_match(t, nullptr, name, HT_MATCH_CASE, nullptr) != nullptr;
  HTTemplate_free(t);
  return hit;
}

int HTLib_matchValue(int method, const HTList* names) {
  const char* name = HTMethodTab_name(method);
  int position = 0;
  // The head node carries no item, so position 0 is the node after it. Nodes with a null object
  // are skipped but still counted.
  for (const HTList* node = names ? names->next : nullptr; node; node = node->next, ++position) {
    const char* item = static_cast<const char*>(node->object);
    if (!item) continue;
    // "*" matches even when the method has no name; names are compared without regard to case. The
    // first hit wins, so in "GET", "*" a GET gives 0 and other methods give 1.
    if (strcmp(item, "*") == 0 || (name && strcasecomp(item, name) == 0)) return position;
  }
  return -1;
}
