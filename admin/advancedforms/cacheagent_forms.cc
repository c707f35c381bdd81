// The cache agent forms: when and how the agent runs (CACHE), the URLs it
// loads or ignores (PRELOAD), and the minimum holding times of cached URLs
// (URLEXP).
#include "admin/advancedforms/adv_forms.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "admin/advancedforms/list_edits.h"
#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

enum : int {
  kMsgZeroTime = 111,
};

long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// Token n of the last line of the directive, "" without one.
std::string lastToken(CfgFile* files, int directive, int n) {
  FormLines lines(CfgGetLines(files, directive));
  const CfgLine* last = lines.last();
  if (!last) return "";
  char* w = CfgNthToken(last->text, n);
  std::string out = w;
  free(w);
  return out;
}

// The start time of the daily refresh as the page shows it: the hours and
// the minutes of the last CacheRefreshTime line, "0" each without one.
struct RefreshTime {
  std::string hours = "0", minutes = "0";
};
RefreshTime refreshTimeOf(CfgFile* files) {
  RefreshTime r;
  std::string t = lastToken(files, CFG_KW_CACHEREFRESHTIME, 2);
  if (t.empty()) return r;
  size_t colon = t.find(':');
  r.hours = t.substr(0, colon);
  r.minutes = colon == std::string::npos ? "0" : t.substr(colon + 1);
  return r;
}

// The refresh time's line when both parts were posted. A set without the
// directive keeps without it while the page's "0:00" comes back: that line
// would start a daily refresh at midnight.
bool setRefreshTime(CfgFile* files, const std::string& hours, const std::string& minutes, FormStatus* st) {
  if (FormTrim(hours).empty() || FormTrim(minutes).empty()) return true;
  std::string h = AdvNumberText(hours), m = AdvNumberText(minutes);
  if (h == "0" && m == "0" && !FormHasDirective(files, CFG_KW_CACHEREFRESHTIME)) return true;
  std::string line = "CacheRefreshTime   " + h + (atoi(m.c_str()) > 9 ? ":" : ":0") + m;
  return FormSetDirective(files, CFG_KW_CACHEREFRESHTIME, {line}, st);
}

// The time selectors of a page: the refresh time's hours and minutes.
void putRefreshTime(int k, const char* line, const RefreshTime& r) {
  switch (k) {
    case 0: FormPrintLine(line, r.hours.c_str()); break;
    case 1: FormPutNumberOptions(line, 0, 23, atoi(r.hours.c_str())); break;
    case 2: FormPrintLine(line, r.minutes.c_str()); break;
    case 3: FormPutNumberOptions(line, 0, 59, atoi(r.minutes.c_str())); break;
    default: break;
  }
}

// The single-value fields of the cache agent's page, with the value the
// page shows for an absent directive.
struct SingleField {
  const char* name;
  const char* absent;
};
const SingleField kCacheFields[] = {
    {"AUTOCACHEREFRESH", "on"}, {"DELAYPERIOD", "on"},      {"DELVEACROSSHOSTS", "off"}, {"DELVEDEPTH", "2"},
    {"DELVEINTO", "always"},    {"LOADINLINEIMAGES", "on"}, {"LOADTOPCACHED", "30"},     {"MAXQUEUEDEPTH", "150"},
    {"MAXURLS", "200"},         {"NUMCLIENTS", "4"},        {"UPDATEPROXY", nullptr},
};

const SingleField* cacheField(const std::string& name) {
  for (const SingleField& f : kCacheFields)
    if (name == f.name) return &f;
  return nullptr;
}

// The run-time limit of the last MaxRunTime line: "0", "<h> hours [<m>
// minutes]" or "<m> minutes"; 0 and 0 for anything else.
void maxRunTimeOf(CfgFile* files, int* hours, int* minutes) {
  *hours = *minutes = 0;
  std::string second = lastToken(files, CFG_KW_MAXRUNTIME, 2), third = lastToken(files, CFG_KW_MAXRUNTIME, 3);
  if (second.empty() || second == "0") return;
  if (strcasecmp(third.c_str(), "hours") == 0) {
    *hours = atoi(second.c_str());
    *minutes = atoi(lastToken(files, CFG_KW_MAXRUNTIME, 4).c_str());
  } else if (strcasecmp(third.c_str(), "minutes") == 0) {
    *minutes = atoi(second.c_str());
  }
}

