// The content-rating rule forms. Every edit goes through the DefinePicsRule
// block editors of the configuration-file library; what these forms write
// must be what the engine's rule parser reads, so values are checked against
// that reader first: times become "h:m:s", texts that go between double
// quotes hold none, service fields are one word each and a bureau URL names
// a host.
#include "admin/advancedforms/rating_forms.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/advancedforms/list_edits.h"
#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"
#include "corvlib/url.h"

namespace {

// Messages of catalog 1, set 2.
enum : int {
  kMsgRequired = 2,
  kMsgCopied = 118,
  kMsgDeleted = 119,
  kMsgCreated = 120,
  kMsgUpdated = 121,
  kMsgEditHead = 122,
  kMsgNewHead = 123,
  kMsgUsersDone = 124,
  kMsgServicesDone = 125,
  kMsgPassDone = 126,
  kMsgFailDone = 127,
  kMsgFilterDone = 128,
  kMsgNoAddress = 129,
  kMsgNameRequired = 130,
  kMsgExists = 131,
  kMsgBrackets = 132,
  kMsgFilterSyntax = 133,
  kMsgNoEntries = 134,
  kMsgMaxItems = 189,
  kMsgLineTooLong = 905,
  kMsgCompactRule = 920,
};

// Field-check texts (catalog 1, set 1) of the values the rule parser would
// refuse or ignore.
enum : int {
  kCheckTime = 920,
  kCheckRuleName = 922,
  kCheckOneWord = 923,
  kCheckBureau = 924,
  kCheckAppliesTo = 925,
  kCheckDay = 926,
  kCheckWithContent = 927,
};

constexpr int kMaxItems = 20;
// Items are read with room for any list a file holds, so that an edit never
// drops items beyond the 20 a form adds up to.
constexpr int kReadCapacity = 4096;

// The day names Sunday to Saturday.
const int kDayMessages[7] = {141, 135, 136, 137, 138, 139, 140};
const char* const kDayFields[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

bool equalNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The rule names of the set, in order over every file.
std::vector<std::string> ruleNames(CfgFile* files) {
  std::vector<std::string> names;
  FormLines lines(CfgGetLines(files, CFG_KW_DEFINEPICSRULE));
  for (const CfgLine* l = lines.first; l; l = l->next) {
    char* name = CfgPicsRuleName(l->text);
    names.emplace_back(name ? name : "");
    free(name);
  }
  return names;
}

// The n-th rule (0 and 1: the first); "" when the row names no rule.
std::string nthRule(CfgFile* files, long n) {
  std::vector<std::string> names = ruleNames(files);
  if (n < 1) n = 1;
  return n <= static_cast<long>(names.size()) ? names[n - 1] : "";
}

// The 1-based row of the first rule of the name; 0 when none.
int rowOf(CfgFile* files, const std::string& name) {
  std::vector<std::string> names = ruleNames(files);
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i + 1);
  return 0;
}

// Whether a rule other than row `except` is named `name` in any case.
bool nameTaken(CfgFile* files, const std::string& name, long except = 0) {
  std::vector<std::string> names = ruleNames(files);
  for (size_t i = 0; i < names.size(); ++i)
    if (static_cast<long>(i + 1) != except && equalNoCase(names[i], name)) return true;
  return false;
}

// "<source>_<m>" with the smallest m that begins no rule name (any case).
std::string copyName(CfgFile* files, const std::string& source) {
  std::vector<std::string> names = ruleNames(files);
  for (int m = 1;; ++m) {
    std::string candidate = source + "_" + std::to_string(m);
    bool taken = false;
    for (const std::string& n : names)
      taken =
          taken || (n.size() >= candidate.size() && strncasecmp(n.c_str(), candidate.c_str(), candidate.size()) == 0);
    if (!taken) return candidate;
  }
}

// A time the rule parser reads: "h:m" or "h:m:s" of whole numbers, hours 0
// to 24, minutes and seconds 0 to 59, written "%d:%d:%d"; "" stays absent.
bool normaliseTime(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  std::vector<long> parts;
  size_t b = 0;
  while (true) {
    size_t e = text.find(':', b);
    std::string p = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    parts.push_back(strtol(p.c_str(), nullptr, 10));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  if (parts.size() == 2) parts.push_back(0);
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
  *out = std::to_string(parts[0]) + ":" + std::to_string(parts[1]) + ":" + std::to_string(parts[2]);
  return true;
}

// A text written between double quotes on one line.
bool quotable(const std::string& text) { return text.find('"') == std::string::npos; }
// A word of a service item, which is split at blanks.
bool oneWord(const std::string& text) { return quotable(text) && text.find_first_of(" \t") == std::string::npos; }
// A rule name: the parser ends it at '{' and the block at '}'.
bool ruleNameValid(const std::string& name) {
  return quotable(name) && name.find_first_of("{}\t") == std::string::npos;
}

// A day flag of the head: a posted check box is "1" or "on", its hidden
// field "off" or "0"; a day not posted is '0'.
bool dayFlag(const std::string& v, char* flag) {
  if (v.empty() || v == "0" || equalNoCase(v, "off")) {
    *flag = '0';
  } else if (v == "1" || equalNoCase(v, "on")) {
    *flag = '1';
  } else {
    return false;
  }
  return true;
}

// The fields every rule-list form posts.
struct ListPost {
  int action = 1;
  std::string filterName;
  long list = 0;
};

// Reads a rule's list part; the items, all of them.
std::vector<std::string> readList(CfgFile* files, const char* part, const std::string& rule) {
  std::vector<char*> array(kReadCapacity, nullptr);
  array[0] = reinterpret_cast<char*>(static_cast<intptr_t>(kReadCapacity));
  CfgGetPicsRuleList(files, part, array.data(), rule.c_str());
  std::vector<std::string> items;
  for (int i = 1; i < kReadCapacity && array[i]; ++i) {
    items.emplace_back(array[i]);
    free(array[i]);
  }
  return items;
}

bool writeList(CfgFile* files, const char* part, const std::string& rule, const std::vector<std::string>& items,
               FormStatus* st) {
  std::vector<char*> array;
  array.push_back(nullptr);
  for (const std::string& i : items) array.push_back(const_cast<char*>(i.c_str()));
  array.push_back(nullptr);
  if (CfgSetPicsRuleList(files, part, array.data(), rule.c_str()) != 0) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  return true;
}

// Applies one list action at row i: 1 inserts before item i (0 counts as
// 1; a place beyond the end appends), 2 inserts after it, 3 replaces it, 4
// deletes it. False when 3 or 4 names no item.
bool editList(std::vector<std::string>* items, int action, long i, const std::string& item) {
  long n = static_cast<long>(items->size());
  if (action == 2) {
    action = 1;
    i += 1;
  }
  if (action == 1) {
    if (i < 1) i = 1;
    if (i > n + 1) i = n + 1;
    items->insert(items->begin() + (i - 1), item.substr(0, 1023));
    return true;
  }
  if (action == 3 || action == 4) {
    if (i < 1 || i > n) return false;
    if (action == 3) {
      (*items)[i - 1] = item.substr(0, 1023);
    } else {
      items->erase(items->begin() + (i - 1));
    }
    return true;
  }
  return true;
}

// The list part, item field and messages of one rule-list form.
struct ListForm {
  const char* part;
  const char* itemField;  // "" for the service form, whose item is built
  int doneMessage;
};
const ListForm kPass = {"passURL", "PASSURL", kMsgPassDone};
const ListForm kFail = {"failURL", "FAILURL", kMsgFailDone};
const ListForm kUser = {"applies-to", "APPLIESTO", kMsgUsersDone};
const ListForm kService = {"serviceinfo", "", kMsgServicesDone};

struct ServiceFields {
  std::string shortName, serviceName, bureau, ratFile, withContent;
};

// The rule-list processors' common course; `check` refuses values after the
// walk (false stops), `item` is the new item.
void postList(const ListForm& form, FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  st->status = 1;
  st->fieldError.clear();
  st->code = "1";
  FormSetMessage(st, form.doneMessage);
  ListPost p;
  std::string item;
  bool itemPosted = false;
  ServiceFields s;
  bool isService = form.itemField[0] == 0;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    if (name == "ACTION" && !v.empty()) p.action = static_cast<int>(number(v));
    if (name == "FILTERNAME") p.filterName = v;
    if (name == "LIST") p.list = number(v);
    if (!isService && name == form.itemField) {
      itemPosted = !v.empty();
      item = v;
      if (form.part == kUser.part && !v.empty()) {
        if (v.find('@') == std::string::npos) {
          FormFail(st, kMsgNoAddress);
        } else if (v.find_first_of(",()\"") != std::string::npos) {
          FormRefuse(st, kCheckAppliesTo);
        }
      }
    }
    if (isService) {
      if (name == "SHORTNAME") s.shortName = v;
      if (name == "SERVICENAMEURL") s.serviceName = v;
      if (name == "BUREAUURL") s.bureau = v;
      if (name == "RATFILE") s.ratFile = v;
      if (name == "AVAILWITHCONTENT") s.withContent = v;
    }
  });
  sel->action = p.action;
  sel->rule = AdvRuleLinkForm(p.filterName);
  if (!ok || st->status != 1) return;
  if (isService) {
    if (p.action != 4 && (s.shortName.empty() || s.serviceName.empty())) return FormFail(st, kMsgRequired);
    if (p.action == 4 && !s.shortName.empty() && s.serviceName.empty()) return FormFail(st, kMsgRequired);
    if (p.action != 4) {
      for (const std::string* w : {&s.shortName, &s.serviceName, &s.bureau, &s.ratFile, &s.withContent})
        if (!oneWord(*w)) return FormRefuse(st, kCheckOneWord);
      if (!s.bureau.empty() && !HTUrl_hasHost(s.bureau.c_str())) return FormRefuse(st, kCheckBureau);
      if (s.withContent.empty()) s.withContent = "YES";
      if (!equalNoCase(s.withContent, "YES") && !equalNoCase(s.withContent, "NO"))
        return FormRefuse(st, kCheckWithContent);
      item = s.shortName + " " + s.serviceName + " " + (s.bureau.empty() ? "OPT1" : s.bureau) + " " +
             (s.ratFile.empty() ? "OPT2" : s.ratFile) + " " + s.withContent;
    }
  } else {
    if (p.action != 4 && !itemPosted) return FormFail(st, kMsgNameRequired);
    if (!quotable(item)) return FormRefuse(st, kCheckNoQuote);
  }
  if (p.filterName.empty() || rowOf(files, p.filterName) == 0) return FormFail(st, kMsgNoEntries);
  if (!CfgPicsRuleEditable(files, p.filterName.c_str())) return FormFail(st, kMsgCompactRule);
  std::vector<std::string> items = readList(files, form.part, p.filterName);
  if ((p.action == 1 || p.action == 2) && items.size() >= kMaxItems) {
    std::string text = FormMessageString(kMsgMaxItems);
    size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(kMaxItems));
    st->status = 0;
    st->code = "3";
    st->message = text;
    return;
  }
  if (p.action < 1 || p.action > 4) return;
  if (!editList(&items, p.action, p.list, item)) return FormFail(st, kMsgNoEntries);
  writeList(files, form.part, p.filterName, items, st);
}

