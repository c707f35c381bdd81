// The application offload forms: the module settings and application list
// (APPOFFLOAD) and one application's details (APPOFFLOADDET), edited
// through the ApplicationProxy section operations of the configuration-file
// library.
#include "admin/advancedforms/appoffload_forms.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

// Messages of catalog 1, set 2.
enum : int {
  kMsgRequired = 2,
  kMsgFormNotFound = 9,
  kMsgWriteFailed = 10,
  kMsgDone = 12,
  kMsgNoEntries = 134,
  // The numbers from here on are words printed into the list page through FormMessageString; the
  // ones above go into the status block.
  kMsgEnabled = 142,
  kMsgDisabled = 143,
  kMsgBefore = 144,
  kMsgAfter = 145,
};

// Field-check texts (catalog 1, set 1).
enum : int {
  kCheckEarPath = 27,
  kCheckRetry = 928,
  kCheckAdminPort = 929,
  kCheckAppWord = 930,
};

long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// Frees records that came from CfgReadApplication. A record filled by hand from local strings, as
// in FormPost_APPOFFLOADDET, must not be put into an AppPtr.
struct AppDeleter {
  void operator()(CfgApplication* a) const { CfgFreeApplication(a); }
};
using AppPtr = std::unique_ptr<CfgApplication, AppDeleter>;

// The index is 0-based, while the forms count rows from 1, so row 0 arrives as -1 and gives null
// without a read. A malformed entry also gives null, so callers treat it like one that is not
// there.
AppPtr readApplication(CfgFile* files, int index) {
  int malformed = 0;
  AppPtr app(index < 0 ? nullptr : CfgReadApplication(files, index, &malformed));
  if (malformed) app.reset();
  return app;
}

// A value the router reads as one word of the section.
bool appWord(const std::string& v) { return v.find_first_of(" \t\"'{}#") == std::string::npos; }

// A module setting as the page shows it: empty when absent, and for 0,
// which leaves the router's default.
std::string settingText(int (*get)(CfgFile*, long*), CfgFile* files) {
  long n = 0;
  if (!get(files, &n) || n == 0) return "";
  return std::to_string(n);
}

// Absent texts of a record are null pointers, which the printing code turns into empty text here.
const char* orEmpty(const char* t) { return t ? t : ""; }

// Prints the list page (APPOFFLOAD) or the details page (APPOFFLOADDET) of
// the flow with its help key, in the given template or in the form's own; a
// template that is missing gives the intro page with message 9.
void showPage(AdvRequest* rq, FormTemplate* own, bool details) {
  const char* form = details ? "APPOFFLOADDET" : "APPOFFLOAD";
  std::unique_ptr<FormTemplate> loaded;
  // When the form's own template is not given, the loaded one is held until the function ends, so
  // that t stays valid while the page builder walks it.
  FormTemplate* t = own;
  if (!t) {
    loaded = AdvLoadTemplate(form);
    t = loaded.get();
  }
  // The dispatch hands a flow over before it sets any help key, so the key has to follow the page
  // that is really shown, not the form that was asked for.
  rq->st.helpKey = details ? "HLPAPPOFFLOADDET" : "HLPAPPOFFLOAD";
  rq->st.helpTarget = nullptr;
  if (!t) {
    FormSetMessage(&rq->st, kMsgFormNotFound, form);
    rq->st.status = 0;
    rq->st.code = "3";
    FormPrintAdvancedIntroPage(&rq->st);
  } else if (details) {
    FormPage_APPOFFLOADDET(t, &rq->st, &rq->sel, rq->files);
  } else {
    FormPage_APPOFFLOAD(t, &rq->st, rq->files);
  }
}
void showList(AdvRequest* rq, FormTemplate* own) { showPage(rq, own, false); }
void showDetails(AdvRequest* rq, FormTemplate* own) { showPage(rq, own, true); }

// Writes the set after a processor left the status at 1; a failed write
// fails the status with message 10.
bool writeOrFail(AdvRequest* rq) {
  // A refusal by the processor ends here with its own message untouched.
  if (rq->st.status != 1) return false;
  if (!AdvWriteIfDone(rq)) {
    // AdvWriteIfDone leaves the status at 1 when the write fails; the status has to be failed here
    // as well.
    FormFail(&rq->st, kMsgWriteFailed);
    return false;
  }
  return true;
}

}  // namespace

// ---- APPOFFLOAD ----

