// The logging forms: the access log's exclusions by method, media type,
// return code, URL, user agent and client (ACCCONF), the log files
// (LOGFILES) and the archiving of old logs (ARCHIVE).
#include "admin/configforms/log_forms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

enum : int { kMsgLineTooLong = 905 };

// One check box of ACCCONF: its field and the word its line excludes. The
// media-type boxes for "other" types write the engine's wildcard patterns,
// the only forms of them its type matching reads.
struct ExcludeBox {
  const char* field;
  const char* word;
};

const ExcludeBox kMethodBoxes[] = {
    {"AREMGET", "GET"}, {"AREMPUT", "PUT"}, {"AREMPOST", "POST"}, {"AREMDELETE", "DELETE"}};
const ExcludeBox kCodeBoxes[] = {
    {"ARERCTWO", "200"}, {"ARERCTHREE", "300"}, {"ARERCFOUR", "400"}, {"ARERCFIVE", "500"}};
const ExcludeBox kTypeBoxes[] = {
    {"ALEMTIG", "image/gif"},  {"ALEMTIJ", "image/jpeg"}, {"ALEMTIO", "image/*"},       {"ALEMTTH", "text/html"},
    {"ALEMTTP", "text/plain"}, {"ALEMTTO", "text/*"},     {"ALEMTAP", "application/*"}, {"ALEMTAU", "audio/*"},
    {"ALEMTVI", "video/*"},    {"ALEMTOO", "*/*"}};

// One family of check boxes: the directive their lines belong to.
struct ExcludeFamily {
  const ExcludeBox* boxes;
  size_t count;
  int directive;
  const char* name;
  bool upperCase;
};
const ExcludeFamily kFamilies[] = {
    {kMethodBoxes, 4, CFG_KW_ACCESSLOGEXCLUDEMETHOD, "AccessLogExcludeMethod", true},
    {kCodeBoxes, 4, CFG_KW_ACCESSLOGEXCLUDERETURNCODE, "AccessLogExcludeReturnCode", false},
    {kTypeBoxes, 10, CFG_KW_ACCESSLOGEXCLUDEMIMETYPE, "AccessLogExcludeMimeType", false},
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// A line record of the text, for the line edits that take a chain.
CfgLine* lineOf(const std::string& text) {
  CfgLine* l = CfgNewLines(1);
  snprintf(l->text, sizeof l->text, "%s\n", text.c_str());
  return l;
}

// A check box as posted: a value adds its line (unless the directive holds
// it already); an empty value, or the hidden "off" of a box left unchecked,
// removes every line that has the same words as the box's own line.
bool applyBox(CfgFile* files, const ExcludeFamily& family, const ExcludeBox& box, const std::string& posted,
              FormStatus* st) {
  std::string value = FormTrim(posted);
  if (value.empty() || strcasecmp(value.c_str(), "off") == 0) {
    CfgFreeLines(CfgDeleteLines(files, family.directive, lineOf(std::string(family.name) + " " + box.word)));
    return true;
  }
  if (family.upperCase) value = upper(value);
  std::string text = std::string(family.name) + "       " + value;
  if (text.size() > CFG_BUILT_LINE_MAX) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  CfgLine* l = lineOf(text);
  if (CfgAppendLines(files, family.directive, l) != 0) {
    CfgFreeLines(l);
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  return true;
}

// One of the three token lists: the posted action, row and text, and the
// line formats of an insert and of the first and further lines of a change.
struct TokenList {
  int directive;
  const char* insertFormat;
  const char* firstFormat;
  const char* furtherFormat;
  std::string action, row, text;
};

bool editTokenList(CfgFile* files, TokenList& list, FormStatus* st) {
  int action = static_cast<int>(FormRowNumber(list.action));
  int made = 0;
  FormLines rows(CfgGetLines(files, list.directive));
  return FormEditTokenRows(
      files, list.directive, rows.first, action, FormRowNumber(list.row), list.text,
      [&](const std::string& token) {
        const char* format = action != 3 ? list.insertFormat : made == 0 ? list.firstFormat : list.furtherFormat;
        ++made;
        std::string line = FormSubstitute(format, token.c_str());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
      },
      st);
}

}  // namespace

// ---- ACCCONF ----

void FormPage_ACCCONF(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  static const int kRowDirectives[] = {CFG_KW_ACCESSLOGEXCLUDEURL, CFG_KW_ACCESSLOGEXCLUDEUSERAGENT, CFG_KW_NOLOG};
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 6) {
      if (k % 2 == 0)
        rows = FormPutDirectiveRows(line, kRowDirectives[k / 2], 1, 1, files);
      else
        FormPutNumberOptions(line, 1, rows, 1);
    } else if (k < 10) {
      FormPutIfAnyWord(line, "AccessLogExcludeMethod", kMethodBoxes[k - 6].word, 0, 2, "CHECKED", files);
    } else if (k < 20) {
      FormPutIfAnyWord(line, "AccessLogExcludeMimeType", kTypeBoxes[k - 10].word, 0, 2, "CHECKED", files);
    } else if (k < 24) {
      FormPutIfAnyWord(line, "AccessLogExcludeReturnCode", kCodeBoxes[k - 20].word, 0, 2, "CHECKED", files);
    } else if (k == 24) {
      FormPrintStatus(line, st);
    } else {
      FormPrintLine(line, "");
    }
  });
}

