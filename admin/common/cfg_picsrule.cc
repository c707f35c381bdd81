// DefinePicsRule blocks: the content-rating rules. A rule is its head
// line, a rule text in parentheses and a line whose first word is "}" (where
// the engine's rule parser ends it). The parts of the rule body (name,
// qel-sorvel-extensions, serviceinfo, passURL, failURL, Filter) are found at
// the body's level of parentheses, their names compared as the engine
// compares them (case, "-" and "_" ignored).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "admin/common/cfg_internal.h"
#include "corvlib/htstring.h"
#include "corvlib/memory.h"

namespace {

using namespace cfg;

// The rule name of a DefinePicsRule line: the quoted text after the
// directive word (leading blanks skipped), or the word there.
std::string ruleName(const char* text) {
  const char* p = text;
  while (isBlank(*p)) ++p;
  while (*p && !isBlank(*p) && *p != '\r' && *p != '\n') ++p;
  while (isBlank(*p)) ++p;
  if (*p == '"') {
    const char* e = ++p;
    while (*e && *e != '"' && *e != '\r' && *e != '\n') ++e;
    return std::string(p, e);
  }
  const char* e = p;
  while (*e && !isBlank(*e) && !strchr("\r\n{\"", *e)) ++e;
  return std::string(p, e);
}

struct Rule {
  CfgFile* file = nullptr;
  CfgLine* head = nullptr;
  CfgLine* end = nullptr;      // the "}" line, or the file's last line
  std::vector<CfgLine*> body;  // the lines between head and end
  std::vector<int> depth;      // depth of parentheses at the start of each body line, then after the last
  explicit operator bool() const { return head != nullptr; }
};

// Follows parentheses through rule text: quoted texts and {comments}
// (outside quotes) do not count.
struct DepthScanner {
  int depth = 0;
  int deepest = 0;  // the greatest depth reached
  char quote = 0;
  bool comment = false;
  void scan(const char* text) {
    for (const char* p = text; *p; ++p) {
      if (comment) {
        comment = *p != '}';
      } else if (quote) {
        if (*p == quote) quote = 0;
      } else if (*p == '"' || *p == '\'') {
        quote = *p;
      } else if (*p == '{') {
        comment = true;
      } else if (*p == '(') {
        if (++depth > deepest) deepest = depth;
      } else if (*p == ')') {
        --depth;
      }
    }
  }
};

Rule ruleAt(CfgFile* file, CfgLine* head) {
  Rule r;
  r.file = file;
  r.head = head;
  r.end = head;
  DepthScanner scanner;
  for (CfgLine* l = head->next; l; l = l->next) {
    r.end = l;
    if (firstWord(l->text) == "}") break;
    r.body.push_back(l);
    r.depth.push_back(scanner.depth);
    scanner.scan(l->text);
  }
  r.depth.push_back(scanner.depth);  // after the last body line
  return r;
}

// The first (or last) rule of the name in the set.
Rule findRule(CfgFile* files, const char* name, bool last = false) {
  Rule found;
  if (!name) return found;
  for (const TopLine& t : directiveLines(files, CFG_KW_DEFINEPICSRULE, false)) {
    if (ruleName(t.line->text) != name) continue;
    found = ruleAt(t.file, t.line);
    if (!last) break;
  }
  return found;
}

// The lines of a part: from its head through the line at which its
// parentheses close again.
struct Part {
  size_t first;
  size_t last;
};

// The body's own items stand at this depth: inside "(PicsRule-1.0" and the
// body's "(".
constexpr int kBodyDepth = 2;

std::vector<Part> findParts(const Rule& r, const char* name) {
  std::vector<Part> parts;
  for (size_t i = 0; i < r.body.size(); ++i) {
    if (r.depth[i] != kBodyDepth || !firstWordIs(r.body[i]->text, name)) continue;
    DepthScanner scanner;
    scanner.depth = scanner.deepest = kBodyDepth;
    size_t j = i;
    for (; j < r.body.size(); ++j) {
      scanner.scan(r.body[j]->text);
      if (scanner.depth < kBodyDepth || (scanner.deepest > kBodyDepth && scanner.depth <= kBodyDepth)) break;
    }
    if (j == r.body.size()) j = r.body.size() - 1;
    parts.push_back({i, j});
    i = j;
  }
  return parts;
}

std::string partText(const Rule& r, const Part& p) {
  std::string text;
  for (size_t i = p.first; i <= p.last; ++i) text += r.body[i]->text;
  return text;
}

void removePart(const Rule& r, const Part& p) { removeRange(r.file, r.body[p.first], r.body[p.last]); }

// One attribute of a clause's attribute list: its name (empty for the
// unnamed value), its value without quotes, and its text as written.
struct Attribute {
  std::string name;
  std::string value;
  std::string raw;
};

bool space(char c) { return c > 0 && c <= ' '; }

// Reads the attribute list that follows the clause name in a part's text.
std::vector<Attribute> attributes(const std::string& text) {
  std::vector<Attribute> out;
  size_t p = text.find('(');
  if (p == std::string::npos) return out;
  ++p;
  auto skipSpace = [&] {
    while (p < text.size() && space(text[p])) ++p;
  };
  auto quoted = [&](std::string* value) {
    char q = text[p++];
    size_t e = text.find(q, p);
    if (e == std::string::npos) e = text.size();
    *value = text.substr(p, e - p);
    p = e < text.size() ? e + 1 : e;
  };
  auto nested = [&] {
    int depth = 0;
    for (; p < text.size(); ++p) {
      if (text[p] == '(') ++depth;
      if (text[p] == ')' && --depth == 0) {
        ++p;
        return;
      }
    }
  };
  for (;;) {
    skipSpace();
    if (p >= text.size() || text[p] == ')') break;
    size_t start = p;
    Attribute a;
    if (text[p] == '"' || text[p] == '\'') {
      quoted(&a.value);
    } else if (text[p] == '(') {
      nested();
    } else {
      size_t e = p;
      while (e < text.size() && !space(text[e]) && text[e] != '(' && text[e] != ')') ++e;
      a.name = text.substr(p, e - p);
      p = e;
      skipSpace();
      if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
        quoted(&a.value);
      } else if (p < text.size() && text[p] == '(') {
        nested();
      } else {
        break;
      }
    }
    a.raw = trim(text.substr(start, p - start));
    out.push_back(a);
  }
  return out;
}