// The page of a rule list: 1 and 2 the rule name, 3 the items, 4 their row
// numbers, 5 to 8 links to the rule's other pages, 9 the status block.
// The rule a page is about: the processor's, else (a page asked for by a
// link) the query's.
std::string pageRule(const FormSelection* sel) {
  if (!sel->rule.empty()) return AdvRuleFromQuery(sel->rule);
  const char* method = getenv("REQUEST_METHOD");
  const char* query = getenv("QUERY_STRING");
  if (query && !(method && strcasecmp(method, "POST") == 0)) return AdvRuleFromQuery(query);
  return "";
}

void pageList(const char* part, FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  std::string rule = pageRule(sel);
  bool known = !rule.empty() && rowOf(files, rule) > 0;
  std::string link = known ? "?" + AdvRuleLinkForm(rule) : "";
  int n = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0:
      case 1: FormPrintLine(line, known ? rule.c_str() : ""); break;
      case 2:
        if (known) {
          n = FormPutPicsRuleItems(line, rule.c_str(), part, files);
        } else {
          FormPrintLine(line, "");
        }
        break;
      case 3: FormPutNumberOptions(line, 1, n, 1); break;
      case 4:
      case 5:
      case 6:
      case 7: FormPrintLine(line, link.c_str()); break;
      case 8: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

struct HeadDeleter {
  void operator()(CfgPicsRuleHead* h) const { CfgFreePicsRuleHead(h); }
};
using HeadPtr = std::unique_ptr<CfgPicsRuleHead, HeadDeleter>;

const char* text(const char* t) { return t ? t : ""; }

}  // namespace

