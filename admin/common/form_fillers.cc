// The page fillers: option lists, words, marks and table rows taken from the
// configuration lines, printed into one template line each.
#include "admin/common/form_fillers.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "admin/common/form_handlers.h"
#include "admin/common/forms.h"

namespace {

using Lines = FormLines;

// Turns configuration lines into HTML pieces and prints them through a template line. A typical
// filler fetches a directive's lines into a Lines object, cuts their text into words with split,
// token or restFrom, replaces known words by catalog texts and escapes the rest, then prints.
// Option, word and mark fillers print once; row fillers print the template line once per row and
// return the last row number. What goes to FormPrintMarkup is finished HTML, so configuration text
// must pass through esc on the way; plain words go to FormPrintLine unescaped.
std::string esc(std::string_view s) { return FormEscapeHtml(std::string(s).c_str()); }

// Catalog 1, set 2 text n; "" when missing.
std::string msg(int n) {
  const char* t = FormMessage(n);
  return t ? t : "";
}

// strchr also finds the ending NUL, so a zero byte is ruled out first.
bool isSep(char c, const char* seps) { return c && strchr(seps, c); }

// Runs of separators count as one and those at the ends are dropped, so no token is empty and a
// token's position is the position of a real word.
std::vector<std::string> split(std::string_view text, const char* seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i], seps)) ++i;
    size_t b = i;
    while (i < text.size() && !isSep(text[i], seps)) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

const char* const kBlanks = " \r\n\t";
// With '{' among the separators, a brace that opens a block neither sticks to the word before it
// nor counts as a word.
const char* const kRowSeps = " \r\n\t{";

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}
bool equalNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string token(const char* line, int n) {
  std::vector<std::string> t = split(line, kBlanks);
  size_t i = n <= 1 ? 0 : static_cast<size_t>(n - 1);
  return i < t.size() ? t[i] : "";
}