// The MaxRunTime line of the posted parts (an absent part counts as 0). A
// set without the directive keeps without it for the page's 0 and 0.
bool setMaxRunTime(CfgFile* files, const std::string& hours, const std::string& minutes, FormStatus* st) {
  std::string h = AdvNumberText(hours), m = AdvNumberText(minutes);
  std::string line = "MaxRunTime   ";
  if (h == "0" && m == "0") {
    if (!FormHasDirective(files, CFG_KW_MAXRUNTIME)) return true;
    line += "0";
  } else if (m == "0") {
    line += h + " hours";
  } else if (h == "0") {
    line += m + " minutes";
  } else {
    line += h + " hours   " + m + " minutes";
  }
  return FormSetDirective(files, CFG_KW_MAXRUNTIME, {line}, st);
}

}  // namespace

// ---- CACHE ----

void FormPost_CACHE(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string runHours, runMinutes, refreshHours, refreshMinutes;
  bool runPosted = false;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (const SingleField* s = cacheField(name))
      if (AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, s->absent);
    if (name == "MAXRUNTIMEHOURS") runHours = v, runPosted = true;
    if (name == "MAXRUNTIMEMINS") runMinutes = v, runPosted = true;
    if (name == "CACHEREFRESHTIMEHOURS") refreshHours = v;
    if (name == "CACHEREFRESHTIMEMINS") refreshMinutes = v;
  });
  if (!ok || st->status != 1) return;
  if (runPosted && !setMaxRunTime(files, runHours, runMinutes, st)) return;
  setRefreshTime(files, refreshHours, refreshMinutes, st);
}

void FormPage_CACHE(FormTemplate* t, FormStatus* st, CfgFile* files) {
  RefreshTime refresh = refreshTimeOf(files);
  std::string delve = lastToken(files, CFG_KW_DELVEINTO, 2);
  for (char& c : delve) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (delve != "never" && delve != "admin" && delve != "topn") delve = "always";
  int runHours = 0, runMinutes = 0;
  maxRunTimeOf(files, &runHours, &runMinutes);
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 1 && k <= 4) return putRefreshTime(k - 1, line, refresh);
    if (k >= 8 && k <= 11) {
      static const char* const kDelve[] = {"always", "never", "admin", "topn"};
      FormPrintLine(line, delve == kDelve[k - 8] ? "SELECTED" : "");
      return;
    }
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_AUTOCACHEREFRESH, 1, 1, files); break;
      case 5: FormPutDirectiveWord(line, CFG_KW_UPDATEPROXY, 2, 0, "", files); break;
      case 6: FormPutDirectiveWord(line, CFG_KW_LOADTOPCACHED, 2, 0, "30", files); break;
      case 7: FormPutDirectiveWord(line, CFG_KW_DELVEDEPTH, 2, 0, "2", files); break;
      case 12: FormPutChecked(line, CFG_KW_DELVEACROSSHOSTS, 1, 0, files); break;
      case 13: FormPutChecked(line, CFG_KW_DELAYPERIOD, 1, 1, files); break;
      case 14: FormPutChecked(line, CFG_KW_LOADINLINEIMAGES, 1, 1, files); break;
      case 15: FormPutDirectiveWord(line, CFG_KW_NUMCLIENTS, 2, 0, "4", files); break;
      case 16: FormPutDirectiveWord(line, CFG_KW_MAXQUEUEDEPTH, 2, 0, "150", files); break;
      case 17: FormPutDirectiveWord(line, CFG_KW_MAXURLS, 2, 0, "200", files); break;
      case 18: FormPutNumberOptions(line, 0, 23, runHours); break;
      case 19: FormPutNumberOptions(line, 0, 59, runMinutes); break;
      case 20: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- PRELOAD ----