const Attribute* attribute(const std::vector<Attribute>& list, const char* name) {
  for (const Attribute& a : list) {
    if (!a.name.empty() && HTKeyword_compareDirective(a.name.c_str(), name) == 0) return &a;
  }
  return nullptr;
}

// Every double-quoted text of a part.
std::vector<std::string> quotedTexts(const std::string& text) {
  std::vector<std::string> out;
  for (size_t p = text.find('"'); p != std::string::npos; p = text.find('"', p + 1)) {
    size_t e = text.find('"', p + 1);
    if (e == std::string::npos) break;
    out.push_back(text.substr(p + 1, e - p - 1));
    p = e;
  }
  return out;
}

// A name, description or item written between double quotes on one line.
bool quotable(const char* text) { return !text || (buildable(text) && !strchr(text, '"')); }

bool ruleNameValid(const char* name) {
  if (empty(name) || !quotable(name)) return false;
  return !strpbrk(name, "\t{}");
}

// The line after which a new part goes: the first body line at whose end
// the body stands open at its own depth (the rule's third line, "(", as the
// library writes rules). NULL for a rule written so compactly that no line
// of its own can stand inside its body: such a rule is not edited.
CfgLine* bodyOpenLine(const Rule& r) {
  for (size_t i = 0; i < r.body.size(); ++i)
    if (r.depth[i + 1] == kBodyDepth) return r.body[i];
  return nullptr;
}

// Links a chain after the line that opens the rule body.
void insertInBody(const Rule& r, CfgLine* chain) { insertAfter(r.file, bodyOpenLine(r), chain); }

// Puts a chain where the first of the parts began (after the rule's third
// line when there are none) and removes the parts.
void replaceParts(const Rule& r, const std::vector<Part>& parts, CfgLine* chain) {
  if (parts.empty()) {
    insertInBody(r, chain);
    return;
  }
  insertBefore(r.file, r.body[parts.front().first], chain);
  for (const Part& p : parts) removePart(r, p);
}

std::string descriptionOf(const Rule& r) {
  std::vector<Part> name = findParts(r, "name");
  if (name.empty()) return "";
  const std::vector<Attribute> a = attributes(partText(r, name.front()));
  const Attribute* d = attribute(a, "description");
  return d ? d->value : "";
}

void addNamePart(Chain* chain, const char* name, const char* description) {
  chain->add("          name      (");
  chain->add(format("                    rulename \"%s\"", name));
  chain->add(format("                    description \"%s\"", description ? description : ""));
  chain->add("                    )");
}

