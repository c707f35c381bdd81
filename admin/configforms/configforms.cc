// configforms: the CGI program behind the basic administration pages. It
// names the form by the last element of PATH_INFO, reads the configuration
// file set of RULE_FILE, loads the form's template and, for a post that may
// change anything, lets the form's processor check the fields and edit the
// set, which is written back when the processor leaves the status at
// success. Last the form's page builder prints the page.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "admin/common/cfgfile.h"
#include "admin/common/form_handlers.h"
#include "admin/common/forms.h"
#include "admin/configforms/basic_forms.h"
#include "admin/configforms/cache_forms.h"
#include "admin/configforms/doc_forms.h"
#include "admin/configforms/log_forms.h"
#include "admin/configforms/protect_forms.h"
#include "admin/configforms/rule_forms.h"
#include "admin/configforms/user_forms.h"

namespace {

// The message numbers of catalog 1, set 2 this program reports.
enum : int {
  kMsgNoServerRoot = 3,
  kMsgNoContentLength = 5,
  kMsgNoPathInfo = 6,
  kMsgNoRuleFile = 7,
  kMsgCannotOpenConfig = 8,
  kMsgFormNotFound = 9,
  kMsgWriteFailed = 10,
  kMsgBodyTooLong = 903,
  kMsgBodyShort = 904,
};

using FormPostFn = void (*)(FormPostField* fields, FormStatus* st, CfgFile* files);
using FormPageFn = void (*)(FormTemplate* t, FormStatus* st, CfgFile* files);

enum Handling { STANDARD, USER_FORM, PAGE_ONLY, PROTECT_LIST, PROTECT_SETUP, RESTART };

// One form of the dispatch table. A row whose processor or page builder is
// not linked in yet is answered as a form without handling.
struct FormRoute {
  int id;
  const char* helpKey;
  Handling handling;
  FormPostFn post;
  FormPageFn page;
};

const FormRoute kRoutes[] = {
    {1, "HLPACCCO", STANDARD, FormPost_ACCCONF, FormPage_ACCCONF},
    {2, "HLPADDEN", STANDARD, FormPost_ADDENCOD, FormPage_ADDENCOD},
    {3, "HLPADDTY", STANDARD, FormPost_ADDTYPE, FormPage_ADDTYPE},
    {4, "HLPADDUS", USER_FORM, FormPost_ADDUSER, nullptr},
    {5, "HLPAPIMA", STANDARD, FormPost_APIMAP, FormPage_APIMAP},
    {6, nullptr, PAGE_ONLY, nullptr, nullptr},
    {7, "HLPARCHI", STANDARD, FormPost_ARCHIVE, FormPage_ARCHIVE},
    {8, "HLPBASIC", STANDARD, FormPost_BASIC, FormPage_BASIC},
    {10, "HLPCHKUS", USER_FORM, FormPost_CHKUSER, nullptr},
    {11, "HLPCHPAS", USER_FORM, FormPost_CHPASSWD, nullptr},
    {13, "HLPDELUS", USER_FORM, FormPost_DELUSER, nullptr},
    {14, "HLPDIRIC", STANDARD, FormPost_DIRICONS, FormPage_DIRICONS},
    {15, "HLPDOCAU", PROTECT_LIST, nullptr, nullptr},
    {16, "HLPERRCU", STANDARD, FormPost_ERRCUST, FormPage_ERRCUST},
    {65, "HLPINITP", STANDARD, FormPost_INITPAGE, FormPage_INITPAGE},
    {66, "HLPLISTC", STANDARD, FormPost_LISTCNTS, FormPage_LISTCNTS},
    {67, "HLPLMF", STANDARD, FormPost_LMF, FormPage_LMF},
    {69, "HLPLOGFI", STANDARD, FormPost_LOGFILES, FormPage_LOGFILES},
    {70, "HLPMETHE", STANDARD, FormPost_METHENAB, FormPage_METHENAB},
    {71, "HLPMPFRU", STANDARD, FormPost_MPFRULE, FormPage_MPFRULE},
    {74, "HLPPERFO", STANDARD, FormPost_PERFORMA, FormPage_PERFORMA},
    {75, "HLPDOCAU", PROTECT_SETUP, nullptr, nullptr},
    {76, "HLPPROXB", STANDARD, FormPost_PROXBEHA, FormPage_PROXBEHA},
    {77, "HLPPROXC", STANDARD, FormPost_PROXCACH, FormPage_PROXCACH},
    {78, "HLPPROXE", STANDARD, FormPost_PROXEXP, FormPage_PROXEXP},
    {79, "HLPPROXG", STANDARD, FormPost_PROXGC, FormPage_PROXGC},
    {80, "HLPPROXM", STANDARD, FormPost_PROXMAP, FormPage_PROXMAP},
    {81, "HLPPROXP", STANDARD, FormPost_PROXPROX, FormPage_PROXPROX},
    {82, "HLPPROXS", STANDARD, FormPost_PROXSERV, FormPage_PROXSERV},
    {83, "HLPPROXT", STANDARD, FormPost_PROXTIME, FormPage_PROXTIME},
    {84, nullptr, RESTART, nullptr, nullptr},
    {85, "HLPSNMPM", STANDARD, FormPost_SNMPMIB, FormPage_SNMPMIB},
    {87, "HLPTIMEO", STANDARD, FormPost_TIMEOUT, FormPage_TIMEOUT},
    {88, "HLPUSERM", STANDARD, FormPost_USERMETH, FormPage_USERMETH},
};

const FormRoute* routeOf(int id) {
  for (const FormRoute& r : kRoutes)
    if (r.id == id) return &r;
  return nullptr;
}

// The request context the main routine holds for the life of the process.
struct Request {
  FormStatus st;
  bool post = false;
  FormPostField* fields = nullptr;
  std::string query;
  std::string form;  // the form name, cut to FORM_NAME_MAX bytes
  CfgFile* files = nullptr;
  ~Request() {
    FormFreePostFields(fields);
    if (files) CfgFreeFiles(files, 0);
  }
};

void fail(FormStatus* st, int message, const char* argument = nullptr, bool clearStatus = true) {
  FormSetMessage(st, message, argument);
  st->code = "3";
  if (clearStatus) st->status = 0;
}

// Writes the set after a processor left the status at success.
void writeIfDone(Request& rq) {
  if (rq.st.status != 1) return;
  if (CfgWriteFiles(rq.files) == -1) fail(&rq.st, kMsgWriteFailed, nullptr, false);
}

// The standard handling of a form: processor (for a post), write, page.
bool runStandard(Request& rq, const FormRoute& r, FormTemplate* t) {
  if (!r.post || !r.page) return false;
  rq.st.helpKey = r.helpKey;
  if (rq.post) {
    r.post(rq.fields, &rq.st, rq.files);
    writeIfDone(rq);
  }
  r.page(t, &rq.st, rq.files);
  return true;
}

// Answers the form by its row; false when the row has no handling here.
bool dispatch(Request& rq, FormTemplate* t, int id) {
  const FormRoute* r = routeOf(id);
  if (!r) return false;
  if (r->handling == STANDARD) return runStandard(rq, *r, t);
  if (r->handling == USER_FORM) {
    // The user forms change password and group files, never the
    // configuration: nothing is written after their processors.
    rq.st.helpKey = r->helpKey;
    if (rq.post) r->post(rq.fields, &rq.st, rq.files);
    FormPage_USERS(t, &rq.st, id, getenv("SERVER_ROOT"));
    return true;
  }
  if (r->handling == PROTECT_LIST) {
    rq.st.helpKey = "HLPDOCAU";
    if (rq.post) {
      FormPost_DOCAUTOS(rq.fields, &rq.st, rq.files);
      if (rq.st.code != "3") {
        if (rq.st.status == 1) {
          writeIfDone(rq);
        } else {
          // An add or change: the setup page of the chosen rule.
          rq.st.helpKey = "HLPPROTE";
          rq.st.helpTarget = "hltprote";
          char name[] = "PROTECT";
          std::unique_ptr<FormTemplate> setup = FormLoadTemplate(name);
          FormPage_PROTECT(setup.get(), &rq.st, rq.fields, rq.files);
          if (rq.st.code != "3") return true;
        }
      }
    }
    FormPage_DOCAUTOS(t, &rq.st, rq.files);
    return true;
  }
  if (r->handling == PROTECT_SETUP) {
    rq.st.helpKey = "HLPDOCAU";
    rq.st.helpTarget = "hltdocau";
    if (rq.post) {
      FormPost_PROTECT(rq.fields, &rq.st, rq.files);
      writeIfDone(rq);
    }
    char name[] = "DOCAUTOS";
    std::unique_ptr<FormTemplate> list = FormLoadTemplate(name);
    FormPage_DOCAUTOS(list.get(), &rq.st, rq.files);
    return true;
  }
  if (r->handling == PAGE_ONLY) {
    // The plug-in step entry page: the query names the step.
    FormPage_APIREQ(t, rq.query.c_str(), rq.files);
    return true;
  }
  if (r->handling == RESTART) {
    // A GET shows the form whose button asks for the restart; only a post
    // (which passed the request checks) requests one.
    if (rq.post) {
      FormPage_RESTART(&rq.st, rq.files);
    } else {
      FormWalkTemplate(t, [&](int k, const char* line) {
        if (k == 0)
          FormPrintStatus(line, &rq.st);
        else
          FormPrintLine(line, "");
      });
    }
    return true;
  }
  // A row whose handling is not built yet is answered as a form without
  // handling.
  return false;
}

}  // namespace

