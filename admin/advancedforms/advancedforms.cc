// advancedforms: the CGI program behind the advanced administration pages.
// It names the form by the last element of PATH_INFO, reads the
// configuration set of RULE_FILE, loads the form's template and, for a post
// that may change anything, lets the form's processor check the fields and
// edit the set (or the file the form keeps beside it), which is written back
// when the processor leaves the status at success. Last the form's page
// builder, or the page a special flow chooses, prints the page.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "admin/advancedforms/adv_forms.h"
#include "admin/common/cfgfile.h"
#include "admin/common/form_handlers.h"
#include "admin/common/forms.h"

namespace {

// The message numbers of catalog 1, set 2 this program reports.
enum : int {
  kMsgCannotOpenConfig = 8,
  kMsgFormNotFound = 9,
  kMsgWriteFailed = 10,
  kMsgReady = 11,
  kMsgBodyTooLong = 903,
  kMsgBodyShort = 904,
};

// One form of the dispatch table. An ordinary form has a processor and a
// page builder of one of three shapes; a special flow has a flow function.
// A row whose functions are not linked in is answered as a form without
// handling.
struct AdvRoute {
  int id;
  const char* name;
  const char* helpKey;
  const char* helpTarget;
  AdvPostFn post = nullptr;
  AdvPageFn page = nullptr;
  AdvPostPathFn postPath = nullptr;
  AdvPagePathFn pagePath = nullptr;
  AdvPostSelFn postSel = nullptr;
  AdvPageSelFn pageSel = nullptr;
  AdvFlowFn flow = nullptr;
};

AdvRoute ordinary(int id, const char* name, const char* key, const char* target, AdvPostFn post, AdvPageFn page) {
  AdvRoute r{id, name, key, target};
  r.post = post;
  r.page = page;
  return r;
}
AdvRoute withPath(int id, const char* name, const char* key, const char* target, AdvPostPathFn post,
                  AdvPagePathFn page) {
  AdvRoute r{id, name, key, target};
  r.postPath = post;
  r.pagePath = page;
  return r;
}
AdvRoute withSelection(int id, const char* name, const char* key, const char* target, AdvPostSelFn post,
                       AdvPageSelFn page) {
  AdvRoute r{id, name, key, target};
  r.postSel = post;
  r.pageSel = page;
  return r;
}
AdvRoute special(int id, const char* name, const char* key, const char* target, AdvFlowFn flow) {
  AdvRoute r{id, name, key, target};
  r.flow = flow;
  return r;
}

// The help key and target of a row go into the status block (a special flow
// sets its own). Ids 30 (the status block), 35 (PFDEF, only the page that
// follows PFHEAD) and the help templates have no row.
const AdvRoute kRoutes[] = {
    ordinary(1, "ADVANCED", "HLPADVAN", nullptr, FormPost_ADVANCED, FormPage_ADVANCED),
    special(2, "APPOFFLOAD", "HLPAPPOFFLOAD", nullptr, AdvFlow_APPOFFLOAD),
    special(3, "APPOFFLOADDET", "HLPAPPOFFLOADDET", nullptr, AdvFlow_APPOFFLOADDET),
    ordinary(4, "CACHE", "HLPCACHE", nullptr, FormPost_CACHE, FormPage_CACHE),
    withPath(5, "DIRECT", "HLPDIREC", nullptr, FormPost_DIRECT, FormPage_DIRECT),
    ordinary(6, "HEADER", "HLPHEADE", nullptr, FormPost_HEADER, FormPage_HEADER),
    ordinary(31, "JPERFORM", "HLPJPERF", nullptr, FormPost_JPERFORM, FormPage_JPERFORM),
    special(32, "PACFORM", "HLPPACFO", nullptr, AdvFlow_PACFORM),
    special(33, "PACPROXY", "HLPPACPR", "hltpacpr", AdvFlow_PACPROXY),
    withSelection(34, "PFACOND", "HLPPFACO", "hltpfaco", FormPost_PFACOND, FormPage_PFACOND),
    withSelection(36, "PFFAIL", "HLPPFFAI", "hltpffai", FormPost_PFFAIL, FormPage_PFFAIL),
    special(37, "PFHEAD", "HLPPFHEA", "hltpfhea", AdvFlow_PFHEAD),
    special(38, "PFMAN", "HLPPFMAN", "hltpfman", AdvFlow_PFMAN),
    withSelection(39, "PFPASS", "HLPPFPAS", "hltpfpas", FormPost_PFPASS, FormPage_PFPASS),
    withSelection(40, "PFSINFO", "HLPPFSIN", "hltpfsin", FormPost_PFSINFO, FormPage_PFSINFO),
    withSelection(41, "PFUSER", "HLPPFUSE", "hltpfuse", FormPost_PFUSER, FormPage_PFUSER),
    ordinary(42, "PRELOAD", "HLPPRELO", nullptr, FormPost_PRELOAD, FormPage_PRELOAD),
    ordinary(43, "RCA", "HLPRCA", nullptr, FormPost_RCA, FormPage_RCA),
    withPath(44, "SOCKS", "HLPSOCKS", nullptr, FormPost_SOCKS, FormPage_SOCKS),
    ordinary(45, "SSL", "HLPSSL", nullptr, FormPost_SSL, FormPage_SSL),
    ordinary(46, "URLEXP", "HLPURLEX", nullptr, FormPost_URLEXP, FormPage_URLEXP),
    ordinary(48, "CYBERPATROL", "HLPCYBERPATROL", nullptr, FormPost_CYBERPATROL, FormPage_CYBERPATROL),
};

// The intro form: shown with "Ready".
constexpr int kIntroId = 47;

const AdvRoute* routeOf(int id) {
  for (const AdvRoute& r : kRoutes)
    if (r.id == id) return &r;
  return nullptr;
}

void fail(FormStatus* st, int message, const char* argument = nullptr) {
  FormSetMessage(st, message, argument);
  st->code = "3";
  st->status = 0;
}

// The early errors carry fixed texts of their own.
void failEarly(FormStatus* st, const char* text, bool clearStatus) {
  st->message = text;
  st->code = "3";
  if (clearStatus) st->status = 0;
}

// Answers the form by its row; false when the row has no handling here.
bool dispatch(AdvRequest& rq, const AdvRoute& r, FormTemplate* t) {
  if (r.flow) {
    r.flow(&rq, t);
    return true;
  }
  const bool plain = r.post && r.page;
  const bool path = r.postPath && r.pagePath;
  const bool selected = r.postSel && r.pageSel;
  if (!plain && !path && !selected) return false;
  rq.st.helpKey = r.helpKey;
  rq.st.helpTarget = r.helpTarget;
  if (rq.post) {
    if (plain) r.post(rq.fields, &rq.st, rq.files);
    if (path) r.postPath(rq.fields, &rq.st, rq.ruleFile);
    if (selected) r.postSel(rq.fields, &rq.st, &rq.sel, rq.files);
    AdvWriteIfDone(&rq);
  }
  if (plain) r.page(t, &rq.st, rq.files);
  if (path) r.pagePath(t, &rq.st, rq.ruleFile);
  if (selected) r.pageSel(t, &rq.st, &rq.sel, rq.files);
  return true;
}

// The form name: the part of PATH_INFO after its last '/', else after its
// last '\', else the intro form.
std::string formNameOf(const char* pathInfo) {
  const char* slash = strrchr(pathInfo, '/');
  if (!slash) slash = strrchr(pathInfo, '\\');
  std::string name = slash ? slash + 1 : "ZKT_INTRO";
  name.resize(strnlen(name.c_str(), FORM_NAME_MAX));
  return name;
}

int run(AdvRequest& rq) {
  fputs("Content-type: text/html\nPragma: no-cache\n\n", stdout);
  FormStatusInit(&rq.st);

  if (!getenv("SERVER_ROOT")) {
    failEarly(&rq.st, "testing2", false);
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  const char* method = getenv("REQUEST_METHOD");
  if (method && strcasecmp(method, "POST") == 0) {
    rq.post = true;
    if (!getenv("CONTENT_LENGTH")) {
      failEarly(&rq.st, "testing3", false);
      FormPrintAdvancedIntroPage(&rq.st);
      return 1;
    }
    // Zero, a negative or an unreadable length: no posted fields; the
    // processor still runs.
    long length = 0;
    if (FormCheckContentLength(&length, nullptr) == 0) {
      FormBodyResult result;
      rq.fields = FormReadBody(length, &result);
      if (result == FORM_BODY_TOO_LONG || result == FORM_BODY_SHORT) {
        fail(&rq.st, result == FORM_BODY_TOO_LONG ? kMsgBodyTooLong : kMsgBodyShort);
        FormPrintAdvancedIntroPage(&rq.st);
        return 0;
      }
    }
    // A post changes nothing unless a logged-in administrator sent it from
    // this server's own pages: a refused one reads no configuration.
    FormRequestResult checked = FormCheckRequest();
    if (checked != FORM_REQUEST_OK) {
      fail(&rq.st, FormRequestMessage(checked));
      FormPrintAdvancedIntroPage(&rq.st);
      return 0;
    }
  } else if (const char* q = getenv("QUERY_STRING")) {
    rq.query = q;
  }

  const char* pathInfo = getenv("PATH_INFO");
  if (!pathInfo || !*pathInfo) {
    failEarly(&rq.st, "testing4", false);
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  rq.form = formNameOf(pathInfo);
  rq.ruleFile = getenv("RULE_FILE");
  if (!rq.ruleFile) {
    failEarly(&rq.st, "testing5", true);
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  rq.files = CfgReadFiles(rq.ruleFile);
  if (!rq.files) {
    fail(&rq.st, kMsgCannotOpenConfig);
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  // Only the advanced forms are served here; the basic ones have their own
  // program.
  std::unique_ptr<FormTemplate> t;
  if (FormCatalog(rq.form.c_str()) == 3) t = AdvLoadTemplate(rq.form.c_str());
  if (!t) {
    rq.st.helpKey = nullptr;
    fail(&rq.st, kMsgFormNotFound, rq.form.c_str());
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  const int id = FormId(rq.form.c_str());
  if (id == kIntroId) {
    rq.st.helpKey = nullptr;
    FormSetMessage(&rq.st, kMsgReady);
    rq.st.code = "0";
    FormPrintAdvancedIntroPage(&rq.st);
    return 0;
  }
  const AdvRoute* r = routeOf(id);
  if (!r || !dispatch(rq, *r, t.get())) {
    // A help form, PFDEF asked for directly, or a form not linked in.
    rq.st.helpKey = nullptr;
    rq.st.helpTarget = nullptr;
    fail(&rq.st, kMsgFormNotFound, rq.form.c_str());
    FormPrintAdvancedIntroPage(&rq.st);
  }
  return 0;
}

}  // namespace

AdvRequest::~AdvRequest() {
  FormFreePostFields(fields);
  // The set is freed without writing it: a form that changed it has written
  // it already.
  if (files) CfgFreeFiles(files, 0);
}

int AdvPrintStatus(const char* line, const FormStatus* st) { return FormPrintStatus(line, st, "JHAPARMS"); }

bool AdvWriteIfDone(AdvRequest* rq) {
  if (rq->st.status != 1) return false;
  if (CfgWriteFiles(rq->files) == -1) {
    FormSetMessage(&rq->st, kMsgWriteFailed);
    rq->st.code = "3";
    return false;
  }
  return true;
}

std::unique_ptr<FormTemplate> AdvLoadTemplate(const char* name) {
  std::string copy = name;
  return FormLoadTemplate(copy.data());
}

void AdvGetInstallPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string home;
  if (const char* env = getenv("QELPROXY_HOME"); env && *env) {
    home = env;
  } else {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string program(exe, static_cast<size_t>(n));
      std::string dir = program.substr(0, program.rfind('/'));
      size_t up = dir.rfind('/');
      home = up == std::string::npos ? "" : up == 0 ? "/" : dir.substr(0, up);
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  snprintf(buffer, size, "%s", home.c_str());
}

void FormPrintAdvancedIntroPage(FormStatus* st) {
  std::unique_ptr<FormTemplate> t = AdvLoadTemplate("ZKT_INTRO");
  if (!t) {
    FormPrintMarkup("%s", st->message.c_str());
    return;
  }
  FormWalkTemplate(t.get(), [&](int k, const char* line) {
    if (k == 0)
      AdvPrintStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

int AdvancedFormsMain(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  AdvRequest rq;
  return run(rq);
}

int main(int argc, char** argv, char** envp) {
  int rc = AdvancedFormsMain(argc, argv, envp);
  fflush(stdout);
  return rc;
}