// The text from word n on (words separated by blanks and TABs).
std::string restFrom(const char* line, int n) {
  // Skips n - 1 words, then blanks. The line end stays in the result: from word 2 on, "Pass /a /b"
  // keeps both paths, the blank between them and the CR or LF.
  const char* p = line;
  for (int w = 1; w < n && *p; ++w) {
    while (*p == ' ' || *p == '\t') ++p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

std::string lineWord(const char* text, int n, int mode) {
  std::string s = mode == 1 ? restFrom(text, n) : token(text, n);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

std::string trimQuotesAndBlanks(std::string s) {
  auto junk = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
  size_t b = 0, e = s.size();
  while (b < e && junk(s[b])) ++b;
  while (e > b && junk(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void printRow(const char* line, const std::string& row) { FormPrintMarkup(line, row.c_str()); }

// Leaves the cell open: Cells::add closes it before opening the next, and the caller closes the
// last one with the row.
std::string numberCell(int n) { return "<tr><td>" + std::to_string(n); }

// Message number of a unit given by prefix (second .. month), 0 for none.
int unitMessage(const std::string& unit) {
  static const struct {
    const char* prefix;
    int message;
  } units[] = {{"sec", 69}, {"min", 70}, {"hou", 71}, {"day", 72}, {"wee", 73}, {"mon", 74}};
  // Three letters decide, in any case, so "min", "Minutes" and "MINUTE" all give 70.
  for (const auto& u : units)
    if (startsWithNoCase(unit, u.prefix)) return u.message;
  return 0;
}

int qualityMessage(const std::string& q) {
  static const char* const qualities[] = {"1.0", "0.9", "0.8", "0.7", "0.6", "0.5", "0.4", "0.3", "0.2", "0.1", "0.0"};
  // The text must match exactly: "0.7" is entry 3 and gives 94, while "0.70" gives 0 and is shown
  // as it stands.
  for (int i = 0; i < 11; ++i)
    if (q == qualities[i]) return 91 + i;
  return 0;
}

int encodingMessage(const std::string& e) {
  if (equalNoCase(e, "8bit")) return 78;
  if (equalNoCase(e, "7bit")) return 79;
  if (equalNoCase(e, "binary")) return 80;
  if (equalNoCase(e, "ebcdic")) return 81;
  return 0;
}

int operatorMessage(const std::string& op) {
  static const struct {
    const char* op;
    int message;
  } ops[] = {{"eq", 60}, {"neq", 61}, {"lt", 62}, {"gt", 63}, {"le", 64}, {"ge", 65}};
  for (const auto& o : ops)
    if (equalNoCase(op, o.op)) return o.message;
  return 0;
}

// A shown token: a message text when one translates it, else the escaped
// token.
std::string shown(const std::string& tok, int message) { return message ? msg(message) : esc(tok); }

// Cells of tokens: a token at position up to `columns` opens a new cell,
// later ones join the last cell with a blank.
struct Cells {
  std::string row;
  int count = 0;
  int columns;
  explicit Cells(int c) : columns(c) {}
  void add(const std::string& html) {
    // With 3 columns, the tokens a b c d fill three cells, the last holding "c d". However long
    // the line, add opens no more cells than columns.
    if (count < columns) {
      row += "</td><td>";
      ++count;
    } else {
      row += ' ';
    }
    row += html;
  }
};

std::string keywordName(int directive) {
  const char* n = CfgKeywordName(directive);
  return n ? n : "";
}

}  // namespace

void FormPutNumberOptions(const char* line, int low, int high, int current) {
  std::string out;
  if (high <= 0 || high < low) {
    out = "<OPTION>0";
  } else {
    for (int n = low; n <= high; ++n) out += (n == current ? "<OPTION SELECTED>" : "<OPTION>") + std::to_string(n);
  }
  FormPrintMarkup(line, out.c_str());
}

void FormPutListOptions(const char* line, int directive, const char* list, const char* defaultValue, CfgFile* files) {
  if (!list) {
    FormPrintMarkup(line, "<OPTION>0");
    return;
  }
  std::vector<std::string> items = split(list, ",");
  FormPutValueOptions(line, directive, items, items, defaultValue, files, false);
}

// The current choice is word 2 of the directive's first line, or the default when there is no line
// or directive is negative. It is compared in any case; if no value matches, no option is marked.
void FormPutValueOptions(const char* line, int directive, const std::vector<std::string>& values,
                         const std::vector<std::string>& labels, const char* defaultValue, CfgFile* files,
                         bool valueAttributes) {
  Lines lines(directive < 0 ? nullptr : CfgGetLines(files, directive));
  std::string current = lines.first ? token(lines.first->text, 2) : (defaultValue ? defaultValue : "");
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    out += equalNoCase(values[i], current.c_str()) ? "<OPTION SELECTED" : "<OPTION";
    if (valueAttributes) out += " value=\"" + esc(values[i]) + "\"";
    out += ">" + esc(i < labels.size() ? labels[i] : values[i]);
  }
  FormPrintMarkup(line, out.c_str());
}

void FormPutDirectiveWord(const char* line, int directive, int n, int mode, const char* defaultValue, CfgFile* files) {
  Lines lines(CfgGetLines(files, directive));
  const CfgLine* last = lines.last();
  // The last line of the directive wins. lineWord has turned the line end into blanks, which the
  // trimming then removes along with quotes.
  std::string value = last ? trimQuotesAndBlanks(lineWord(last->text, n, mode)) : (defaultValue ? defaultValue : "");
  FormPrintLine(line, value.c_str());
}

void FormPutPairWord(const char* line, int directive, int n, int mode, const char* defaultValue, CfgFile* files) {
  Lines lines(CfgGetLinesByCount(files, directive, 2));
  const CfgLine* last = lines.last();
  std::string value = last ? lineWord(last->text, n, mode) : (defaultValue ? defaultValue : "");
  FormPrintLine(line, value.c_str());
}

void FormPutChecked(const char* line, int directive, int positive, int defaultChecked, CfgFile* files) {
  Lines lines(CfgGetLines(files, directive));
  const CfgLine* last = lines.last();
  bool checked = defaultChecked != 0;
  if (last) {
    std::string v = token(last->text, 2);
    static const char* const on[] = {"ON", "YES", "OK", "ENABLE"};
    static const char* const off[] = {"OFF", "NO", "NONE", "DISABLE"};
    // A line overrides the default altogether: with positive 0, "off" ticks the box and "on"
    // clears it, and a word from neither list leaves it clear either way.
    checked = false;
    for (const char* w : positive ? on : off) checked = checked || equalNoCase(v, w);
  }
  FormPrintMarkup(line, checked ? "CHECKED" : "");
}

namespace {

bool wordTest(const CfgLine* l, const std::string& second, const char* value, int n) {
  if (!second.empty() && !equalNoCase(token(l->text, 2), second.c_str())) return false;
  // value is compared as a beginning, so "Full" accepts "FullDir", and a null or empty value
  // accepts each line that passed the test above.
  return startsWithNoCase(token(l->text, n), value ? value : "");
}

// key may hold a directive and a second word that the line must carry too. defaultFlag counts if
// there is no line at all, which includes an unknown directive; lines that fail the test give no
// mark whatever the default.
void putIfWord(const char* line, const char* key, const char* value, int defaultFlag, int n, const char* mark,
               CfgFile* files, bool lastOnly) {
  std::vector<std::string> k = split(key ? key : "", kBlanks);
  int id = k.empty() ? -1 : CfgKeywordId(k[0].c_str());
  std::string second = k.size() > 1 ? k[1] : "";
  Lines lines(id < 0 ? nullptr : CfgGetLines(files, id));
  bool hit = false;
  if (!lines.first) {
    hit = defaultFlag == 1;
  } else if (lastOnly) {
    hit = wordTest(lines.last(), second, value, n);
  } else {
    for (const CfgLine* l = lines.first; l && !hit; l = l->next) hit = wordTest(l, second, value, n);
  }
  FormPrintMarkup(line, hit && mark ? mark : "");
}

}  // namespace

void FormPutIfAnyWord(const char* line, const char* key, const char* value, int defaultFlag, int n, const char* mark,
                      CfgFile* files) {
  putIfWord(line, key, value, defaultFlag, n, mark, files, false);
}

void FormPutIfLastWord(const char* line, const char* key, const char* value, int defaultFlag, int n, const char* mark,
                       CfgFile* files) {
  putIfWord(line, key, value, defaultFlag, n, mark, files, true);
}

void FormPutIconRows(const char* line, int directive, int n, CfgFile* files) {
  Lines lines(CfgGetLines(files, directive));
  const CfgLine* last = lines.last();
  std::string v;
  if (last) {
    v = token(last->text, n);
    // A bare file name gets the icon directory in front: "a.gif" becomes "/kxicons/a.gif".
    if (v.find('/') == std::string::npos && v.find('\\') == std::string::npos) v = "/kxicons/" + v;
  }
  FormPrintLine(line, v.c_str());
}

// Makes one row per line, its tokens spread over cells. The directive's name selects special
// treatment: a few positions are translated to catalog texts, and an empty cell stands in for an
// optional value left out, so that what follows keeps its column.
int FormPutDirectiveRows(const char* line, int directive, int columns, int mode, CfgFile* files) {
  Lines lines(CfgGetLines(files, directive));
  std::string name = keywordName(directive);
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::string text = mode == 1 ? restFrom(l->text, 2) : std::string(l->text);
    std::vector<std::string> toks;
    if (name == "sslservercert") {
      std::string t = text;
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
      // The first character of the text is its separator, so names may hold blanks: ";my key;x"
      // gives "my key" and "x".
      if (!t.empty()) toks = split(t.substr(1), std::string(1, t[0]).c_str());
    } else {
      toks = split(text, kRowSeps);
    }
    Cells cells(columns);
    cells.row = numberCell(++rows);
    // Positions count the text's tokens from 1, and the empty cells put in
    // for a value left out.
    size_t inserted = 0;
    bool timeUnits = name == "cacheclean" || name == "cachemaxexpiry";
    // A text that starts with a digit lacks its leading value. For "2 days" the empty cell takes
    // position 1, so "2" moves to 2 and "days" to 3, where units are translated.
    if (timeUnits && !text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
      cells.add("");
      ++inserted;
    }
    std::string minHold;
    int minHoldUnits = 0;
    size_t shownTokens = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
      const std::string& t = toks[i];
      if (t[0] == '#') break;
      ++shownTokens;
      size_t pos = i + 1 + inserted;
      int message = 0;
      if (name == "direct" && pos == 3) message = operatorMessage(t);
      if (timeUnits && pos == 3) message = unitMessage(t);
      if (name == "addtype") {
        // An encoding in second place means the type was left out. For ".gif 8bit 1.0" the empty
        // cell takes position 2, "8bit" moves to 3 (text 78) and "1.0" to 4 (text 91).
        if (pos == 2 && encodingMessage(t)) {
          cells.add("");
          ++inserted;
          pos = 3;
        }
        if (pos == 3) message = encodingMessage(t);
        if (pos == 4) message = qualityMessage(t);
      }
      if (name == "addencoding" && pos == 3) message = qualityMessage(t);
      if (name == "cacheminhold" && pos >= 2) {
        // Up to three pairs of number and unit in one cell.
        if (minHoldUnits < 3) {
          int um = 0;
          // A word that does not start with a digit ends a pair, known unit or not; after the
          // third, further tokens are dropped. "1 day 2 hours" becomes one cell with "1", text 72,
          // "2", text 71.
          if (!isdigit(static_cast<unsigned char>(t[0]))) {
            if (startsWithNoCase(t, "day")) um = 72;
            if (startsWithNoCase(t, "hour")) um = 71;
            if (startsWithNoCase(t, "minute")) um = 70;
            ++minHoldUnits;
          }
          if (!minHold.empty()) minHold += ' ';
          minHold += shown(t, um);
        }
        continue;
      }
      cells.add(shown(t, message));
    }
    if (!minHold.empty()) cells.add(minHold);
    // Two tokens mean that no operator was given; text 66 fills that cell. A trailing comment does
    // not count, as the loop stops at its '#'.
    if (name == "direct" && shownTokens == 2) cells.add(msg(66));
    cells.row += "</td></tr>";
    printRow(line, cells.row);
  }
  return rows;
}

// directives is a blank-separated list of names ended by "0" or the end of the text; names without
// a positive keyword number are left out of the lookup.
int FormPutRuleRows(const char* line, const char* directives, int columns, int mode, CfgFile* files) {
  std::vector<std::string> names = split(directives ? directives : "", " ");
  std::vector<int> ids;
  std::string list;
  for (const std::string& n : names) {
    if (n == "0") break;
    int id = CfgKeywordId(n.c_str());
    if (id > 0) ids.push_back(id);
    // Names left out of the lookup go into this text too: it is compared below as a whole, so
    // translation needs the names in just that order and spelling.
    list += n + " ";
  }
  list += "0";
  ids.push_back(0);
  Lines lines(ids.size() > 1 ? CfgGetLinesOfAny(files, ids.data()) : nullptr);
  static const struct {
    const char* word;
    int message;
  } translated[] = {{"map", 82},   {"pass", 83},       {"fail", 84},       {"exec", 85},    {"redirect", 86},
                    {"proxy", 87}, {"cacheonly", 104}, {"nocaching", 105}, {"public", 106}, {"always", 107}};
  bool translates = list == "Map Pass Fail Exec Redirect Proxy Service NameTrans 0" ||
                    list == "CacheOnly NoCaching 0" || list == "CacheQueries 0";
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::string text = mode == 1 ? restFrom(l->text, 2) : std::string(l->text);
    std::vector<std::string> toks = split(text, kRowSeps);
    Cells cells(columns);
    cells.row = numberCell(++rows);
    bool fail = !toks.empty() && equalNoCase(toks[0], "fail");
    for (size_t i = 0; i < toks.size(); ++i) {
      if (toks[i][0] == '#') break;
      // A fail rule has no replacement, so an empty cell keeps a later word in its column: "Fail
      // /a x" gives the action, "/a", an empty cell and "x".
      if (fail && i == 2) cells.add("");
      int message = 0;
      // Only the first token is an action; a later word that happens to read "pass" stays as it
      // is.
      if (i == 0 && translates)
        for (const auto& t : translated)
          if (equalNoCase(toks[i], t.word)) message = t.message;
      cells.add(shown(toks[i], message));
    }
    cells.row += "</td></tr>";
    printRow(line, cells.row);
  }
  return rows;
}

int FormPutUserMethodRows(const char* line, CfgFile* files) {
  Lines lines(CfgGetUserMethodLines(files, CFG_KW_ENABLE));
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::string method = token(l->text, 2), handler = token(l->text, 3);
    std::string row = "<tr><td>" + std::to_string(++rows) + "</td><td>" + esc(method) + "</td><td>";
    // A '#' where the handler should stand starts a comment, so the handler counts as missing.
    row += handler.empty() || handler[0] == '#' ? "</td><td></td></tr>" : esc(handler) + "</td></tr>";
    printRow(line, row);
  }
  return rows;
}

