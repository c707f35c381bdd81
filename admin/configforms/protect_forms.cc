// The protection forms.
#include "admin/configforms/protect_forms.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

// Shows and edits the Protect rules of the configuration: a list page, then a setup page for the
// rule chosen there. A post of the list is either finished at once (a removal) or only checked,
// and the setup page reads the same fields again to decide which record to show. The setup page's
// post fills a fresh CfgProtection from its fields and writes it as one or two blocks. Actions 1
// and 2 add a rule, 3 changes one and 4 removes one; the posted row is turned into a template,
// which is the key for reading, writing and removing.
enum : int {
  kMsgRequired = 2,
  kMsgReady = 11,
  kMsgSetupNameRow = 16,
  kMsgClientAuth = 17,
  kMsgDuplicate = 21,
  kMsgNoTemplate = 40,
  kMsgNoSetupName = 41,
  kMsgLineTooLong = 905,
};

std::string msg(int n) {
  const char* t = FormMessageText(n);
  return t ? t : "";
}

long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// The fields the list and the setup page share.
struct Choice {
  // PROTFILE and PROTECTB both end in setup, so the later of the two in a post wins.
  std::string action, actionA, actionB, actionC, list, templ, setup, address;
  // Returns false for a name that is none of the choices, which lets FormPost_PROTECT go on to the
  // record's own fields.
  bool take(const std::string& name, const std::string& v) {
    std::string* to = name == "ACTION"      ? &action
                      : name == "ACTIONA"   ? &actionA
                      : name == "ACTIONB"   ? &actionB
                      : name == "ACTIONC"   ? &actionC
                      : name == "LIST"      ? &list
                      : name == "PROTECTA"  ? &templ
                      : name == "PROTFILE"  ? &setup
                      : name == "PROTECTB"  ? &setup
                      : name == "IPADDRESS" ? &address
                                            : nullptr;
    if (!to) return false;
    *to = v;
    return true;
  }
};

// The template of the LIST-th Protect rule (the last for a larger number,
// the first for 0); "" without rules.
std::string selectedTemplate(CfgFile* files, const std::string& list) {
  FormLines rules(CfgGetLines(files, CFG_KW_PROTECT));
  CfgLine* l = FormSelectRow(rules.first, number(list));
  if (!l) return "";
  const char* p = CfgNextWord(l->text);
  size_t n = strcspn(p, " \t\r\n{");
  return std::string(p, n);
}

// Whether a rule's template begins with the new one (compared over the new
// template's length).
bool duplicate(CfgFile* files, const std::string& templ) {
  FormLines rules(CfgGetLines(files, CFG_KW_PROTECT));
  for (CfgLine* l = rules.first; l; l = l->next)
    if (strncmp(CfgNextWord(l->text), templ.c_str(), templ.size()) == 0) return true;
  return false;
}

// An empty value becomes a null member. Unset and empty are thus the same in a record, and set()
// with "" clears a member; the checks for missing masks rely on this.
char* dup(const std::string& v) { return v.empty() ? nullptr : strdup(v.c_str()); }
void set(char** field, const std::string& v) {
  free(*field);
  *field = dup(v);
}

// A value for the page: empty without a record or member.
const char* member(const CfgProtection* r, char* CfgProtection::*field) { return r && r->*field ? r->*field : ""; }

// A file name written in double quotes shows its quotes as references.
void putFileName(const char* line, const char* value) {
  if (*value != '"') {
    FormPrintLine(line, value);
    return;
  }
  // Drops the first quote and cuts at the last one, so "a b" in quotes leaves a b. Without a
  // closing quote the rest is kept whole. Only the inside is escaped, because the quote references
  // around it must reach the page as they are.
  std::string inner = value + 1;
  size_t last = inner.rfind('"');
  if (last != std::string::npos) inner.resize(last);
  FormPrintMarkup(line, ("&#34;" + FormEscapeHtml(inner.c_str()) + "&#34;").c_str());
}