std::string AdvRuleLinkForm(const std::string& name) {
  std::string out(3 * name.size() + 1, '\0');
  out.resize(HTUrl_encodeQueryValue(name.c_str(), out.data()));
  // Blanks stand as '+'.
  for (size_t at = out.find("%20"); at != std::string::npos; at = out.find("%20", at + 1)) out.replace(at, 3, "+");
  return out;
}

std::string AdvRuleFromQuery(const std::string& query) {
  std::string out;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < query.size() && isxdigit(static_cast<unsigned char>(query[i + 1])) &&
               isxdigit(static_cast<unsigned char>(query[i + 2]))) {
      out += static_cast<char>(strtol(query.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ---- PFMAN ----

void FormPost_PFMAN(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  FormProcessorBegin(st);
  int action = 1, placeA = 1, placeB = 1;
  long listB = 0, listC = 0, listD = 0, listE = 0, listF = 0;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    if (v.empty()) return;
    if (name == "ACTION") action = static_cast<int>(number(v));
    if (name == "ACTIONA") placeA = static_cast<int>(number(v));
    if (name == "ACTIONB") placeB = static_cast<int>(number(v));
    if (name == "LISTB") listB = number(v);
    if (name == "LISTC") listC = number(v);
    if (name == "LISTD") listD = number(v);
    if (name == "LISTE") listE = number(v);
    if (name == "LISTF") listF = number(v);
  });
  sel->action = action;
  if (!ok) return;
  long row = action == 1 ? listB : action == 2 ? listD : action == 3 ? listE : action == 4 ? listF : 0;
  std::string target = nthRule(files, row);
  switch (action) {
    case 1:
      sel->place = placeA;
      sel->row = static_cast<int>(listB);
      sel->name.clear();
      break;
    case 2: {
      sel->place = placeB;
      sel->row = 0;
      std::string source = nthRule(files, listC);
      if (source.empty()) return FormFail(st, kMsgNoEntries);
      if (!CfgPicsRuleEditable(files, source.c_str())) return FormFail(st, kMsgCompactRule);
      std::string name = copyName(files, source);
      if (CfgCopyPicsRule(files, source.c_str(), target.empty() ? nullptr : target.c_str(), name.c_str(), placeB) !=
          0) {
        return FormFail(st, kMsgLineTooLong);
      }
      FormSetMessage(st, kMsgCopied);
      break;
    }
    case 3:
      sel->place = 1;
      sel->row = static_cast<int>(listE);
      sel->name = target;
      break;
    case 4:
      sel->place = 1;
      if (target.empty() || !CfgRemovePicsRule(files, target.c_str())) return FormFail(st, kMsgNoEntries);
      FormSetMessage(st, kMsgDeleted);
      break;
    default: break;
  }
}

void FormPage_PFMAN(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int n = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: n = FormPutPicsRuleRows(line, files); break;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: FormPutNumberOptions(line, 1, n, 1); break;
      case 6: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- PFHEAD and PFDEF ----

void FormPost_PFHEAD(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  FormProcessorBegin(st);
  int action = 1, place = 1;
  long list = 0;
  std::string name, description, start, end;
  std::string days[7];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& field) {
    std::string v = FormTrim(FormValue(f));
    if (field == "ACTION" && !v.empty()) action = static_cast<int>(number(v));
    if (field == "ACTIONA" && !v.empty()) place = static_cast<int>(number(v));
    if (field == "LIST") list = number(v);
    if (field == "FILTERNAME") name = v;
    if (field == "FILTERDESC") description = v;
    if (field == "STARTTIME") start = v;
    if (field == "ENDTIME") end = v;
    for (int d = 0; d < 7; ++d)
      if (field == kDayFields[d]) days[d] = v;
  });
  sel->action = action;
  sel->place = place;
  sel->row = static_cast<int>(list);
  if (!ok) return;
  std::string activeDays(7, '0');
  for (int d = 0; d < 7; ++d)
    if (!dayFlag(days[d], &activeDays[d])) return FormRefuse(st, kCheckDay);
  if (!ruleNameValid(name)) return FormRefuse(st, kCheckRuleName);
  if (!quotable(description)) return FormRefuse(st, kCheckNoQuote);
  std::string startTime, endTime;
  if (!normaliseTime(start, &startTime) || !normaliseTime(end, &endTime)) return FormRefuse(st, kCheckTime);
  if (name.empty()) return FormFail(st, kMsgNameRequired);

  std::string position = nthRule(files, list);
  long positionRow = position.empty() ? 0 : (list < 1 ? 1 : list);
  if (position.empty() && action != 1) return FormFail(st, kMsgNameRequired);
  CfgPicsRuleHead head{};
  head.name = name.data();
  head.description = description.data();
  head.activeDays = activeDays.data();
  head.startTime = startTime.empty() ? nullptr : startTime.data();
  head.endTime = endTime.empty() ? nullptr : endTime.data();
  if (action == 1) {
    if (nameTaken(files, name)) return FormFail(st, kMsgExists);
    if (!CfgAddPicsRule(files, &head, position.empty() ? nullptr : position.c_str(), place == 1 ? 1 : 2))
      return FormFail(st, kMsgLineTooLong);
    FormSetMessage(st, kMsgCreated);
  } else if (action == 3) {
    // A rename may not take another rule's name, in any case.
    if (nameTaken(files, name, positionRow)) return FormFail(st, kMsgExists);
    if (!CfgPicsRuleEditable(files, position.c_str())) return FormFail(st, kMsgCompactRule);
    if (!CfgUpdatePicsRuleHead(files, &head, position.c_str())) return FormFail(st, kMsgLineTooLong);
    FormSetMessage(st, kMsgUpdated);
  } else {
    return;
  }
  sel->row = 0;
  sel->name = name;
}

