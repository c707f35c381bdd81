// Text utilities of the pac components.
#include "plugins/pacauth/pac/pac_strings.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "plugins/pacauth/pac/pac_msg.h"

namespace {

// Character classes of the C locale, for ASCII only: the engine may run
// under another locale, and these rules are about ASCII.
bool asciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The range leaves out the space (0x20) and DEL (0x7f), so neither counts as visible.
bool asciiPunct(unsigned char c) { return c >= 0x21 && c <= 0x7e && !asciiAlnum(c); }
// Bytes from 0x80 up pass unchanged, which keeps multi-byte characters intact.
unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char asciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
// Kept by the trimming and normalisation rules: letters, digits,
// punctuation and the bytes of non-ASCII characters.
bool visible(unsigned char c) { return asciiAlnum(c) || asciiPunct(c) || c >= 0x80; }

// The result comes from strdup: the caller releases it with free, and it is NULL when memory runs
// out.
char* copyOf(const std::string& s) { return strdup(s.c_str()); }

}  // namespace

extern "C" {

// Gives a value from 1 to m. The multiplier changes at each character, so order matters: with m =
// 101, "ab" gives 97, then (97 * 45 + 98) % 101 = 19, so 20, while "ba" gives 64. An m of 0 or 1
// returns early, since the remainders by m and m - 1 need nonzero divisors.
unsigned pac_hash_string(const char* text, unsigned m) {
  if (!text || m <= 1) return 1;
  uint32_t h = 0, a = 31415;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // The product is formed in 64 bits because two 32-bit factors could overflow before the
    // remainder is taken.
    h = static_cast<uint32_t>((static_cast<uint64_t>(h) * a + *p) % m);
    a = static_cast<uint32_t>((static_cast<uint64_t>(a) * 27183) % (m - 1));
  }
  return h + 1;
}

void pac_normalize_dn(char* text) {
  if (!text) return;
  unsigned char* out = reinterpret_cast<unsigned char*>(text);
  bool dropBlanks = true;  // at the start, and after an unescaped "," or "="
  bool escaped = false;
  for (unsigned char* p = out; *p; ++p) {
    unsigned char c = *p;
    // Blanks are handled before the visible() test, which would drop them all. Those before a
    // separator stay: "CN = Ann , O=X" becomes "cn =ann ,o=x".
    if (c == ' ') {
      if (dropBlanks) continue;
      *out++ = c;
      escaped = false;
      continue;
    }
    if (!visible(c)) continue;
    *out++ = asciiLower(c);
    // An escaped comma is part of the value, so "O=A\, B" keeps its blank and becomes "o=a\, b". A
    // second backslash cancels the first, so a comma after "\\" separates again.
    dropBlanks = (c == ',' || c == '=') && !escaped;
    escaped = c == '\\' && !escaped;
  }
  *out = '\0';
}

void pac_trim_leading_lower(char* text, int lower) {
  if (!text) return;
  size_t skip = 0;
  while (text[skip] && !visible(static_cast<unsigned char>(text[skip]))) ++skip;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (skip) memmove(text, text + skip, strlen(text + skip) + 1);
  if (lower) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(asciiLower(static_cast<unsigned char>(*p)));
  }
}

void pac_trim_leading(char* text) { pac_trim_leading_lower(text, 0); }

// The middle list ends with a NULL entry and may itself be NULL. Slashes are added without looking
// at the parts, so a base of "/" yields "//" in front of the next part.
char* pac_path_join(const char* base, const char* const* middle, const char* last) {
  std::string path = base ? base : "";
  for (const char* const* part = middle; part && *part; ++part) path.append("/").append(*part);
  if (last) path.append("/").append(last);
  return copyOf(path);
}

// The separator itself stays: "a.txt" with '.' and "log" gives "a.log", and "name", which has
// none, gives "name.log".
char* pac_replace_last(const char* text, int separator, const char* suffix) {
  std::string s = text ? text : "";
  size_t at = s.rfind(static_cast<char>(separator));
  if (at == std::string::npos) {
    s.push_back(static_cast<char>(separator));
  } else {
    s.erase(at + 1);
  }
  s.append(suffix ? suffix : "");
  return copyOf(s);
}

// The result points into text, so it lives only as long as text does.
const char* pac_after_last(const char* text, int c) {
  if (!text) return nullptr;
  const char* at = strrchr(text, c);
  return at ? at + 1 : text;
}

void pac_path_upper(char* text) {
  for (char* p = text; p && *p; ++p) *p = static_cast<char>(asciiUpper(static_cast<unsigned char>(*p)));
}

// Only whole components match: "us" is not found in "/usr/lib". An empty component never matches,
// even where two separators meet.
int pac_path_has_component(int separator, const char* path, const char* component) {
  if (!path || !component || !*component) return 0;
  size_t n = strlen(component);
  for (const char* p = path; *p;) {
    const char* end = strchr(p, separator);
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncmp(p, component, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

// Compares the spelling only, so links and ".." are not resolved; two NULLs are not the same path.
int pac_same_path(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

int pac_file_exists(const char* path, int trace) {
  if (!path) return 0;
  if (trace) pac_msg(2, 3, path);
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent, while a directory counts as
  // present.
  return stat(path, &st) == 0 ? 1 : 0;
}

int pac_is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns 1 when text holds more than max tokens, yet the first max are still delivered: "a b c"
// with max 2 gives "a", "b" and 1. The caller frees the array with pac_free_tokens then too, and
// also when it holds no tokens.
int pac_split_tokens(const char* text, int max, int* count, char*** array) {
  *count = 0;
  *array = nullptr;
  if (max <= 0) return text && *text ? 1 : 0;
  char** tokens = static_cast<char**>(calloc(static_cast<size_t>(max), sizeof(char*)));
  if (!tokens) {
    pac_msg(1, 56);
    return 56;
  }
  int n = 0, result = 0;
  for (const char* p = text ? text : ""; *p;) {
    while (*p && pac_is_space(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !pac_is_space(static_cast<unsigned char>(*p))) ++p;
    // Tested only once another token has been found, so blanks after the last permitted token do
    // not count as excess.
    if (n == max) {
      result = 1;
      break;
    }
    tokens[n] = strndup(start, static_cast<size_t>(p - start));
    if (!tokens[n]) {
      pac_free_tokens(tokens, n);
      pac_msg(1, 56);
      return 56;
    }
    ++n;
  }
  *count = n;
  *array = tokens;
  return result;
}

// The count must be the one pac_split_tokens reported, because the array has no end marker.
void pac_free_tokens(char** array, int count) {
  if (!array) return;
  for (int i = 0; i < count; ++i) free(array[i]);
  free(array);
}

}  // extern "C"