// The extension part with the given attributes replaced (NULL or "": left
// out) and the others kept as they stand.
void addExtensionPart(Chain* chain, const std::vector<Attribute>& old,
                      const std::vector<std::pair<const char*, const char*>>& replaced) {
  chain->add("          qel-sorvel-extensions (");
  for (const auto& [name, value] : replaced) {
    if (empty(value)) continue;
    if (HTKeyword_compareDirective(name, "appliesto") == 0) {
      chain->add(format("               applies-to \"%s\"", value));
    } else {
      chain->add(format("                    %s \"%s\"", name, value));
    }
  }
  for (const Attribute& a : old) {
    bool drop = false;
    for (const auto& r : replaced) drop = drop || HTKeyword_compareDirective(a.name.c_str(), r.first) == 0;
    if (!drop) chain->add("                    " + a.raw);
  }
  chain->add("                    )");
}

// Puts the extension part in place of the old one, or after the name part
// (after the rule's third line without one).
void placeExtensionPart(const Rule& r, const std::vector<Part>& extParts, CfgLine* chain) {
  if (!extParts.empty()) {
    replaceParts(r, {extParts.front()}, chain);
    return;
  }
  std::vector<Part> nameParts = findParts(r, "name");
  if (nameParts.empty()) {
    insertInBody(r, chain);
  } else {
    insertAfter(r.file, r.body[nameParts.front().last], chain);
  }
}

std::vector<Attribute> extensionAttributes(const Rule& r, std::vector<Part>* parts) {
  *parts = findParts(r, "qelsorvelextensions");
  return parts->empty() ? std::vector<Attribute>{} : attributes(partText(r, parts->front()));
}

// Items of a part written in the rule body as the original forms wrote
// applies-to: the text in parentheses of its own line, or one item a line.
std::vector<std::string> bodyListItems(const Rule& r, const Part& p) {
  std::vector<std::string> items;
  std::string first = r.body[p.first]->text;
  size_t open = first.find('(');
  size_t close = first.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    items.push_back(trim(first.substr(open + 1, close - open - 1)));
    return items;
  }
  for (size_t i = p.first + 1; i <= p.last; ++i) {
    std::string t = trim(r.body[i]->text);
    if (!t.empty() && t[0] == ')') break;
    if (!t.empty()) items.push_back(t);
  }
  return items;
}

std::vector<std::string> splitItems(const std::string& value) {
  std::vector<std::string> items;
  size_t b = 0;
  while (b <= value.size()) {
    size_t e = value.find(',', b);
    if (e == std::string::npos) e = value.size();
    std::string item = trim(value.substr(b, e - b));
    if (!item.empty()) items.push_back(item);
    b = e + 1;
  }
  return items;
}

std::string serviceItem(const std::vector<Attribute>& a) {
  auto value = [&](const char* name, const char* fallback) {
    const Attribute* found = attribute(a, name);
    return found ? found->value : std::string(fallback);
  };
  std::string shortName = value("shortname", "");
  std::string name = value("name", "");
  const Attribute* bureau = attribute(a, "bureauurl");
  if (!bureau) bureau = attribute(a, "bureau");
  std::string bureauUrl = bureau ? bureau->value : "OPT1";
  std::string ratFile = value("ratfile", "OPT2");
  std::string withContent = value("availablewithcontent", "YES");
  if (shortName.size() + name.size() + bureauUrl.size() + ratFile.size() + withContent.size() > 1019) {
    return shortName + " " + name + " OPT1 OPT2 " + withContent;
  }
  return shortName + " " + name + " " + bureauUrl + " " + ratFile + " " + withContent;
}

std::vector<std::string> listItems(const Rule& r, const char* part) {
  std::vector<std::string> items;
  if (HTKeyword_compareDirective(part, "passurl") == 0 || HTKeyword_compareDirective(part, "failurl") == 0) {
    for (const Part& p : findParts(r, part)) {
      for (const std::string& q : quotedTexts(partText(r, p))) items.push_back(q);
    }
  } else if (HTKeyword_compareDirective(part, "appliesto") == 0) {
    std::vector<Part> ext;
    std::vector<Attribute> a = extensionAttributes(r, &ext);
    if (const Attribute* applies = attribute(a, "appliesto")) return splitItems(applies->value);
    for (const Part& p : findParts(r, "appliesto")) {
      for (const std::string& i : bodyListItems(r, p)) items.push_back(i);
    }
  } else if (HTKeyword_compareDirective(part, "serviceinfo") == 0) {
    for (const Part& p : findParts(r, "serviceinfo")) items.push_back(serviceItem(attributes(partText(r, p))));
  } else if (HTKeyword_compareDirective(part, "filter") == 0) {
    for (const Part& p : findParts(r, "filter")) {
      for (size_t i = p.first; i <= p.last; ++i) items.push_back(trim(r.body[i]->text));
    }
  }
  return items;
}