void FormPost_PRELOAD(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string url, status, action, list, refreshHours, refreshMinutes;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (name == "AUTOCACHEREFRESH" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, "on");
    if (name == "URLIPADDRESS" && AdvCheckOneWord(v, st)) url = FormTrim(v);
    if (name == "CACHESTATUS") status = FormTrim(v);
    if (name == "ACTION") action = v;
    if (name == "LIST") list = v;
    if (name == "CACHEREFRESHTIMEHOURS") refreshHours = v;
    if (name == "CACHEREFRESHTIMEMINS") refreshMinutes = v;
  });
  if (!ok || st->status != 1) return;
  int a = static_cast<int>(number(action));
  if (!url.empty() || a == 4) {
    std::string text = (strcasecmp(status.c_str(), "cache") == 0 ? "LoadURL   " : "IgnoreURL ") + url;
    const int ids[] = {CFG_KW_LOADURL, CFG_KW_IGNOREURL, 0};
    FormLines rows(CfgGetLinesOfAny(files, ids));
    CfgLine* target = FormSelectRow(rows.first, number(list));
    // The target alone as the row of its own directive: an insert goes next
    // to it, a replacement or deletion acts on its line.
    int directive = target && CfgIsDirective(target, CFG_KW_IGNOREURL) ? CFG_KW_IGNOREURL : CFG_KW_LOADURL;
    CfgLine* after = target ? target->next : nullptr;
    if (target) target->next = nullptr;
    bool edited = FormEditRow(files, directive, target, a, 1, text, !url.empty(), st);
    if (target) target->next = after;
    if (!edited) return;
  }
  setRefreshTime(files, refreshHours, refreshMinutes, st);
}

void FormPage_PRELOAD(FormTemplate* t, FormStatus* st, CfgFile* files) {
  RefreshTime refresh = refreshTimeOf(files);
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 1 && k <= 4) return putRefreshTime(k - 1, line, refresh);
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_AUTOCACHEREFRESH, 1, 1, files); break;
      case 5: rows = FormPutPreloadRows(line, files); break;
      case 6: FormPutNumberOptions(line, 1, rows, 1); break;
      case 7: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- URLEXP ----

namespace {

// "<d> Days <h> Hours <m> Minutes" without the parts that are zero; "" when
// all three are.
std::string holdTimeText(const std::string& days, const std::string& hours, const std::string& minutes) {
  const struct {
    const std::string& value;
    const char* unit;
  } parts[] = {{days, "Days"}, {hours, "Hours"}, {minutes, "Minutes"}};
  std::string text;
  for (const auto& p : parts) {
    if (AdvIsZero(p.value)) continue;
    if (!text.empty()) text += ' ';
    text += AdvNumberText(p.value) + " " + p.unit;
  }
  return text;
}

}  // namespace

void FormPost_URLEXP(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string templ, days, hours, minutes, action, list;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (name == "URLTEMPLATE" && AdvCheckOneWord(v, st)) templ = FormTrim(v);
    if (name == "TIMEDAYS") days = v;
    if (name == "TIMEHOURS") hours = v;
    if (name == "TIMEMINS") minutes = v;
    if (name == "ACTION") action = v;
    if (name == "LIST") list = v;
  });
  if (!ok || st->status != 1) return;
  int a = static_cast<int>(number(action));
  if (templ.empty() && a != 4) return;
  std::string time;
  if (a != 4) {
    time = holdTimeText(days, hours, minutes);
    if (time.empty()) {
      FormFail(st, kMsgZeroTime);
      return;
    }
  }
  AdvEditListRow(files, CFG_KW_CACHEMINHOLD, a, number(list), "CacheMinHold   " + templ + "   " + time, true, st);
}

void FormPage_URLEXP(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutDirectiveRows(line, CFG_KW_CACHEMINHOLD, 2, 1, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: FormPutNumberOptions(line, 0, 360, 0); break;
      case 3: FormPutNumberOptions(line, 0, 23, 0); break;
      case 4: FormPutNumberOptions(line, 0, 59, 0); break;
      case 5: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}
