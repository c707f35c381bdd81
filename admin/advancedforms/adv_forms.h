// The contracts of the advanced administration forms: what the advancedforms
// program hands a form's processor and page builder, the choice a processor
// passes on to the page that follows it, and the helpers the forms share.
//
// Processors (FormPost_<FORM>) start from FormProcessorBegin, walk the posted
// fields with FormWalkFields and edit the configuration set (or, for the
// SOCKS forms, the file the RULE_FILE path leads to); the program writes the
// set when a processor leaves the status at 1. Page builders (FormPage_<FORM>)
// walk their template with FormWalkTemplate and print the status block's
// place with AdvPrintStatus.
//
// Each family of forms defines its functions in a file of its own. Their
// declarations are weak, so that the dispatch table of advancedforms.cc can
// name every form of the program: a row whose functions are not linked in
// finds them null and is answered as a form without handling.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

// The choice a processor hands to the page builder that follows it.
struct FormSelection {
  int action = 0;    // the posted action number (meaning per form)
  int place = 1;     // 1 before, otherwise after
  int row = 0;       // 1-based number of the entry the action is about
  std::string name;  // the content-rating rule or PAC file the page is about
  std::string rule;  // the rule whose lists the page shows, blanks as '+'
};

// One run of the program: the request, the configuration set and the status
// block. The special flows (forms whose post chooses the page that follows)
// get the whole of it.
struct AdvRequest {
  FormStatus st;
  FormSelection sel;
  bool post = false;  // a POST that passed the request checks
  FormPostField* fields = nullptr;
  std::string query;               // QUERY_STRING of a request other than a POST
  std::string form;                // the form name, cut to FORM_NAME_MAX bytes
  const char* ruleFile = nullptr;  // RULE_FILE
  CfgFile* files = nullptr;        // the set RULE_FILE names, read whole
  AdvRequest() = default;
  AdvRequest(const AdvRequest&) = delete;
  AdvRequest& operator=(const AdvRequest&) = delete;
  ~AdvRequest();
};

// ---- The shapes of processors, page builders and special flows ----

// The ordinary forms: they edit and show the configuration set.
using AdvPostFn = void (*)(FormPostField* fields, FormStatus* st, CfgFile* files);
using AdvPageFn = void (*)(FormTemplate* t, FormStatus* st, CfgFile* files);
// The forms of a file beside the set: they get the RULE_FILE path.
using AdvPostPathFn = void (*)(FormPostField* fields, FormStatus* st, const char* ruleFile);
using AdvPagePathFn = void (*)(FormTemplate* t, FormStatus* st, const char* ruleFile);
// The ordinary forms that also take the selection.
using AdvPostSelFn = void (*)(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
using AdvPageSelFn = void (*)(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
// A special flow: runs the form's processor on a post, writes what it
// changed and prints the page that follows. The help key is the flow's to
// set. The template is the requested form's own.
using AdvFlowFn = void (*)(AdvRequest* rq, FormTemplate* t);

// ---- Shared helpers (advancedforms.cc) ----

// Prints the status block's place with the JHAPARMS layout.
int AdvPrintStatus(const char* line, const FormStatus* st);
// Writes the set when the status is 1; a failed write puts message 10 and
// code "3" into the status block (the status stays). True when written.
bool AdvWriteIfDone(AdvRequest* rq);
// The template of a form by its name, null when missing.
std::unique_ptr<FormTemplate> AdvLoadTemplate(const char* name);
// The installation directory: QELPROXY_HOME, else the directory above the
// one that holds the program. Cut to the buffer; "" when neither is known.
void AdvGetInstallPath(char* buffer, size_t size);
// The intro page, with the status block in its first place.
void FormPrintAdvancedIntroPage(FormStatus* st);

#define ADV_FORM_FN __attribute__((weak))

// ---- Direct and SOCKS routing (socks_forms.cc) ----
ADV_FORM_FN void FormPost_DIRECT(FormPostField* fields, FormStatus* st, const char* ruleFile);
ADV_FORM_FN void FormPage_DIRECT(FormTemplate* t, FormStatus* st, const char* ruleFile);
ADV_FORM_FN void FormPost_SOCKS(FormPostField* fields, FormStatus* st, const char* ruleFile);
ADV_FORM_FN void FormPage_SOCKS(FormTemplate* t, FormStatus* st, const char* ruleFile);

// ---- PAC files (pac_forms.cc) ----
ADV_FORM_FN void FormPost_PACFORM(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PACFORM(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_PACPROXY(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PACPROXY(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void AdvFlow_PACFORM(AdvRequest* rq, FormTemplate* t);
ADV_FORM_FN void AdvFlow_PACPROXY(AdvRequest* rq, FormTemplate* t);

// ---- Application offload (appoffload_forms.cc) ----
ADV_FORM_FN void FormPost_APPOFFLOAD(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_APPOFFLOADDET(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN int AdvApplicationAction(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_APPOFFLOAD(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_APPOFFLOADDET(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
// The flow of both forms (ids 2 and 3): the posted form's processor and the
// page that follows.
ADV_FORM_FN void AdvFlow_APPOFFLOAD(AdvRequest* rq, FormTemplate* t);
ADV_FORM_FN void AdvFlow_APPOFFLOADDET(AdvRequest* rq, FormTemplate* t);

// ---- Content-rating rules (rating_forms.cc) ----
ADV_FORM_FN void FormPost_PFMAN(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFMAN(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_PFHEAD(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFHEAD(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFDEF(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_PFACOND(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFACOND(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_PFPASS(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFPASS(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_PFFAIL(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFFAIL(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_PFUSER(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFUSER(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPost_PFSINFO(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void FormPage_PFSINFO(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files);
ADV_FORM_FN void AdvFlow_PFHEAD(AdvRequest* rq, FormTemplate* t);
ADV_FORM_FN void AdvFlow_PFMAN(AdvRequest* rq, FormTemplate* t);

// ---- Cache agent, preload and expiry (cacheagent_forms.cc) ----
ADV_FORM_FN void FormPost_CACHE(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_CACHE(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_PRELOAD(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_PRELOAD(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_URLEXP(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_URLEXP(FormTemplate* t, FormStatus* st, CfgFile* files);

// ---- Proxy behaviour (behaviour_forms.cc) ----
ADV_FORM_FN void FormPost_ADVANCED(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_ADVANCED(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_HEADER(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_HEADER(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_JPERFORM(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_JPERFORM(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_SSL(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_SSL(FormTemplate* t, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPost_RCA(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_RCA(FormTemplate* t, FormStatus* st, CfgFile* files);

// ---- Content-filter lists (cyberpatrol_forms.cc) ----
ADV_FORM_FN void FormPost_CYBERPATROL(FormPostField* fields, FormStatus* st, CfgFile* files);
ADV_FORM_FN void FormPage_CYBERPATROL(FormTemplate* t, FormStatus* st, CfgFile* files);