// Prints a sub-template in place of the host line's "%s".
template <typename F>
void putSubPage(const char* line, const char* form, F&& place) {
  // The buffer holds a form name of at most 15 characters and its ending zero.
  char name[16];
  strcpy(name, form);
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name);
  if (!t) {
    FormPrintLine(line, "");
    return;
  }
  std::string host = line;
  size_t at = host.find("%s");
  // The host line is printed in two halves around the sub-page: for "<td>%s</td>" the first is
  // "<td>" (at is 4) and the second starts at 6. Without a "%s" the whole line comes first, the
  // sub-page follows it and no second half is left.
  if (at == std::string::npos) at = host.size();
  if (at) FormPrintMarkup(FormSubstitute(host.substr(0, at).c_str(), nullptr).c_str(), nullptr);
  FormWalkTemplate(t.get(), place);
  if (at + 2 < host.size()) FormPrintMarkup(FormSubstitute(host.substr(at + 2).c_str(), nullptr).c_str(), nullptr);
}

}  // namespace

// ---- DOCAUTOS ----

void FormPage_DOCAUTOS(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Place 0 sets the count of rules and place 1 offers the numbers 1 to that count, so the
  // template must keep this order.
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutProtectRows(line, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// Starts with code "0" and the ready message, which remain if an add or change passes the checks.
// FormFail replaces them on an error, and FormProcessorBegin once a rule was to be removed.
int FormPost_DOCAUTOS(FormPostField* fields, FormStatus* st, CfgFile* files) {
  st->status = 0;
  st->code = "0";
  FormSetMessage(st, kMsgReady);
  Choice c;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (name == "ACTION" || name == "LIST" || name == "PROTECTA") c.take(name, FormTrim(FormValue(f)));
  });
  if (!ok) return st->status;
  int a = static_cast<int>(number(c.action));
  if (a != 4 && c.templ.empty()) {
    FormFail(st, kMsgRequired);
    return st->status;
  }
  std::string selected = selectedTemplate(files, c.list);
  // A change (3) is not tested, because the template of the rule being changed would match itself.
  if ((a == 1 || a == 2) && duplicate(files, c.templ)) {
    FormFail(st, kMsgDuplicate);
    return st->status;
  }
  // selectedTemplate gives the first rule for row 0, so the row must be above 0 here: a post
  // without a chosen row must not remove that first rule.
  if (a == 4 && number(c.list) > 0 && !selected.empty()) {
    CfgFile* file = nullptr;
    CfgRemoveBlock(files, selected.c_str(), &file);
    FormProcessorBegin(st);
  }
  return st->status;
}

// ---- PROTECT ----

void FormPage_PASSPRO(const char* line, const CfgProtection* r) {
  // A null record gives empty fields, as for a new rule. There is no place for PostMask, since
  // FormPost_PROTECT sets it from GETMASK.
  putSubPage(line, "PASSPRO", [&](int k, const char* l) {
    switch (k) {
      case 0: FormPrintLine(l, member(r, &CfgProtection::ServerID)); break;
      case 1: putFileName(l, member(r, &CfgProtection::PasswdFile)); break;
      case 2: putFileName(l, member(r, &CfgProtection::GroupFile)); break;
      case 3: FormPrintLine(l, member(r, &CfgProtection::GetMask)); break;
      case 4: FormPrintLine(l, member(r, &CfgProtection::PutMask)); break;
      case 5: FormPrintLine(l, member(r, &CfgProtection::DeleteMask)); break;
      case 6: FormPrintLine(l, member(r, &CfgProtection::Mask)); break;
      default: FormPrintLine(l, ""); break;
    }
  });
}

namespace {

// Entry i here, entry i of kCertificateFields and place i of the SSLPRO template are the same
// value: index 4 is Locality, posted as CITY. Reorder all three together.
char* CfgProtection::*const kCertificateNames[] = {
    &CfgProtection::CommonName,      &CfgProtection::IssuerCommonName,
    &CfgProtection::Country,         &CfgProtection::IssuerCountry,
    &CfgProtection::Locality,        &CfgProtection::IssuerLocality,
    &CfgProtection::StateOrProvince, &CfgProtection::IssuerStateOrProvince,
    &CfgProtection::Organization,    &CfgProtection::IssuerOrganization,
    &CfgProtection::OrgUnit,         &CfgProtection::IssuerOrgUnit};
const char* const kCertificateFields[] = {"COMMONNAME",   "ISSUERCOMMONNAME",   "COUNTRY", "ISSUERCOUNTRY",
                                          "CITY",         "ISSUERCITY",         "STATE",   "ISSUERSTATE",
                                          "ORGANIZATION", "ISSUERORGANIZATION", "ORGUNIT", "ISSUERORGUNIT"};

}  // namespace