void FormPost_ACCCONF(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  TokenList urls{CFG_KW_ACCESSLOGEXCLUDEURL,
                 "AccessLogExcludeUrl       %s",
                 "AccessLogExcludeUrl       %s",
                 "AccessLogExcludeUrl       %s",
                 "",
                 "",
                 ""};
  TokenList agents{CFG_KW_ACCESSLOGEXCLUDEUSERAGENT,
                   "AccessLogExcludeUserAgent        %s",
                   "AccessLogExcludeUserAgent      %s",
                   "AccessLogExcludeUserAgent       %s",
                   "",
                   "",
                   ""};
  TokenList hosts{CFG_KW_NOLOG, "NoLog        %s", "NoLog       %s", "NoLog       %s", "", "", ""};
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    for (const ExcludeFamily& family : kFamilies)
      for (size_t i = 0; i < family.count; ++i)
        if (name == family.boxes[i].field) applyBox(files, family, family.boxes[i], v, st);
    if (name == "ACTIONA") urls.action = v;
    if (name == "LISTA") urls.row = v;
    if (name == "ACCESSLOGEXCLUDEURL") urls.text = v;
    if (name == "ACTIONC") agents.action = v;
    if (name == "LISTC") agents.row = v;
    if (name == "ACCESSLOGEXCLUDEUSERAGENT") agents.text = v;
    if (name == "ACTIONB") hosts.action = v;
    if (name == "LISTB") hosts.row = v;
    if (name == "NOLOG") hosts.text = v;
  });
  if (!ok || st->status != 1) return;
  for (TokenList* list : {&urls, &agents, &hosts})
    if (!editTokenList(files, *list, st)) return;
}

// ---- LOGFILES ----

void FormPage_LOGFILES(FormTemplate* t, FormStatus* st, CfgFile* files) {
  static const int kLogs[] = {CFG_KW_PROXYACCESSLOG, CFG_KW_CACHEACCESSLOG, CFG_KW_ACCESSLOG, CFG_KW_ERRORLOG,
                              CFG_KW_EVENTLOG};
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k == 0)
      FormPutChecked(line, CFG_KW_LOGTOGUI, 1, 0, files);
    else if (k <= 5)
      FormPutDirectiveWord(line, kLogs[k - 1], 2, 0, "", files);
    else if (k == 6)
      FormPrintStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

void FormPost_LOGFILES(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    if (name == "ACCESSLOG" || name == "CACHEACCESSLOG" || name == "ERRORLOG" || name == "EVENTLOG" ||
        name == "PROXYACCESSLOG" || name == "LOGTOSYSLOG")
      FormGenericLine(files, f, st);
    else if (name == "LOGTOGUI")
      FormGenericLine(files, f, st, "off");
  });
}

// ---- ARCHIVE ----

void FormPage_ARCHIVE(FormTemplate* t, FormStatus* st, CfgFile* files) {
  std::string mode;
  {
    FormLines lines(CfgGetLines(files, CFG_KW_LOGARCHIVE));
    if (const CfgLine* last = lines.last()) {
      char* word = CfgNthToken(last->text, 2);
      mode = upper(word);
      free(word);
    }
  }
  if (mode != "COMPRESS" && mode != "PURGE") mode = "NONE";
  static const char* const kModes[] = {"COMPRESS", "PURGE", "NONE"};
  static const int kAges[] = {CFG_KW_PURGEAGE, CFG_KW_PURGESIZE, CFG_KW_COMPRESSAGE, CFG_KW_COMPRESSDELETEAGE};
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 3)
      FormPrintMarkup(line, mode == kModes[k] ? "SELECTED" : "");
    else if (k < 7)
      FormPutDirectiveWord(line, kAges[k - 3], 2, 0, "0", files);
    else if (k == 7)
      FormPutDirectiveWord(line, CFG_KW_COMPRESSCOMMAND, 2, 1, "", files);
    else if (k == 8)
      FormPrintStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

void FormPost_ARCHIVE(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    // The page shows "0" and no archiving where the set has no line: saved
    // unchanged, they add none.
    if (name == "LOGARCHIVE")
      FormGenericLine(files, f, st, "NONE");
    else if (name == "PURGEAGE" || name == "PURGESIZE" || name == "COMPRESSAGE" || name == "COMPRESSDELETEAGE")
      FormGenericLine(files, f, st, "0");
    else if (name == "COMPRESSCOMMAND")
      FormGenericLine(files, f, st);
  });
}
