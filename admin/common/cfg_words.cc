// The directive keywords of the forms, the rule by which a line belongs to
// a directive, and the word operations every edit shares.
#include <string.h>
#include <strings.h>

#include "admin/common/cfg_internal.h"
#include "corvlib/htstring.h"

// The table and the CFG_KW_ ids are generated from the same list, so an id is its name's index. An
// entry put in the middle shifts all ids after it.
const char* const CfgKeywords[CFG_KEYWORD_COUNT] = {
#define CFG_KEYWORD(id, name) name,
#include "admin/common/cfg_keywords.def"
#undef CFG_KEYWORD
};

namespace {

using namespace cfg;

bool lineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool wordEnd(char c) { return c == '\0' || lineSpace(c); }

// NUL does not count as space, so the scan stops at the end of the text.
const char* skipSpace(const char* p) {
  while (lineSpace(*p)) ++p;
  return p;
}

const char* wordEndOf(const char* p) {
  while (!wordEnd(*p)) ++p;
  return p;
}

// The one-word spelling under which the engine knows a two-word keyword.
const char* oneWordForm(int id) {
  // A non-NULL result also tells CfgIsDirective that the id is a two-word keyword.
  if (id == CFG_KW_GC_ADVISOR) return "gcadvisor";
  if (id == CFG_KW_PROXY_ADVISOR) return "proxyadvisor";
  return nullptr;
}

// A GC Advisor or Proxy Advisor line (any case and spacing): never a line
// of "gc" or "proxy".
bool advisorLine(const char* first, const char* firstEnd) {
  // Any run of blanks and TABs may separate the words, so "GC   Advisor" counts too. The first
  // word need only be non-empty; CfgIsDirective compares its spelling afterwards.
  const char* second = firstEnd;
  while (*second == ' ' || *second == '\t') ++second;
  const char* secondEnd = wordEndOf(second);
  return secondEnd - second == 7 && strncasecmp(second, "advisor", 7) == 0 && first != firstEnd;
}

}  // namespace

const char* CfgKeywordName(int id) { return id >= 0 && id < CFG_KEYWORD_COUNT ? CfgKeywords[id] : nullptr; }

int CfgKeywordId(const char* name) {
  if (!name) return -1;
  for (int id = 0; id < CFG_KEYWORD_COUNT; ++id) {
    if (HTKeyword_compareDirective(name, CfgKeywords[id]) == 0) return id;
  }
  // The one-word spellings come after the whole table, so a table name that compares equal wins.
  for (int id : {CFG_KW_GC_ADVISOR, CFG_KW_PROXY_ADVISOR}) {
    if (HTKeyword_compareDirective(name, oneWordForm(id)) == 0) return id;
  }
  return -1;
}

int CfgIsDirective(const CfgLine* line, int id) {
  const char* name = CfgKeywordName(id);
  if (!line || !name) return 0;
  const char* start = skipSpace(line->text);
  const char* end = wordEndOf(start);
  std::string word(start, end);
  if (const char* oneWord = oneWordForm(id)) {
    // With NUL at end, end + 1 would lie past the text.
    if (*end) {
      // The span: the first word, the one character after it, the next word.
      const char* spanEnd = wordEndOf(end + 1);
      // Only one separator fits in the span. In "GC  Advisor" the second blank ends it at length
      // 3, which cannot equal the full name.
      size_t length = static_cast<size_t>(spanEnd - start);
      if (length == strlen(name) && strncasecmp(start, name, length) == 0) return 1;
    }
    return HTKeyword_compareDirective(word.c_str(), oneWord) == 0;
  }
  // This must precede the comparison below, which sees only the first word and would take "gc
  // advisor" for a "gc" line.
  if ((id == CFG_KW_GC || id == CFG_KW_PROXY) && advisorLine(start, end)) return 0;
  return !word.empty() && HTKeyword_compareDirective(word.c_str(), name) == 0;
}

int CfgSameWord(const char* text, const char* word) {
  if (!text || !word) return 0;
  const char* a = skipSpace(text);
  const char* b = skipSpace(word);
  const char* ae = a;
  const char* be = b;
  while (!wordEnd(*ae) && *ae != '#') ++ae;
  while (!wordEnd(*be) && *be != '#') ++be;
  // "Port#x" and "port" are equal with n of 4, while a text starting with '#' gives n of 0 and
  // equals nothing.
  size_t n = static_cast<size_t>(ae - a);
  return n > 0 && n == static_cast<size_t>(be - b) && strncasecmp(a, b, n) == 0;
}

// The result points into the given line and runs on to its end. Calling this again on the result
// therefore gives the third word, which is how CfgSameLine steps along.
char* CfgSecondWord(const char* line) {
  if (!line) return nullptr;
  const char* p = line;
  while (isBlank(*p)) ++p;
  if (wordEnd(*p) || *p == '#') return nullptr;
  p = wordEndOf(p);
  while (isBlank(*p)) ++p;
  if (wordEnd(*p) || *p == '#') return nullptr;
  return const_cast<char*>(p);
}

char* CfgNextWord(const char* text) {
  if (!text) return nullptr;
  const char* p = text;
  while (isBlank(*p)) ++p;
  while (*p && !isBlank(*p)) ++p;
  while (isBlank(*p)) ++p;
  return const_cast<char*>(p);
}