// The line that closes the rule body: where the depth falls below the
// body's own.
CfgLine* bodyClose(const Rule& r) {
  for (size_t i = 0; i + 1 < r.body.size(); ++i) {
    if (r.depth[i] >= kBodyDepth && r.depth[i + 1] < kBodyDepth) return r.body[i];
  }
  return nullptr;
}

bool onlyCloser(const CfgLine* line) {
  std::string t = trim(line->text);
  return !t.empty() && t[0] == ')';
}

// An expression the Filter writer takes: one line beginning with the word
// Filter, parentheses balanced, no brace outside quotes.
bool filterExpression(const std::string& text) {
  if (!buildable(text) || !firstWordIs(text, "filter")) return false;
  DepthScanner scanner;
  for (char c : text) {
    char one[2] = {c, 0};
    if (!scanner.quote && (c == '{' || c == '}')) return false;
    scanner.scan(one);
    if (scanner.depth < 0) return false;
  }
  return scanner.depth == 0 && !scanner.quote;
}

// A verbatim copy of a line, owned by the set.
CfgLine* copyRecord(CfgFileSet* set, const CfgLine* source) {
  CfgLine* copy = copyOf(source);
  copy->source = nullptr;
  adopt(set, copy);
  return copy;
}

}  // namespace

int CfgPicsRuleEditable(CfgFile* files, const char* name) {
  Rule r = findRule(files, name);
  return r && bodyOpenLine(r) ? 1 : 0;
}

char* CfgPicsRuleName(const char* line) { return line ? heapCopy(ruleName(line)) : nullptr; }

void CfgFreePicsRuleHead(CfgPicsRuleHead* record) {
  if (!record) return;
  free(record->name);
  free(record->description);
  free(record->activeDays);
  free(record->startTime);
  free(record->endTime);
  free(record);
}

CfgPicsRuleHead* CfgReadPicsRuleHead(CfgFile* files, const char* name) {
  Rule r = findRule(files, name);
  if (!r) return nullptr;
  auto* h = static_cast<CfgPicsRuleHead*>(HT_CALLOC(1, sizeof(CfgPicsRuleHead)));
  h->name = heapCopy(name);
  h->description = heapCopy(descriptionOf(r));
  std::vector<Part> ext;
  std::vector<Attribute> a = extensionAttributes(r, &ext);
  if (const Attribute* v = attribute(a, "activedays")) h->activeDays = heapCopy(v->value);
  if (const Attribute* v = attribute(a, "starttime")) h->startTime = heapCopy(v->value);
  if (const Attribute* v = attribute(a, "endtime")) h->endTime = heapCopy(v->value);
  return h;
}

int CfgAddPicsRule(CfgFile* files, const CfgPicsRuleHead* record, const char* related, int mode) {
  if (!files || !record || !ruleNameValid(record->name)) return 0;
  if (!quotable(record->description) || !quotable(record->activeDays) || !quotable(record->startTime) ||
      !quotable(record->endTime)) {
    return 0;
  }
  Chain chain(setOf(files));
  chain.add(format("DefinePicsRule \"%s\" {", record->name));
  chain.add("     (PicsRule-1.0");
  chain.add("          (");
  chain.add("          name     (");
  chain.add(format("                   rulename \"%s\"", record->name));
  chain.add(format("                   description \"%s\"", record->description ? record->description : ""));
  chain.add("                   )");
  chain.add("          qel-sorvel-extensions (");
  if (!empty(record->activeDays)) chain.add(format("               active-days \"%s\"", record->activeDays));
  if (!empty(record->startTime)) chain.add(format("               start-time \"%s\"", record->startTime));
  if (!empty(record->endTime)) chain.add(format("               end-time \"%s\"", record->endTime));
  chain.add("                                )");
  chain.add("         )");
  chain.add("    )");
  chain.add("}");
  if (!chain.valid()) return 0;
  Rule at = findRule(files, related);
  if (!at) {
    insertAfter(files, lastLine(files), chain.build());
  } else if (mode == 1) {
    insertBefore(at.file, at.head, chain.build());
  } else {
    insertAfter(at.file, at.end, chain.build());
  }
  return 1;
}