void FormPage_PFHEAD(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  HeadPtr head;
  if (sel->action == 3) {
    if (sel->row >= 1) sel->name = nthRule(files, sel->row);
    head.reset(sel->name.empty() ? nullptr : CfgReadPicsRuleHead(files, sel->name.c_str()));
    // The row the page posts back is the rule's own, also when the rule was
    // asked for by name. A rule that is not there is not edited: the page
    // makes a new one, so that its post cannot overwrite the first rule.
    if (head && sel->row < 1) sel->row = rowOf(files, sel->name);
    if (!head) {
      sel->action = 1;
      sel->row = 0;
    }
  }
  if (st->code != "3") {
    st->code = "1";
    FormSetMessage(st, sel->action == 3 ? kMsgEditHead : kMsgNewHead);
  }
  std::string days = head && head->activeDays ? head->activeDays : "0000000";
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 5 && k <= 11) {
      size_t d = static_cast<size_t>(k - 5);
      FormPrintLine(line, head && d < days.size() && days[d] != '0' ? "CHECKED" : "");
      return;
    }
    switch (k) {
      case 0: FormPrintLine(line, std::to_string(sel->action).c_str()); break;
      case 1: FormPrintLine(line, std::to_string(sel->place).c_str()); break;
      case 2: FormPrintLine(line, std::to_string(sel->row).c_str()); break;
      case 3: FormPrintLine(line, head ? text(head->name) : ""); break;
      case 4: FormPrintLine(line, head ? text(head->description) : ""); break;
      case 12: FormPrintLine(line, head ? text(head->startTime) : ""); break;
      case 13: FormPrintLine(line, head ? text(head->endTime) : ""); break;
      case 14: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPage_PFDEF(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  HeadPtr head(sel->name.empty() ? nullptr : CfgReadPicsRuleHead(files, sel->name.c_str()));
  std::string days = head && head->activeDays ? head->activeDays : "0000000";
  std::string link = head ? "?" + AdvRuleLinkForm(sel->name) : "";
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 2 && k <= 8) {
      size_t d = static_cast<size_t>(k - 2);
      std::string day = FormEscapeHtml(FormMessageString(kDayMessages[d]).c_str());
      if (d < days.size() && days[d] != '0') day = "<strong>" + day + "</strong>";
      FormPrintMarkup(line, day.c_str());
      return;
    }
    if (k >= 11 && k <= 16) {
      FormPrintLine(line, link.c_str());
      return;
    }
    switch (k) {
      case 0: FormPrintLine(line, head ? text(head->name) : ""); break;
      case 1: FormPrintLine(line, head ? text(head->description) : ""); break;
      case 9: FormPrintLine(line, head ? text(head->startTime) : ""); break;
      case 10: FormPrintLine(line, head ? text(head->endTime) : ""); break;
      case 17: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- PFACOND ----

void FormPost_PFACOND(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  FormProcessorBegin(st);
  FormSetMessage(st, kMsgFilterDone);
  int action = 0;
  std::string name, expression;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& field) {
    std::string v = FormTrim(FormValue(f));
    if (field == "ACTION") action = static_cast<int>(number(v));
    if (field == "FILTERNAME") name = v;
    if (field == "FILTERTEXT") expression = v;
  });
  sel->action = action;
  sel->rule = AdvRuleLinkForm(name);
  if (!ok) return;
  if (!(action == 4 && expression.empty())) {
    if (expression.empty()) return FormFail(st, kMsgNameRequired);
    if (action != 4) {
      size_t b = expression.find_first_not_of(" ()\r\t\n{}");
      size_t e = b == std::string::npos ? b : expression.find_first_of(" ()\r\t\n{}", b);
      std::string first = b == std::string::npos ? "" : expression.substr(b, e == std::string::npos ? e : e - b);
      if (!equalNoCase(first, "Filter")) return FormFail(st, kMsgFilterSyntax);
      int depth = 0;
      for (char c : expression) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (depth != 0) return FormFail(st, kMsgBrackets);
    }
  }
  if (action < 1 || action > 4) return;
  if (name.empty() || rowOf(files, name) == 0) return FormFail(st, kMsgNoEntries);
  if (!CfgPicsRuleEditable(files, name.c_str())) return FormFail(st, kMsgCompactRule);
  if (action == 4) {
    CfgRemovePicsFilter(files, name.c_str());
  } else if (!CfgSetPicsFilter(files, name.c_str(), expression.c_str())) {
    // One line, its parentheses balanced, no brace outside quotes.
    return FormFail(st, kMsgFilterSyntax);
  }
}