int FormPutProtectRows(const char* line, CfgFile* files) {
  Lines lines(CfgGetLines(files, CFG_KW_PROTECT));
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::vector<std::string> w = split(l->text, kRowSeps);
    std::string row = "<tr><td>" + std::to_string(++rows) + "</td>";
    row += "<td>" + (w.size() > 1 ? esc(w[1]) : "") + "</td>";
    // A line whose setup opens an inline block names no setup.
    bool inlineBlock = strchr(l->text, '{') != nullptr;
    if (inlineBlock) row += "<td></td>";
    if (w.size() > 2) row += "<td>" + esc(w[2]) + "</td>";
    if (w.size() > 4 && equalNoCase(w[3], "FOR")) row += "<td>" + esc(w[4]) + "</td>";
    row += "</tr>";
    printRow(line, row);
  }
  return rows;
}

int FormPutPreloadRows(const char* line, CfgFile* files) {
  const int ids[] = {CFG_KW_LOADURL, CFG_KW_IGNOREURL, 0};
  Lines lines(CfgGetLinesOfAny(files, ids));
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::string rest = restFrom(l->text, 2);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    // Only these two directives were asked for, so what is not the first is the second.
    int message = CfgIsDirective(l, CFG_KW_LOADURL) ? 76 : 77;
    printRow(line,
             "<tr><td>" + std::to_string(++rows) + "</td><td>" + esc(rest) + "</td><td>" + msg(message) + "</td></tr>");
  }
  return rows;
}

