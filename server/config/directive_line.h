// One directive line as the vocabulary parsers see it, their row tables,
// and the value readers they share: every refused value logs its message
// with the file and line and leaves the setting as it was.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "catalogs/messages.h"

struct LTHD;
struct HTConfigReader;
struct HTConfigData;
struct HTRuntimeConfig;

struct HTDirective {
  HTConfigReader* reader;
  HTConfigData* c;
  char** words;
  char* rest;
  int count;  // words, the directive included
  FILE* file;
  LTHD* lthd;
  bool first;  // the start-up load

  // Word n, NULL when the line has fewer words.
  const char* word(int n) const { return n >= 0 && n < count ? words[n] : nullptr; }
  const char* name() const { return words[0]; }
  HTRuntimeConfig& runtime() const;
};

// A row of a directive table: the name (lower case, without "-" and "_")
// and the function that applies the line.
struct HTDirectiveRow {
  const char* name;
  void (*apply)(const HTDirective& line);
};

// The row named word 0, or NULL.
const HTDirectiveRow* HTDirective_find(const HTDirectiveRow* rows, size_t n, const char* name);
template <size_t N>
const HTDirectiveRow* HTDirective_find(const HTDirectiveRow (&rows)[N], const char* name) {
  return HTDirective_find(rows, N, name);
}
// A parser's answer for a row: 0 without one; else the row applied to the
// line (in the load under way) and 1.
int HTDirective_run(const HTDirectiveRow* row, HTConfigReader* reader, HTConfigData* configuration, char** words,
                    char* rest, int count, FILE* file, LTHD* lthd);

// Logs a message (a catalog format and its arguments), then where the line
// stood.
void HTDirective_refuse(const HTDirective& line, const char* format, ...);
// The message for a value the directive cannot take.
void HTDirective_badValue(const HTDirective& line, const char* value);

// Message 7 for a directive with a word count it does not take (format
// with the directive's name). The plug-in directives report their word
// counts under the same number with a text of their own, so neither text is
// in the engine's table: each caller names its built-in text.
const char* HTDirective_wordCountMessage(void);

// The rest of line without the blanks and line end around it.
std::string HTDirective_rest(const HTDirective& line);
// The text after word n (n >= 1) of the rest of line, trimmed.
std::string HTDirective_restAfter(const HTDirective& line, int n);

// Word n as an on value (1) or anything else (0).
int HTDirective_on(const HTDirective& line, int n);
// A whole number of word n within [low, high] into *out; otherwise the
// message for a bad value and false.
bool HTDirective_number(const HTDirective& line, int n, long low, long high, int* out);
// A time span of text into *out (seconds, a bare number counting `unit`
// seconds); otherwise catalog message `message` with the text and false.
bool HTDirective_time(const HTDirective& line, const std::string& text, int unit, int* out, HTMsgNumber message);
// A byte count of the rest of line (a bare number in the unit `letter`),
// in bytes or, with kilobytes, in kilobytes; a text that does not start
// with a number, a negative count or one beyond 64 bits is refused.
bool HTDirective_size(const HTDirective& line, char letter, bool kilobytes, int64_t* out);

// ContinueCaching's percentage from a value, 0 to 100 (anything else logs
// message 989 and gives 75), into the runtime settings.
void HTDirective_continueCaching(const HTDirective& line, const char* value);

// A chained proxy of word 1 for a protocol (HT_PROXY_*): a URL without a
// scheme gets "http://", any other scheme than http is refused (message
// 70), and the URL ends in "/". With a word 2 while an HTTP spraying array
// exists, word 2 is the place (from 1) of the proxy in it; else, with
// domains, the words after the URL are the domains the proxy serves;
// otherwise the URL becomes the protocol's default proxy.
void HTDirective_chainProxy(const HTDirective& line, int protocol, bool domains);