void FormPage_PFACOND(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  std::string rule = pageRule(sel);
  bool known = !rule.empty() && rowOf(files, rule) > 0;
  std::string link = known ? "?" + AdvRuleLinkForm(rule) : "";
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0:
      case 1: FormPrintLine(line, known ? rule.c_str() : ""); break;
      case 2: {
        std::vector<std::string> lines = known ? readList(files, "Filter", rule) : std::vector<std::string>{};
        if (lines.empty()) {
          FormPrintLine(line, " ");
        } else {
          FormPutPicsRuleItems(line, rule.c_str(), "Filter", files);
        }
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6: FormPrintLine(line, link.c_str()); break;
      case 7: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- The rule lists ----

void FormPost_PFPASS(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  postList(kPass, fields, st, sel, files);
}
void FormPage_PFPASS(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  pageList(kPass.part, t, st, sel, files);
}
void FormPost_PFFAIL(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  postList(kFail, fields, st, sel, files);
}
void FormPage_PFFAIL(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  pageList(kFail.part, t, st, sel, files);
}
void FormPost_PFUSER(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  postList(kUser, fields, st, sel, files);
}
void FormPage_PFUSER(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  pageList(kUser.part, t, st, sel, files);
}
void FormPost_PFSINFO(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  postList(kService, fields, st, sel, files);
}
void FormPage_PFSINFO(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  pageList(kService.part, t, st, sel, files);
}

// ---- The flows of PFMAN and PFHEAD ----

namespace {

// Prints the page of another form of the family with its help key and
// target; a template that is missing gives the intro page with message 9.
void showPage(AdvRequest* rq, const char* form, const char* helpKey, const char* helpTarget,
              void (*page)(FormTemplate*, FormStatus*, FormSelection*, CfgFile*)) {
  std::unique_ptr<FormTemplate> t = AdvLoadTemplate(form);
  if (!t) {
    rq->st.helpKey = nullptr;
    rq->st.helpTarget = nullptr;
    FormSetMessage(&rq->st, 9, form);
    rq->st.status = 0;
    rq->st.code = "3";
    FormPrintAdvancedIntroPage(&rq->st);
    return;
  }
  rq->st.helpKey = helpKey;
  rq->st.helpTarget = helpTarget;
  page(t.get(), &rq->st, &rq->sel, rq->files);
}

void pfmanPage(FormTemplate* t, FormStatus* st, FormSelection*, CfgFile* files) { FormPage_PFMAN(t, st, files); }

}  // namespace

void AdvFlow_PFMAN(AdvRequest* rq, FormTemplate* t) {
  if (rq->post) {
    FormPost_PFMAN(rq->fields, &rq->st, &rq->sel, rq->files);
    AdvWriteIfDone(rq);
    // An add or an edit goes on to the rule's head.
    if (rq->sel.action != 2 && rq->sel.action != 4)
      return showPage(rq, "PFHEAD", "HLPPFHEA", "hltpfhea", FormPage_PFHEAD);
  }
  rq->st.helpKey = "HLPPFMAN";
  rq->st.helpTarget = "hltpfman";
  pfmanPage(t, &rq->st, &rq->sel, rq->files);
}

void AdvFlow_PFHEAD(AdvRequest* rq, FormTemplate* t) {
  if (!rq->post) {
    // A rule asked for by a link: its name is the query.
    const char* query = getenv("QUERY_STRING");
    rq->sel.action = 3;
    rq->sel.place = 1;
    rq->sel.name = query ? AdvRuleFromQuery(query) : "No QueryString";
  } else {
    FormPost_PFHEAD(rq->fields, &rq->st, &rq->sel, rq->files);
    if (rq->st.code != "3") {
      AdvWriteIfDone(rq);
      return showPage(rq, "PFDEF", "HLPPFDEF", "hltpfdef", FormPage_PFDEF);
    }
  }
  rq->st.helpKey = "HLPPFHEA";
  rq->st.helpTarget = "hltpfhea";
  FormPage_PFHEAD(t, &rq->st, &rq->sel, rq->files);
}