// Walks the raw lines, since a member's values stand on lines of their own within its block. The
// inner loop does not move l, so the outer one passes over those lines again and skips them
// because they do not begin with Member.
int FormPutMemberRows(const char* line, CfgFile* files) {
  int rows = 0;
  for (CfgFile* f = files; f; f = f->next) {
    for (const CfgLine* l = f->first; l; l = l->next) {
      std::vector<std::string> head = split(l->text, " \r\n\t{\"");
      if (head.empty() || !equalNoCase(head[0], "Member")) continue;
      std::string name = head.size() > 1 ? head[1] : "", addr, port, timeout, bind, reuse;
      // The block's lines up to the one holding '}' (the head's own, when
      // the block closes on it).
      for (const CfgLine* b = strchr(l->text, '}') ? nullptr : l->next; b; b = b->next) {
        std::vector<std::string> w = split(b->text, kBlanks);
        // A line holding just '}' has one word and sets nothing; a value on the closing line is
        // still read, as the brace is tested last. A repeated key takes the later value.
        if (w.size() > 1) {
          const std::string& k = w[0];
          if (equalNoCase(k, "RCAAddr") || equalNoCase(k, "RCA-Addr")) addr = w[1];
          if (equalNoCase(k, "RCAPort") || equalNoCase(k, "RCA-Port")) port = w[1];
          if (equalNoCase(k, "Timeout")) timeout = w[1];
          if (equalNoCase(k, "BindSpecific")) bind = w[1];
          if (equalNoCase(k, "ReuseAddr")) reuse = w[1];
        }
        if (strchr(b->text, '}')) break;
      }
      auto onOff = [](const std::string& v) {
        if (equalNoCase(v, "on")) return msg(67);
        if (equalNoCase(v, "off")) return msg(202);
        return esc(v);
      };
      printRow(line, "<tr><td>" + std::to_string(++rows) + "</td><td>" + esc(name) + "</td><td>" + esc(addr) +
                         "</td><td>" + esc(port) + "</td> \t\t<td align=center>" + esc(timeout) +
                         "</td><td align=center>" + onOff(bind) + "</td><td align=center>" + onOff(reuse) +
                         "</td></tr>");
    }
  }
  return rows;
}