void FormPost_APPOFFLOAD(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  FormProcessorBegin(st);
  std::string retry, admin, dnx;
  // Each action has its own row list on the page, so all of them are collected and the action
  // picks one afterwards. Slots 0 and 2 stay unused.
  long rows[7] = {0};  // by action: 1 LISTC, 3 LISTEDT, 4 LISTDEL, 5 LISTEN, 6 LISTDIS
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    if (name == "ACTION") sel->action = static_cast<int>(number(v));
    if (name == "ACTIONA") sel->place = static_cast<int>(number(v));
    if (name == "LISTC") rows[1] = number(v);
    if (name == "LISTEDT") rows[3] = number(v);
    if (name == "LISTDEL") rows[4] = number(v);
    if (name == "LISTEN") rows[5] = number(v);
    if (name == "LISTDIS") rows[6] = number(v);
    if (name == "RETRYINTV") retry = v;
    if (name == "ADMINPORT") admin = v;
    if (name == "DNXPORT") dnx = v;
  });
  int a = sel->action;
  // The range test also keeps a posted action outside the array from being used as an index.
  // Action 7 and unknown actions get row 0.
  sel->row = (a == 1 || (a >= 3 && a <= 6)) ? static_cast<int>(rows[a]) : 0;
  if (!ok) return;
  // The router takes a retry interval outside 60 to 600 as 60, and an
  // administration port up to 1024 as 6060.
  long retrySeconds = number(retry), adminPort = number(admin), dnxPort = number(dnx);
  // An empty field passes; 59 and 601 are refused, 60 and 600 are taken. A typed 0 is refused too:
  // the page shows a stored 0 as an empty field.
  if (!retry.empty() && (retrySeconds < 60 || retrySeconds > 600)) return FormRefuse(st, kCheckRetry);
  if (!admin.empty() && adminPort < 1025) return FormRefuse(st, kCheckAdminPort);
  int malformed = 0;
  if (!CfgFindAppProxyModule(files, &malformed) && !CfgAddAppProxyModule(files)) return FormFail(st, kMsgWriteFailed);
  // The first setter that fails stops the rest. Settings already changed then exist only in
  // memory, because the flow writes the set only at status 1.
  if (!CfgSetAppSteerInterval(files, retrySeconds) || !CfgSetAppSteerAdminPort(files, adminPort) ||
      !CfgSetAppSteerLocalDnxPort(files, dnxPort)) {
    return FormFail(st, kMsgWriteFailed);
  }
}

// Carries out actions 4 (delete), 5 (enable) and 6 (disable) on the chosen row, in memory only;
// the caller writes the set. Any other action counts as success, so action 7 just saves the module
// settings the processor has already put into the set.
int AdvApplicationAction(FormTemplate*, FormStatus*, FormSelection* sel, CfgFile* files) {
  int index = sel->row - 1;
  switch (sel->action) {
    case 4: return index >= 0 && CfgDeleteApplication(files, index);
    case 5:
    case 6: {
      AppPtr app = readApplication(files, index);
      if (!app) return 0;
      // Only this flag changes; the rest of the record goes back as it was read.
      app->enable = sel->action == 5;
      return CfgWriteApplication(files, index, app.get());
    }
    default: return 1;
  }
}