void FormPrintIntroPage(FormStatus* st) {
  char name[] = "CFG_INTRO";
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name);
  if (!t) return;
  bool shown = false;
  for (int i = 0; i < FORM_TEMPLATE_LINES && t->line[i].text && *t->line[i].text; ++i) {
    const char* line = t->line[i].text;
    if (!FormCountPlaces(line)) {
      FormPrintMarkup(line, nullptr);
    } else if (!shown) {
      FormPrintStatus(line, st);
      shown = true;
    } else {
      FormPrintLine(line, "");
    }
  }
}

int ConfigFormsMain(void) {
  Request rq;
  FormStatusInit(&rq.st);
  fputs("Content-type: text/html\nPragma: no-cache\n\n", stdout);

  const char* serverRoot = getenv("SERVER_ROOT");
  if (!serverRoot) {
    fail(&rq.st, kMsgNoServerRoot, nullptr, false);
    FormPrintIntroPage(&rq.st);
    return 0;
  }
  const char* method = getenv("REQUEST_METHOD");
  if (method && strcasecmp(method, "POST") == 0) {
    rq.post = true;
    long length = 0;
    const char* cl = getenv("CONTENT_LENGTH");
    if (!cl) {
      fail(&rq.st, kMsgNoContentLength, nullptr, false);
      FormPrintIntroPage(&rq.st);
      return 1;
    }
    // Zero, a negative or an unreadable length: no posted fields.
    if (FormCheckContentLength(&length, nullptr) == 0) {
      FormBodyResult result;
      rq.fields = FormReadBody(length, &result);
      if (result == FORM_BODY_TOO_LONG || result == FORM_BODY_SHORT) {
        fail(&rq.st, result == FORM_BODY_TOO_LONG ? kMsgBodyTooLong : kMsgBodyShort);
        FormPrintIntroPage(&rq.st);
        return 0;
      }
    }
  } else if (const char* q = getenv("QUERY_STRING")) {
    rq.query = q;
  }
  // A post changes nothing unless a logged-in administrator sent it from
  // this server's own pages: a refused
  // one reads no configuration.
  if (rq.post) {
    FormRequestResult checked = FormCheckRequest();
    if (checked != FORM_REQUEST_OK) {
      fail(&rq.st, FormRequestMessage(checked));
      FormPrintIntroPage(&rq.st);
      return 0;
    }
  }

  const char* pathInfo = getenv("PATH_INFO");
  if (!pathInfo || !*pathInfo) {
    fail(&rq.st, kMsgNoPathInfo, nullptr, false);
    FormPrintIntroPage(&rq.st);
    return 0;
  }
  const char* slash = strrchr(pathInfo, '/');
  if (!slash) slash = strrchr(pathInfo, '\\');
  rq.form = slash ? slash + 1 : "ZKT_INTRO";
  rq.form.resize(strnlen(rq.form.c_str(), FORM_NAME_MAX));

  if (!getenv("RULE_FILE")) {
    fail(&rq.st, kMsgNoRuleFile);
    FormPrintIntroPage(&rq.st);
    return 0;
  }
  rq.files = CfgReadFiles(getenv("RULE_FILE"));
  if (!rq.files) {
    fail(&rq.st, kMsgCannotOpenConfig);
    FormPrintIntroPage(&rq.st);
    return 0;
  }
  // Only the basic forms are served here; the advanced ones have their own
  // program.
  std::unique_ptr<FormTemplate> t;
  if (FormCatalog(rq.form.c_str()) == 2) {
    std::string name = rq.form;
    t = FormLoadTemplate(name.data());
  }
  if (!t) {
    fail(&rq.st, kMsgFormNotFound, rq.form.c_str());
    FormPrintIntroPage(&rq.st);
    return 0;
  }
  if (!dispatch(rq, t.get(), FormId(rq.form.c_str()))) {
    fail(&rq.st, kMsgFormNotFound, rq.form.c_str());
    FormPrintIntroPage(&rq.st);
  }
  return 0;
}

int main() {
  int rc = ConfigFormsMain();
  fflush(stdout);
  return rc;
}
