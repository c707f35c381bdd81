// Splitting texts in place: fields, header elements, configuration words.
#include "corvlib/htfields.h"

#include <string.h>

#include "ascii.h"

namespace {

// Cuts writable text into pieces by writing NULs into it, so the results point into the caller's
// buffer and live as long as it does. HTStr_nextField and HTStr_nextLine move a cursor on and
// return null at the end of the text. HTStr_cleanLine cuts a comment off a line, and HTStr_words
// splits a line into an array whose first word loses its joiners.
bool space(char c) { return corv::isSpace(static_cast<unsigned char>(c)); }
bool blank(char c) { return corv::isBlank(static_cast<unsigned char>(c)); }
bool quote(char c) { return c == '"' || c == '\''; }

// Removes every "-" and "_" from text, in place; with `lower` also folds
// ASCII letters to lower case.
void normaliseName(char* text, bool lower) {
  char* out = text;
  for (const char* in = text; *in; ++in) {
    auto c = static_cast<unsigned char>(*in);
    if (corv::isWordJoiner(c)) continue;
    *out++ = static_cast<char>(lower ? corv::foldCase(c) : c);
  }
  *out = '\0';
}

}  // namespace

char* HTStr_nextField(char** cursor) {
  if (!cursor || !*cursor) return nullptr;
  char* p = *cursor;
  while (space(*p)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  // A quoted field may be empty, which gives "" and not null; without a closing quote it runs to
  // the end.
  if (*p == '"') {
    start = ++p;
    while (*p && *p != '"') ++p;
  } else {
    while (*p && !space(*p)) ++p;
  }
  if (*p) *p++ = '\0';
  *cursor = p;
  return start;
}

char* HTStr_nextLine(char** cursor) {
  if (!cursor || !*cursor) return nullptr;
  char* p = *cursor;
  while (space(*p) || *p == ',') ++p;  // also skips empty elements
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  bool quoted = false;
  for (; *p && (quoted || *p != ','); ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (quoted && *p == '\\' && p[1]) {
      ++p;
    }
  }
  char* end = p;
  // Step past the comma before the NUL is written, which may land on that very comma.
  if (*p) ++p;  // past the comma
  while (end > start && space(end[-1])) --end;
  *end = '\0';
  *cursor = p;
  return start;
}

int HTStr_cleanLine(char* line) {
  if (!line) return 0;
  for (char* p = line; *p; ++p) {
    if (quote(*p)) {
      // A # between paired quotes is kept; a quote without a partner counts as an ordinary
      // character.
      if (char* partner = strchr(p + 1, *p)) p = partner;
    } else if (*p == '#' && (p == line || p[-1] != '\\')) {
      *p = '\0';
      return 1;
    }
  }
  return 0;
}

// words needs HT_WORDS_MAX + 1 places, the last for the closing null.
int HTStr_words(char* line, char** words) {
  if (!words) return 0;
  int n = 0;
  for (char* p = line; p && n < HT_WORDS_MAX;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    char* partner = quote(*p) ? strchr(p + 1, *p) : nullptr;
    if (partner) {
      words[n++] = p + 1;
      *partner = '\0';
      p = partner + 1;
    } else {
      words[n++] = p;
      while (*p && !blank(*p)) ++p;
      if (*p) *p++ = '\0';
    }
  }
  words[n] = nullptr;
  if (n) normaliseName(words[0], false);
  return n;
}

// Also removes "-" and "_", so "Max-Size" becomes "maxsize".
char* HTStr_lower(char* text) {
  if (text) normaliseName(text, true);
  return text;
}