void FormPage_APPOFFLOAD(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int count = CfgCountApplications(files);
  if (count < 0) count = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPrintLine(line, settingText(CfgGetAppSteerInterval, files).c_str()); break;
      case 1: FormPrintLine(line, settingText(CfgGetAppSteerAdminPort, files).c_str()); break;
      case 2: FormPrintLine(line, settingText(CfgGetAppSteerLocalDnxPort, files).c_str()); break;
      case 3:
        for (int n = 1; n <= count; ++n) {
          AppPtr app = readApplication(files, n - 1);
          // A skipped entry keeps its number: with three entries and a malformed second one, the
          // table shows 1 and 3. The numbers therefore still match the positions the actions work
          // on.
          if (!app) continue;
          std::string row = "<tr><td><p>" + std::to_string(n) + "</td><td width=\"450\"><p>" +
                            FormEscapeHtml(orEmpty(app->EarName)) + "</td><td width=\"98\"><p>" +
                            FormMessageString(app->enable ? kMsgEnabled : kMsgDisabled) + "</td></tr>";
          FormPrintMarkup(line, row.c_str());
        }
        break;
      case 4: {
        // With an empty list there is nothing to stand before, so only the value 2 (after) is
        // offered.
        std::string options = count > 0 ? "<option value=\"1\">" + FormMessageString(kMsgBefore) + "</option>" : "";
        options += "<option value=\"2\">" + FormMessageString(kMsgAfter) + "</option>";
        FormPrintMarkup(line, options.c_str());
        break;
      }
      case 5:
      case 6:
      case 7:
      case 8:
      case 9: {
        // An empty list offers the range 0 to 0, and the row 0 posted from it is what the flow
        // recognises as "no entries".
        int low = count > 0 ? 1 : 0;
        FormPutNumberOptions(line, low, count, low);
        break;
      }
      case 10: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void AdvFlow_APPOFFLOAD(AdvRequest* rq, FormTemplate* t) {
  if (!rq->post) return showList(rq, t);
  FormStatus* st = &rq->st;
  FormSelection* sel = &rq->sel;
  FormPost_APPOFFLOAD(rq->fields, st, sel, rq->files);
  const int a = sel->action;
  // Action 1 is left out because a first application can be inserted into an empty list.
  if (sel->row == 0 && a >= 3 && a <= 6) FormFail(st, kMsgNoEntries);
  if (st->status != 1) return showList(rq, t);
  // Edit (action 3) changes no entry and goes straight to the details page, but the module
  // settings posted with it are still written below.
  bool details = true;
  if (a >= 4 && a <= 7) {
    details = false;
    if (AdvApplicationAction(t, st, sel, rq->files)) {
      FormSetMessage(st, kMsgDone);
    } else {
      FormFail(st, kMsgWriteFailed);
    }
  } else if (a == 1) {
    // A new, empty block before or after the chosen row; the details page
    // of the new block follows.
    if (!CfgHasAppProxyModule(rq->files) && !CfgAddAppProxyModule(rq->files)) {
      FormFail(st, kMsgWriteFailed);
    } else if (!CfgInsertApplication(rq->files, sel->row > 0 ? sel->row - 1 : 0, sel->place == 1)) {
      FormFail(st, kMsgWriteFailed);
    } else if (sel->place != 1) {
      // A block inserted before row 2 takes number 2 itself, while one inserted after it becomes
      // row 3. On an empty list, row 0 with "after" becomes row 1, so the details page reads index
      // 0, the new block.
      ++sel->row;
    }
  }
  if (!writeOrFail(rq)) details = false;
  // The template at hand belongs to the list page, so null makes showPage load the one for the
  // details.
  if (details) return showDetails(rq, nullptr);
  showList(rq, t);
}

// ---- APPOFFLOADDET ----

void FormPost_APPOFFLOADDET(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  FormProcessorBegin(st);
  std::string ear, dist, codes;
  std::string roots[3], uris[4];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    if (name == "CURROW") sel->row = static_cast<int>(number(v));
    if (name == "APPEAR") ear = v;
    if (name == "APPDIST") dist = v;
    if (name == "EXCEPTIONCODES") codes = v;
    // Field names count from 1 and the arrays from 0: CONROOT1 fills roots[0].
    for (int i = 0; i < 3; ++i)
      if (name == "CONROOT" + std::to_string(i + 1)) roots[i] = v;
    for (int i = 0; i < 4; ++i)
      if (name == "NONQUILLONEABLEURI" + std::to_string(i + 1)) uris[i] = v;
  });
  if (!ok) {
    // The row counts even after a refused field, so that the details page
    // stays up.
    for (FormPostField* f = fields; f; f = f->next)
      if (f->name && strcasecmp(f->name, "CURROW") == 0) sel->row = static_cast<int>(number(FormValue(*f)));
    return;
  }
  // The APPDIST choice does not count as text: a form with every text field empty asks for the
  // entry to be deleted.
  bool anyText = !ear.empty() || !codes.empty();
  for (const std::string& r : roots) anyText = anyText || !r.empty();
  for (const std::string& u : uris) anyText = anyText || !u.empty();
  if (!appWord(ear)) return FormRefuse(st, kCheckAppWord);
  for (const std::string& r : roots)
    if (!appWord(r)) return FormRefuse(st, kCheckAppWord);
  for (const std::string& u : uris)
    if (!appWord(u)) return FormRefuse(st, kCheckAppWord);
  // The router places an application by its EarName.
  if (anyText && ear.empty()) return FormFail(st, kMsgRequired);

  // Zeroed, so that every text not set below stays null, meaning absent.
  CfgApplication record{};
  record.preloaded = dist == "preloaded";
  record.CDSManaged = dist == "quilloncds";
  if (record.preloaded && !ear.empty() && !FormCheckFilePath(ear.c_str(), 0, 0)) return FormRefuse(st, kCheckEarPath);

  const int index = sel->row - 1;
  // The old entry shows that the row exists and supplies the enable flag, which this form does not
  // post.
  AppPtr old = readApplication(files, index);
  if (!old) return FormFail(st, kMsgWriteFailed);
  record.enable = old->enable;
  // Blanks and tabs go; where they alone stand between two codes, a comma
  // takes their place, so that "500 502" stays two codes.
  std::string compact;
  // For example, "500, 502  503" becomes "500,502,503": the blank after the comma is dropped,
  // since no digit precedes it, and the two blanks between digits give one comma.
  for (size_t i = 0; i < codes.size(); ++i) {
    char c = codes[i];
    if (c != ' ' && c != '\t') {
      compact += c;
      continue;
    }
    size_t next = codes.find_first_not_of(" \t", i);
    if (!compact.empty() && isdigit(static_cast<unsigned char>(compact.back())) && next != std::string::npos &&
        isdigit(static_cast<unsigned char>(codes[next]))) {
      compact += ',';
    }
    // Jumps to the last blank of the run, so that the loop's own step lands on the next character
    // and a run is handled only once.
    i = next == std::string::npos ? codes.size() : next - 1;
  }
  // The record borrows the text of the local strings, so they must not change between here and the
  // write below.
  record.EarName = ear.empty() ? nullptr : ear.data();
  record.HTTPFailoverStatusCodes = compact.empty() ? nullptr : compact.data();
  for (int i = 0; i < 3; ++i) record.contextRoots[i] = roots[i].empty() ? nullptr : roots[i].data();
  for (int i = 0; i < 4; ++i) record.nonOffloadedURIs[i] = uris[i].empty() ? nullptr : uris[i].data();
  // An emptied form removes its block, which is also how a newly inserted block is dropped when it
  // is submitted unfilled.
  bool done = anyText ? CfgWriteApplication(files, index, &record) : CfgDeleteApplication(files, index);
  if (!done) FormFail(st, kMsgWriteFailed);
}