int FormPutPicsRuleRows(const char* line, CfgFile* files) {
  Lines lines(CfgGetLines(files, CFG_KW_DEFINEPICSRULE));
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    // The whole quoted name, blanks and all.
    char* name = CfgPicsRuleName(l->text);
    printRow(line, "<tr><td>" + std::to_string(++rows) + "</td><td>" + esc(name ? name : "") + "</td></tr>");
    free(name);
  }
  return rows;
}

int FormPutPicsRuleItems(const char* line, const char* rule, const char* part, CfgFile* files) {
  const int capacity = 1024;
  std::vector<char*> items(capacity, nullptr);
  // Slot 0 tells CfgGetPicsRuleList the size of the array; the strings are read from slot 1 on. As
  // the other slots begin as null, the first one left unfilled ends the loop.
  items[0] = reinterpret_cast<char*>(static_cast<intptr_t>(capacity));
  CfgGetPicsRuleList(files, part, items.data(), rule);
  std::string p = part ? part : "";
  int rows = 0;
  for (int i = 1; i < capacity && items[i]; ++i) {
    std::string item = items[i];
    free(items[i]);
    if (equalNoCase(p, "filter")) {
      // The expression's lines make one row.
      if (rows == 0) rows = 1;
      printRow(line, "<tr><td>1</td><td>" + esc(item) + "</td></tr>");
      continue;
    }
    std::string row = "<tr><td>" + std::to_string(++rows) + "</td>";
    if (equalNoCase(p, "serviceinfo")) {
      // "short name, name, bureau, rating file, with content"; the name may
      // hold blanks, an absent bureau or rating file shows as a blank.
      std::vector<std::string> w = split(item, " ");
      while (w.size() < 5) w.emplace_back("");
      std::string name;
      // The last three words have fixed places, so the words between the first and those are the
      // name: with "S My Own Name OPT1 r.rat yes", k runs from 1 to 3.
      for (size_t k = 1; k + 3 < w.size(); ++k) name += (name.empty() ? "" : " ") + w[k];
      std::string bureau = w[w.size() - 3], file = w[w.size() - 2], with = w.back();
      if (bureau == "OPT1") bureau = " ";
      if (file == "OPT2") file = " ";
      std::string shownWith = equalNoCase(with, "YES") ? msg(102) : equalNoCase(with, "NO") ? msg(103) : esc(with);
      row += "<td>" + esc(w[0]) + "</td><td>" + esc(name) + "</td><td>" + esc(bureau) + "</td><td>" + esc(file) +
             "</td><td>" + shownWith + "</td>";
    } else {
      row += "<td>" + esc(item) + "</td>";
    }
    printRow(line, row + "</tr>");
  }
  return rows;
}