char* CfgNthToken(const char* line, int n) {
  if (!line) return heapCopy("");
  std::vector<std::string> t = tokens(line);
  // Tokens count from 1, the vector from 0: n of 3 reads index 2. A missing token still gives an
  // allocated "", so the result can be freed in either case.
  size_t index = n <= 1 ? 0 : static_cast<size_t>(n - 1);
  return heapCopy(index < t.size() ? t[index] : "");
}

char* CfgFirstWord(const char* text) {
  if (empty(text)) return nullptr;
  // With '@' as a separator "admin@host" gives "admin". Text made of separators alone gives an
  // allocated "", not NULL.
  auto separator = [](char c) { return lineSpace(c) || c == '@'; };
  const char* p = text;
  while (*p && separator(*p)) ++p;
  const char* e = p;
  while (*e && !separator(*e)) ++e;
  return heapCopy(std::string_view(p, static_cast<size_t>(e - p)));
}

char* CfgStrDup(const char* text) { return empty(text) ? nullptr : heapCopy(text); }

void CfgCutAt(char* text, char character) {
  if (!text) return;
  if (char* at = strchr(text, character)) *at = '\0';
}

void CfgCutEol(char* text) {
  if (!text) return;
  text[strcspn(text, "\r\n")] = '\0';
}

// The result may point past the start of text or at the static blank, so the caller must free the
// pointer it passed in, not the one returned.
char* CfgUnquote(char* text) {
  static char blank[2] = " ";
  if (!text) return nullptr;
  char* p = text;
  while (*p == '"') ++p;
  size_t n = strlen(p);
  while (n > 0 && p[n - 1] == '"') p[--n] = '\0';
  if (n > 0) return p;
  // An empty text has no room for a blank, so the static one is returned. A text of quotes alone
  // has at least two bytes with its NUL, enough to hold " " in place.
  if (text[0] == '\0') return blank;
  text[0] = ' ';
  text[1] = '\0';
  return text;
}

void CfgReplaceChars(char* text, const char* set, char character) {
  if (!text || !set) return;
  for (char* p = text; *p; ++p) {
    if (strchr(set, *p)) *p = character;
  }
}

int CfgSameLine(const char* a, const char* b) {
  if (!a || !b) return 0;
  const char* pa = a;
  const char* pb = b;
  // Both start at their first word (or have none).
  auto hasWord = [](const char* p) {
    p = skipSpace(p);
    return *p && *p != '#';
  };
  // Two lines without words, blank or comment, count as the same; a line with words never equals
  // one without.
  if (!hasWord(pa) || !hasWord(pb)) return hasWord(pa) == hasWord(pb);
  for (;;) {
    if (!CfgSameWord(pa, pb)) return 0;
    pa = CfgSecondWord(pa);
    pb = CfgSecondWord(pb);
    // Both NULL means the words ran out together, so the lines are equal; one NULL means one line
    // has more words. A comment after the words is ignored: "Port 80 # x" equals "port 80".
    if (!pa || !pb) return pa == pb;
  }
}

CfgLine* CfgFindSameLine(const CfgLine* line, CfgLine* list) {
  if (!line) return nullptr;
  for (CfgLine* l = list; l; l = l->next) {
    if (CfgSameLine(line->text, l->text)) return l;
  }
  return nullptr;
}

namespace {

// The first top-level line of the directive whose token n equals value.
const CfgLine* lineWithWord(const char* directive, const char* value, int n, CfgFile* files) {
  if (!directive || !value) return nullptr;
  for (const TopLine& t : topLines(files, false)) {
    if (!lineOfName(t.line, directive)) continue;
    std::vector<std::string> words = tokens(t.line->text);
    // The directive itself is token 1, so n of 2 tests its first value.
    size_t index = n <= 1 ? 0 : static_cast<size_t>(n - 1);
    if (index < words.size() && strcasecmp(words[index].c_str(), value) == 0) return t.line;
  }
  return nullptr;
}

}  // namespace

int CfgHasWord(const char* directive, const char* value, int n, CfgFile* files) {
  return lineWithWord(directive, value, n, files) ? 1 : 0;
}

char* CfgWordAfter(const char* directive, const char* value, int n, CfgFile* files) {
  const CfgLine* line = lineWithWord(directive, value, n, files);
  if (!line) return nullptr;
  // NULL means no line matched; an allocated "" means the matching line ends at token n.
  return CfgNthToken(line->text, (n <= 1 ? 1 : n) + 1);
}

char* CfgLastValue(const char* directive, CfgFile* files, const char** namingFile) {
  if (namingFile) *namingFile = nullptr;
  if (!directive) return nullptr;
  const TopLine* last = nullptr;
  std::vector<TopLine> lines = topLines(files, false);
  for (const TopLine& t : lines) {
    // A line without a value is passed over, so an earlier line that has one still counts. last
    // points into lines, which must outlive it.
    if (lineOfName(t.line, directive) && tokens(t.line->text).size() > 1) last = &t;
  }
  if (!last) return nullptr;
  // The path is lent by the file record, not copied, so the caller must not free it.
  if (namingFile) *namingFile = last->file->canonical;
  return CfgNthToken(last->line->text, 2);
}