int CfgCopyPicsRule(CfgFile* files, const char* source, const char* related, const char* newName, int mode) {
  Rule from = findRule(files, source, true);
  if (!from) return 0;
  if (!ruleNameValid(newName) || !bodyOpenLine(from)) return -1;
  std::string description = descriptionOf(from);
  CfgFileSet* set = setOf(files);
  Chain head(set);
  head.add(format("DefinePicsRule \"%s\" {", newName));
  Chain name(set);
  addNamePart(&name, newName, description.c_str());
  if (!name.valid()) return -1;
  // The copy: the head, the source's lines with its name part written
  // anew, the closing line.
  CfgLine* first = head.build();
  CfgLine* last = first;
  auto append = [&](CfgLine* chain) {
    CfgLinkAfter(last, chain);
    last = lastRecord(last);
  };
  std::vector<Part> parts = findParts(from, "name");
  for (size_t i = 0; i < from.body.size(); ++i) {
    if (!parts.empty() && i == parts.front().first) {
      append(name.build());
      i = parts.front().last;
      continue;
    }
    append(copyRecord(set, from.body[i]));
  }
  if (parts.empty()) {
    // No name part to replace: the copy gets one inside its body.
    CfgLine* third = first->next && first->next->next ? first->next->next : first;
    CfgLinkAfter(third, name.build());
    last = lastRecord(first);
  }
  append(buildLine(set, "}"));
  Rule at = findRule(files, related);
  if (!at) {
    insertAfter(files, lastLine(files), first);
  } else if (mode == 1) {
    insertBefore(at.file, at.head, first);
  } else {
    insertAfter(at.file, at.end, first);
  }
  return 0;
}

int CfgUpdatePicsRuleHead(CfgFile* files, const CfgPicsRuleHead* record, const char* name) {
  Rule r = findRule(files, name);
  if (!r || !record || !ruleNameValid(record->name) || !bodyOpenLine(r)) return 0;
  if (!quotable(record->description) || !quotable(record->activeDays) || !quotable(record->startTime) ||
      !quotable(record->endTime)) {
    return 0;
  }
  CfgFileSet* set = setOf(files);
  Chain head(set);
  head.add(format("DefinePicsRule \"%s\" {", record->name));
  Chain namePart(set);
  addNamePart(&namePart, record->name, record->description);
  std::vector<Part> extParts;
  std::vector<Attribute> old = extensionAttributes(r, &extParts);
  Chain ext(set);
  addExtensionPart(
      &ext, old,
      {{"active-days", record->activeDays}, {"start-time", record->startTime}, {"end-time", record->endTime}});
  if (!head.valid() || !namePart.valid() || !ext.valid()) return 0;

  std::vector<Part> nameParts = findParts(r, "name");
  placeExtensionPart(r, extParts, ext.build());
  replaceParts(r, nameParts.empty() ? std::vector<Part>{} : std::vector<Part>{nameParts.front()}, namePart.build());
  CfgLine* newHead = head.build();
  insertBefore(r.file, r.head, newHead);
  removeRange(r.file, r.head, r.head);
  return 1;
}

CfgLine* CfgRemovePicsRule(CfgFile* files, const char* name) {
  Rule r = findRule(files, name);
  if (!r) return nullptr;
  removeRange(r.file, r.head, r.end);
  return r.head;
}

int CfgGetPicsRuleList(CfgFile* files, const char* part, char** items, const char* name) {
  if (!items || !part) return 0;
  intptr_t capacity = reinterpret_cast<intptr_t>(items[0]);
  if (capacity <= 0) capacity = 22;
  Rule r = findRule(files, name);
  std::vector<std::string> found = r ? listItems(r, part) : std::vector<std::string>{};
  // Room for the items and the NULL after them.
  if (capacity < 2) return static_cast<int>(found.size());
  intptr_t stored = 0;
  for (const std::string& item : found) {
    if (stored >= capacity - 2) break;
    items[++stored] = heapCopy(item);
  }
  items[stored + 1] = nullptr;
  return static_cast<int>(found.size());
}