int FormPutSocksRows(const char* line, CfgFile* files) {
  Lines lines(CfgGetLines(files, CFG_KW_SOCKD));
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    const char* p = l->text;
    while (*p == ' ' || *p == '\t' || *p == '@') ++p;
    while (*p && !isSep(*p, kBlanks)) ++p;
    std::vector<std::string> t = split(p, kBlanks);
    size_t i = 0;
    std::string user = " ", address;
    if (!t.empty() && t[0].rfind("@=", 0) == 0) {
      // Takes "@=ann" and "@= ann" alike; in the second form i moves past the name as well, so
      // that it then points at the address.
      user = t[0].size() > 2 ? t[0].substr(2) : (t.size() > 1 ? t[++i] : "");
      ++i;
    }
    auto next = [&]() { return i < t.size() ? t[i++] : std::string(); };
    address = next();
    std::string mask = next(), op = next(), port = next();
    std::string row =
        "<tr><td>" + std::to_string(++rows) + "</td><td>" + esc(address) + "</td><td>" + esc(mask) + "</td><td>";
    row += op.empty() ? msg(66) : shown(op, operatorMessage(op)) + " " + esc(port);
    printRow(line, row + "</td><td>" + esc(user) + "</td></tr>");
  }
  return rows;
}

int FormPutApiRows(const char* line, const char* directives, CfgFile* files) {
  std::vector<int> ids;
  for (const std::string& n : split(directives ? directives : "", "&")) {
    int id = CfgKeywordId(n.c_str());
    if (id > 0) ids.push_back(id);
  }
  ids.push_back(0);
  Lines lines(ids.size() > 1 ? CfgGetLinesOfAny(files, ids.data()) : nullptr);
  static const char* const noMask[] = {"ServerInit",   "PreExit",   "PostAuth",    "Transmogrifier",
                                       "DataFilter",   "PostExit",  "ServerTerm",  "Midnight",
                                       "PICSDBLookup", "GCAdvisor", "ProxyAdvisor"};
  int rows = 0;
  for (const CfgLine* l = lines.first; l; l = l->next) {
    std::string text = l->text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    std::vector<std::string> toks = split(text, " \t");
    if (toks.empty()) continue;
    std::string row = "<tr><td>" + std::to_string(++rows) + "</td>";
    std::string first = toks[0];
    size_t next = 1;
    // "GC Advisor" and "Proxy Advisor" are one step each.
    if ((equalNoCase(first, "GC") || equalNoCase(first, "PROXY")) && toks.size() > 1) first += toks[next++];
    row += "<td>" + esc(first) + "</td>";
    bool serverInit = equalNoCase(toks[0], "ServerInit");
    bool empty = false;
    for (const char* s : noMask) empty = empty || equalNoCase(first, s);
    // These steps have no mask, so an empty cell keeps what follows in its column.
    if (empty) row += "<td></td>";
    if (serverInit && next < toks.size()) {
      // Taken from the text, not from the tokens, so that a remainder with blanks stays in one
      // cell.
      row += "<td>" + esc(restFrom(text.c_str(), 2)) + "</td>";
    } else {
      for (size_t i = next; i < toks.size(); ++i)
        row += "<td>" + (equalNoCase(toks[i], "Basic") ? msg(108) : esc(toks[i])) + "</td>";
    }
    row += "</tr>";
    printRow(line, row);
  }
  return rows;
}

// Picks numbers with their units out of a text such as "Timeout 1 hour 30 mins": hours becomes 1,
// minutes 30, seconds stays untouched. The caller must therefore set the values it wants for units
// left out. Any of the three pointers may be null; a unit given twice keeps the later number.
void FormParseHms(const char* text, int* hours, int* minutes, int* seconds) {
  if (!text) return;
  const char* p = text;
  while (*p && (isalpha(static_cast<unsigned char>(*p)) || isspace(static_cast<unsigned char>(*p)))) ++p;
  while (*p) {
    if (!isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    long n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      if (n < 1000000000) n = n * 10 + (*p - '0');
      ++p;
    }
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // The first letter decides the unit; a number followed by another number has none and is
    // dropped.
    char unit = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    int value = static_cast<int>(n);
    if (unit == 'h' && hours) *hours = value;
    if (unit == 'm' && minutes) *minutes = value;
    if (unit == 's' && seconds) *seconds = value;
    while (*p && !isspace(static_cast<unsigned char>(*p)) && !isdigit(static_cast<unsigned char>(*p))) ++p;
  }
}