void FormPage_SSLPRO(const char* line, const CfgProtection* r, int clientAuth) {
  putSubPage(line, "SSLPRO", [&](int k, const char* l) {
    if (k < 12) {
      FormPrintLine(l, member(r, kCertificateNames[k]));
    } else if (k == 12 && clientAuth) {
      // Any non-empty value counts as on; FormPost_PROTECT stores "1" and leaves the member null
      // otherwise.
      bool on = r && r->SSL_ClientAuth && *r->SSL_ClientAuth;
      FormPrintMarkup(l, FormSubstitute(msg(kMsgClientAuth).c_str(), on ? "CHECKED" : " ").c_str());
    } else {
      FormPrintLine(l, k == 12 ? " " : "");
    }
  });
}

// Missing names end the call before anything is printed. A duplicate template only sets the
// status, and the page is still drawn with it at place 13.
void FormPage_PROTECT(FormTemplate* t, FormStatus* st, FormPostField* fields, CfgFile* files) {
  Choice c;
  bool ok = FormWalkFields(
      fields, st, [&](const FormPostField& f, const std::string& name) { c.take(name, FormTrim(FormValue(f))); });
  int a = static_cast<int>(number(c.action));
  if (ok) {
    if ((a == 1 || a == 2) && c.templ.empty()) {
      FormFail(st, kMsgNoTemplate);
      return;
    }
    if (c.actionA == "2" && c.setup.empty()) {
      FormFail(st, kMsgNoSetupName);
      return;
    }
  }
  std::string selected = selectedTemplate(files, c.list);
  if (ok && (a == 1 || a == 2) && duplicate(files, c.templ)) FormFail(st, kMsgDuplicate);
  CfgProtection* record = nullptr;
  if (a == 3) {
    record = CfgReadProtection(files, selected.c_str());
    if (record && c.actionA == "2" && !c.setup.empty()) set(&record->setupName, c.setup);
    // A rule that names a setup keeps its masks and files there, so the named record replaces the
    // rule's own. The name lives inside the first record, which may be freed only after the second
    // read. The posted address and template are then put on the new record. If no such setup is
    // found, the fields are empty.
    if (record && record->setupName) {
      CfgProtection* named = CfgReadProtection(files, record->setupName);
      CfgFreeProtection(record);
      record = named;
      if (record && !c.address.empty()) set(&record->forAddress, c.address);
      if (record && !c.templ.empty()) set(&record->templ, c.templ);
    }
  } else if ((a == 1 || a == 2) && c.actionA == "2" && !c.setup.empty()) {
    // A new rule that uses a named setup starts with that setup's present values.
    record = CfgReadProtection(files, c.setup.c_str());
  }
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPrintLine(line, c.action.c_str()); break;
      case 1: FormPrintLine(line, c.actionA.c_str()); break;
      case 2: FormPrintLine(line, c.actionB.c_str()); break;
      case 3: FormPrintLine(line, c.actionC.c_str()); break;
      case 4: FormPrintLine(line, c.list.c_str()); break;
      // For a change without a posted template this shows the template of the selected rule; place
      // 8 shows only what was posted.
      case 5: FormPrintLine(line, !c.templ.empty() ? c.templ.c_str() : a == 3 ? selected.c_str() : ""); break;
      case 6: FormPrintLine(line, c.setup.c_str()); break;
      case 7: FormPrintLine(line, c.address.c_str()); break;
      case 8: FormPrintLine(line, c.templ.c_str()); break;
      case 9:
        if (c.actionA == "2" && !c.setup.empty()) {
          std::string name = FormEscapeHtml(c.setup.c_str());
          FormPrintMarkup(line, FormSubstitute(msg(kMsgSetupNameRow).c_str(), name.c_str()).c_str());
        } else {
          FormPrintLine(line, "");
        }
        break;
      case 10:
        if (c.actionC == "1")
          FormPage_PASSPRO(line, record);
        else
          FormPrintLine(line, "");
        break;
      case 12:
        if (c.actionB == "1")
          FormPage_SSLPRO(line, record, 1);
        else
          FormPrintLine(line, "");
        break;
      case 13: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
  CfgFreeProtection(record);
}