int CfgSetPicsRuleList(CfgFile* files, const char* part, char** items, const char* name) {
  Rule r = findRule(files, name);
  if (!r || !part) return 0;
  if (!bodyOpenLine(r)) return -1;
  std::vector<std::string> list;
  for (char** i = items ? items + 1 : nullptr; i && *i; ++i) {
    if (!quotable(*i)) return -1;
    list.emplace_back(*i);
  }
  CfgFileSet* set = setOf(files);
  Chain chain(set);
  if (HTKeyword_compareDirective(part, "serviceinfo") == 0) {
    for (const std::string& item : list) {
      std::vector<std::string> f = tokens(item);
      if (f.size() < 2) return -1;
      while (f.size() < 5) f.push_back(f.size() == 2 ? "OPT1" : f.size() == 3 ? "OPT2" : "YES");
      chain.add("          serviceinfo (");
      chain.add(format("                      shortname \"%s\"", f[0].c_str()));
      chain.add(format("                      name \"%s\"", f[1].c_str()));
      if (f[2] != "OPT1") chain.add(format("                      bureau \"%s\"", f[2].c_str()));
      if (f[3] != "OPT2") chain.add(format("                      ratfile \"%s\"", f[3].c_str()));
      chain.add(format("                      available-with-content \"%s\"", f[4].c_str()));
      chain.add("                      )");
    }
    if (!chain.valid()) return -1;
    replaceParts(r, findParts(r, "serviceinfo"), chain.build());
    return 0;
  }
  if (HTKeyword_compareDirective(part, "passurl") == 0 || HTKeyword_compareDirective(part, "failurl") == 0) {
    if (list.size() == 1) {
      chain.add(format("          %s ( \"%s\" )", part, list[0].c_str()));
    } else if (!list.empty()) {
      chain.add(format("          %s (", part));
      for (const std::string& item : list) chain.add(format("             \"%s\"", item.c_str()));
      chain.add("             )");
    }
    if (!chain.valid() || !buildable(part) || strpbrk(part, " \t()\"")) return -1;
    std::vector<Part> parts = findParts(r, part);
    if (chain.empty()) {
      for (const Part& p : parts) removePart(r, p);
    } else {
      replaceParts(r, parts, chain.build());
    }
    return 0;
  }
  if (HTKeyword_compareDirective(part, "appliesto") == 0) {
    // One quoted attribute of the extension part, where the engine's rule
    // parser reads it; a list written in the body is replaced.
    std::string joined;
    for (const std::string& item : list) joined += (joined.empty() ? "" : ", ") + item;
    std::vector<Part> extParts;
    std::vector<Attribute> old = extensionAttributes(r, &extParts);
    addExtensionPart(&chain, old, {{"applies-to", joined.c_str()}});
    if (!chain.valid()) return -1;
    std::vector<Part> bodyParts = findParts(r, "appliesto");
    placeExtensionPart(r, extParts, chain.build());
    for (const Part& p : bodyParts) removePart(r, p);
    return 0;
  }
  return -1;
}

int CfgSetPicsFilter(CfgFile* files, const char* name, const char* expression) {
  Rule r = findRule(files, name);
  if (!r || !expression || !bodyOpenLine(r)) return 0;
  const char* p = expression;
  while (space(*p)) ++p;
  std::string text = p;
  while (!text.empty() && space(text.back())) text.pop_back();
  if (!filterExpression(text)) return 0;
  CfgLine* line = buildLine(setOf(files), "           " + text);
  if (!line) return 0;
  std::vector<Part> parts = findParts(r, "filter");
  if (!parts.empty()) {
    replaceParts(r, parts, line);
    return 1;
  }
  CfgLine* close = bodyClose(r);
  if (close && onlyCloser(close)) {
    insertBefore(r.file, close, line);
    return 1;
  }
  // Inside the two closing parentheses as the library writes them.
  CfgLine* at = r.end;
  for (int i = 0; i < 3 && at->previous && at != r.head; ++i) at = at->previous;
  insertAfter(r.file, at, line);
  return 1;
}

CfgLine* CfgRemovePicsFilter(CfgFile* files, const char* name) {
  Rule r = findRule(files, name);
  if (!r) return nullptr;
  std::vector<Part> parts = findParts(r, "filter");
  if (parts.empty()) return nullptr;
  CfgLine* after = r.body[parts.back().last]->next;
  for (const Part& p : parts) removePart(r, p);
  return after;
}