void FormPage_APPOFFLOADDET(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  // The values come from the set, so after a refused post the page shows the stored entry, not
  // what was typed. A row that cannot be read gives empty fields.
  AppPtr app = readApplication(files, sel->row - 1);
  CfgApplication none{};
  const CfgApplication* a = app ? app.get() : &none;
  // Exactly one of the two choices ends up checked: preloaded wins when both flags are set and
  // also when neither is.
  const bool preloaded = a->preloaded || !a->CDSManaged;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPrintLine(line, orEmpty(a->EarName)); break;
      case 1:
      case 2:
      case 3: FormPrintLine(line, orEmpty(a->contextRoots[k - 1])); break;
      case 4:
      case 5:
      case 6:
      // Places 4 to 7 map to array elements 0 to 3.
      case 7: FormPrintLine(line, orEmpty(a->nonOffloadedURIs[k - 4])); break;
      case 8: FormPrintLine(line, preloaded ? "checked" : ""); break;
      case 9: FormPrintLine(line, a->CDSManaged && !a->preloaded ? "checked" : ""); break;
      case 10: FormPrintLine(line, orEmpty(a->HTTPFailoverStatusCodes)); break;
      case 11: FormPrintLine(line, std::to_string(sel->row).c_str()); break;
      case 12: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void AdvFlow_APPOFFLOADDET(AdvRequest* rq, FormTemplate* t) {
  // Without a post no row has been chosen, so the list is shown. The given template is that of the
  // details, hence null for the list.
  if (!rq->post) return showList(rq, nullptr);
  FormPost_APPOFFLOADDET(rq->fields, &rq->st, &rq->sel, rq->files);
  if (rq->st.status == 1) {
    if (writeOrFail(rq)) {
      FormSetMessage(&rq->st, kMsgDone);
      return showList(rq, nullptr);
    }
    // The set could not be written; the details page stays up with the failure message.
    return showDetails(rq, t);
  }
  // After a refusal the details page returns if the post named a row; otherwise there is no entry
  // to show and the list is printed.
  if (rq->sel.row >= 1) return showDetails(rq, t);
  showList(rq, nullptr);
}