void FormPost_PROTECT(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  Choice c;
  // Zeroed memory makes every member null, that is unset, which set() needs because it frees the
  // old value first.
  CfgProtection* r = static_cast<CfgProtection*>(calloc(1, sizeof(CfgProtection)));
  bool certificate = false;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    // Blank fields are skipped, so their members stay null and a blank mask counts as no mask.
    if (v.empty()) return;
    if (name != "ACTIONB" && c.take(name, v)) return;
    if (name == "SERVERID") set(&r->ServerID, v);
    if (name == "PASSWDFILE") set(&r->PasswdFile, v);
    if (name == "GROUPFILE") set(&r->GroupFile, v);
    if (name == "GETMASK") {
      set(&r->GetMask, v);
      set(&r->PostMask, v);
    }
    if (name == "PUTMASK") set(&r->PutMask, v);
    if (name == "DELETEMASK") set(&r->DeleteMask, v);
    if (name == "MASK") set(&r->Mask, v);
    // The hidden "Off" before the box is no client authentication.
    if (name == "SSLCLIENTAUTH" && strcasecmp(v.c_str(), "off") != 0) {
      set(&r->SSL_ClientAuth, "1");
      certificate = true;
    }
    for (int i = 0; i < 12; ++i) {
      if (name != kCertificateFields[i]) continue;
      set(&(r->*kCertificateNames[i]), v);
      certificate = true;
    }
  });
  // From here each return frees the record.
  std::unique_ptr<CfgProtection, void (*)(CfgProtection*)> owned(r, CfgFreeProtection);
  if (!ok) return;
  set(&r->AuthType, c.actionC == "1" ? "Basic" : "None");
  // The engine checks no certificate names: a certificate setup opens what
  // it protects to the masks it names, so it must name one.
  if (certificate && !r->Mask && !r->GetMask && !r->PutMask && !r->DeleteMask) {
    FormFail(st, kMsgRequired);
    return;
  }
  int a = static_cast<int>(number(c.action));
  std::string selected = selectedTemplate(files, c.list);
  if (a == 4) {
    if (!selected.empty()) {
      CfgFile* file = nullptr;
      CfgRemoveBlock(files, selected.c_str(), &file);
    }
    return;
  }
  if (a < 1 || a > 3 || (c.actionA != "1" && c.actionA != "2")) return;
  // The writer's result is 1 for success and 0 for a line that is too long; other results are
  // reported as a missing value.
  auto write = [&](const char* key) {
    int result = CfgWriteProtection(files, r, key, a);
    if (result == 1) return true;
    FormFail(st, result == 0 ? kMsgLineTooLong : kMsgRequired);
    return false;
  };
  // With a named setup two blocks are written: first the Protection block under the setup's name,
  // then the Protect rule, whose record still holds setupName and so refers to it. If the first
  // write fails, the rule is not touched.
  if (c.actionA == "2") {
    if (c.setup.empty()) {
      FormFail(st, kMsgNoSetupName);
      return;
    }
    set(&r->directive, "Protection");
    set(&r->setupName, c.setup);
    set(&r->templ, "");
    set(&r->forAddress, "");
    if (!write(c.setup.c_str())) return;
  }
  if (c.templ.empty()) {
    FormFail(st, kMsgNoTemplate);
    return;
  }
  set(&r->directive, "Protect");
  set(&r->templ, c.templ);
  set(&r->forAddress, c.address);
  if (c.actionA == "1") set(&r->setupName, "");
  // The key is the template of the selected row, not the posted one, so a change finds the old
  // rule even when its template is new.
  write(selected.c_str());
}
