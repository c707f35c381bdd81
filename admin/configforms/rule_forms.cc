// The rule, proxy and plug-in step forms.
#include "admin/configforms/rule_forms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

// Edits the mapping rules, the proxy settings and the plug-in steps of the configuration. Each
// post handler collects its fields, checks them and builds directive lines, which the shared row
// and line editors put into the file set. Rules and steps are lists mixed from several directives,
// so a posted row number is first resolved to a line and then to that line's own directive by
// editMixedRows. The step forms are driven by one table, kSteps, whose kinds decide both the
// fields that are offered and the shape of the line that is written.
enum : int {
  kMsgRequired = 2,
  kMsgNoTemplate = 40,
  kMsgApiRequestField = 45,
  kMsgApiRequestTitle = 46,
  kMsgNoReplacement = 59,
  kMsgBasic = 108,
  kCheckRule = 906,  // set 1
  kCheckStep = 907,  // set 1
};

std::string msg(int n) {
  const char* t = FormMessageText(n);
  return t ? t : "";
}

long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// One edit at the selected row of rows drawn from several directives: the
// row's own directive is the one its line belongs to.
void editMixedRows(CfgFile* files, const int* ids, int action, long row, const std::string& text, bool ready,
                   FormStatus* st) {
  // The rows must come from the same directives, in the same order, as those on the page, or the
  // posted number would select another line.
  FormLines rows(CfgGetLinesOfAny(files, ids));
  CfgLine* selected = FormSelectRow(rows.first, row);
  int directive = -1;
  for (const int* id = ids; selected && *id; ++id)
    if (CfgIsDirective(selected, *id)) directive = *id;
  if (!selected) {
    // With no rows yet, an insert goes in under the first directive of ids: Map for rules,
    // ServerInit for steps. A change or removal then has nothing to act on and leaves the status
    // as it was.
    if (action == 1 || action == 2) FormEditRow(files, ids[0], nullptr, action, 0, text, ready, st);
    return;
  }
  // The selected row is cut out of its chain so that the editor sees a chain of one, and is linked
  // back afterwards so that rows holds the whole chain again. Row 5 of the mixed list is therefore
  // passed on as row 1.
  CfgLine* next = selected->next;
  selected->next = nullptr;
  // The row number of the one selected row is 1, unless none was posted.
  FormEditRow(files, directive, selected, action, row == 0 ? 0 : 1, text, ready, st);
  selected->next = next;
}

const char* const kRules[] = {"Map", "Pass", "Fail", "Exec", "Redirect", "Proxy", "Service", "NameTrans"};
// The closing 0 ends the loop over the ids in editMixedRows. A rule added here must also be added
// to kRules and to the list of names in FormPage_MPFRULE.
const int kRuleIds[] = {CFG_KW_MAP,     CFG_KW_PASS,      CFG_KW_FAIL,
                        CFG_KW_EXEC,    CFG_KW_REDIRECT,  CFG_KW_PROXY,
                        CFG_KW_SERVICE, CFG_KW_NAMETRANS, 0};

}  // namespace

// ---- MPFRULE ----

void FormPage_MPFRULE(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      // The list names the directives of kRuleIds; the two must agree, since the number shown here
      // comes back as LIST.
      case 0: rows = FormPutRuleRows(line, "Map Pass Fail Exec Redirect Proxy Service NameTrans 0", 4, 0, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_MPFRULE(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string action, directive, templ, replacement, address, list;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    if (name == "ACTION") action = v;
    // A choice may come with a leading star and blank: "* Pass" is read as "Pass".
    if (name == "ACTIONA") directive = v.rfind("* ", 0) == 0 ? FormTrim(v.substr(2)) : v;
    if (name == "URLTEMPLATE") templ = v;
    if (name == "FILEPATH") replacement = v;
    if (name == "IPADDRESS") address = v;
    if (name == "LIST") list = v;
  });
  if (!ok) return;
  int a = static_cast<int>(number(action));
  // Only the rule directives can be written from this page.
  const char* rule = nullptr;
  // The match ignores case and keeps the table's spelling, so "pass" is written as "Pass".
  for (const char* r : kRules)
    if (strcasecmp(directive.c_str(), r) == 0) rule = r;
  if (!rule && a != 4) {
    FormRefuse(st, kCheckRule);
    return;
  }
  // A Fail rule has no replacement. The single blank drops a posted one and also gets past the
  // check for an empty replacement below.
  if (rule && strncasecmp(rule, "FAIL", 4) == 0) replacement = " ";
  if (templ.empty() && a != 4) {
    FormFail(st, kMsgNoTemplate);
    return;
  }
  // Only a directive beginning with "PROX", which is Proxy among the rules, may go without a
  // replacement.
  if (replacement.empty() && a != 4 && strncasecmp(directive.c_str(), "PROX", 4) != 0) {
    FormFail(st, kMsgNoReplacement);
    return;
  }
  std::string line = std::string(rule ? rule : "") + "       " + templ + "  " + replacement;
  if (!address.empty()) line += "  " + address;
  editMixedRows(files, kRuleIds, a, number(list), line, true, st);
}

// ---- PROXPROX ----

namespace {

struct Upstream {
  const char* field;
  int directive;
  const char* name;
};
const Upstream kUpstreams[] = {{"HTTPPROXY", CFG_KW_HTTP_PROXY, "http_proxy"},
                               {"FTPPROXY", CFG_KW_FTP_PROXY, "ftp_proxy"},
                               {"GOPHERPROXY", CFG_KW_GOPHER_PROXY, "gopher_proxy"}};

}  // namespace

// The template's order is gopher, ftp, http, unlike that of kUpstreams; the post goes by field
// names, so the two need not match.
void FormPage_PROXPROX(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutPairWord(line, CFG_KW_GOPHER_PROXY, 2, 1, "", files); break;
      case 1: FormPutPairWord(line, CFG_KW_FTP_PROXY, 2, 1, "", files); break;
      case 2: FormPutPairWord(line, CFG_KW_HTTP_PROXY, 2, 1, "", files); break;
      case 3: FormPutDirectiveWord(line, CFG_KW_NO_PROXY, 2, 1, "", files); break;
      case 4: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, " "); break;
    }
  });
}

void FormPost_PROXPROX(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    // The walk goes on after a failed field, so this guard keeps the first error and stops further
    // edits. Edits made for earlier fields stay in the set.
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    for (const Upstream& u : kUpstreams) {
      if (name != u.field) continue;
      // A cleared field removes the directive's lines. The count of 2 is the same in the look-up,
      // the removal and the replacement, so all three work on the same lines.
      if (v.empty()) {
        CfgFreeLines(CfgDeleteLines(files, u.directive, CfgGetLinesByCount(files, u.directive, 2)));
        continue;
      }
      std::string text = std::string(u.name) + "     " + v;
      FormLines two(CfgGetLinesByCount(files, u.directive, 2));
      // If the only line already says the same, it is left alone and the file does not change.
      if (two.first && !two.first->next && CfgSameLine(two.first->text, text.c_str())) continue;
      CfgLine* l = CfgNewLines(1);
      // The length must be checked before the copy below, which has no limit of its own. That copy
      // writes no ending zero and so counts on the new record's text being zeroed.
      if (text.size() > CFG_BUILT_LINE_MAX) {
        CfgFreeLines(l);
        FormFail(st, 905);
        return;
      }
      memcpy(l->text, text.data(), text.size());
      l->text[text.size()] = '\n';
      // A result other than 0 means the line was not taken over, so it is freed here. After a
      // success it belongs to the set and must not be freed.
      if (CfgReplaceLinesByCount(files, u.directive, 2, l, 0) != 0) {
        CfgFreeLines(l);
        FormFail(st, 905);
      }
    }
    if (name == "NOPROXY") FormSetOrRemove(files, CFG_KW_NO_PROXY, "no_proxy     " + v, v, st);
  });
}

// ---- PROXSERV ----

void FormPage_PROXSERV(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutIfAnyWord(line, "proxy", "http:*", 0, 2, "CHECKED", files); break;
      case 1: FormPutIfAnyWord(line, "proxy", "ftp:*", 0, 2, "CHECKED", files); break;
      case 2: FormPutIfAnyWord(line, "proxy", "Gopher:*", 0, 2, "CHECKED", files); break;
      case 3: FormPutChecked(line, CFG_KW_SSLTUNNELING, 1, 0, files); break;
      case 4: FormPutDirectiveWord(line, CFG_KW_MAXCONTENTLENGTHBUFFER, 2, 0, "", files); break;
      case 5: FormPutIfLastWord(line, "maxcontentlengthbuffer", "K", 1, 3, "SELECTED", files); break;
      case 6: FormPutIfLastWord(line, "maxcontentlengthbuffer", "M", 0, 3, "SELECTED", files); break;
      case 7: FormPutDirectiveWord(line, CFG_KW_PROXYACCESSLOG, 2, 0, "", files); break;
      case 8: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

namespace {

// A proxied protocol: its scheme template added as a Proxy rule, or the
// rule of the field's own scheme removed when the box is clear ("off",
// the hidden field before it, counts as clear).
void proxyProtocol(CfgFile* files, const std::string& value, const char* scheme, FormStatus* st) {
  FormLines proxies(CfgGetLines(files, CFG_KW_PROXY));
  if (!value.empty() && strcasecmp(value.c_str(), "off") != 0) {
    // Without a Proxy rule the new line is placed by the first Pass row. The directive passed is
    // that of the neighbouring row, Pass, although the text is a Proxy line.
    if (!proxies.first) {
      FormLines passes(CfgGetLines(files, CFG_KW_PASS));
      FormEditRow(files, CFG_KW_PASS, passes.first, 1, 1, "Proxy    " + value, true, st);
      return;
    }
    // The template is already there, so saving the page again adds no second rule.
    if (CfgHasWord("proxy", value.c_str(), 2, files)) return;
    FormEditRow(files, CFG_KW_PROXY, proxies.last(), 2, 1, "Proxy   " + value, true, st);
    return;
  }
  if (!CfgHasWord("proxy", scheme, 2, files)) return;
  // The posted value is empty or "off" here, so the line to remove is built from the fixed scheme,
  // such as "Proxy ftp:*".
  CfgLine* equal = CfgNewLines(1);
  snprintf(equal->text, sizeof equal->text, "Proxy %s\n", scheme);
  CfgFreeLines(CfgDeleteLines(files, CFG_KW_PROXY, equal));
}

}  // namespace

void FormPost_PROXSERV(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string size, unit;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    if (name == "HTTPPROTOCOL") proxyProtocol(files, v, "http:*", st);
    if (name == "FTPPROTOCOL") proxyProtocol(files, v, "ftp:*", st);
    if (name == "GOPHERPROTOCOL") proxyProtocol(files, v, "gopher:*", st);
    if (name == "SSLTUNNELING" && !v.empty()) {
      FormGenericLine(files, f, st, "off");
      // Tunneling needs the CONNECT method, so turning it on also enables that method unless it is
      // enabled already. Turning it off leaves the method lines alone.
      if (strcasecmp(v.c_str(), "on") == 0 && !CfgHasWord("enable", "CONNECT", 2, files)) {
        FormLines disables(CfgGetLines(files, CFG_KW_DISABLE));
        CfgLine* connect = nullptr;
        for (CfgLine* l = disables.first; l && !connect; l = l->next) {
          char* w = CfgNthToken(l->text, 2);
          // The token is a copy that must be freed on each pass; connect keeps the line itself,
          // and the loop ends at the first match.
          if (strcasecmp(w, "CONNECT") == 0) connect = l;
          free(w);
        }
        if (connect) {
          // A "Disable CONNECT" line is changed in place to Enable (action 3). It is cut from its
          // chain for the call, as in editMixedRows, so that row 1 is this line and not the first
          // Disable.
          CfgLine* next = connect->next;
          connect->next = nullptr;
          FormEditRow(files, CFG_KW_DISABLE, connect, 3, 1, "Enable     CONNECT", true, st);
          connect->next = next;
        } else {
          // No line disables CONNECT, so the Enable line is added (action 2) by the last Disable
          // row.
          FormEditRow(files, CFG_KW_DISABLE, disables.last(), 2, 1, "Enable     CONNECT", true, st);
        }
      }
    }
    if (name == "MAXCONTENTLENGTHBUFFER") size = v;
    if (name == "BUFFERSIZEUNIT") unit = v;
    if (name == "PROXYACCESSLOG") FormGenericLine(files, f, st);
  });
  if (!ok || st->status != 1) return;
  // Size and unit are two fields of one directive and may come in either order, so the line is
  // written after the walk. "50" and "K" give "MaxContentLengthBuffer       50 K"; if one is
  // missing, the old line stays.
  if (!size.empty() && !unit.empty())
    FormSetDirective(files, CFG_KW_MAXCONTENTLENGTHBUFFER, {"MaxContentLengthBuffer       " + size + " " + unit}, st);
}

// ---- APIMAP and APIREQ ----

namespace {

// The kind sets which parts follow the step's name. The switch in FormPost_APIMAP and fieldsOf in
// FormPage_APIREQ must treat a kind alike, or the page would lack a field that the post requires.
enum StepKind { SIMPLE, AUTHENTICATION, TEMPLATE, TRANSLATION, DATA_FILTER, TRANSMOGRIFIER };

struct Step {
  const char* name;  // as written: the one-word directive the engine reads
  int directive;
  StepKind kind;
};
// In the order of the request page's numbers (1 to 18).
const Step kSteps[] = {
    {"ServerInit", CFG_KW_SERVERINIT, SIMPLE},
    {"PreExit", CFG_KW_PREEXIT, SIMPLE},
    {"Authentication", CFG_KW_AUTHENTICATION, AUTHENTICATION},
    {"NameTrans", CFG_KW_NAMETRANS, TRANSLATION},
    {"Authorization", CFG_KW_AUTHORIZATION, TEMPLATE},
    {"ObjectType", CFG_KW_OBJECTTYPE, TEMPLATE},
    {"Service", CFG_KW_SERVICE, TRANSLATION},
    {"Transmogrifier", CFG_KW_TRANSMOGRIFIER, TRANSMOGRIFIER},
    {"DataFilter", -1, DATA_FILTER},
    {"Log", CFG_KW_LOG, TEMPLATE},
    {"Error", CFG_KW_ERROR, TEMPLATE},
    {"PostExit", CFG_KW_POSTEXIT, SIMPLE},
    {"ServerTerm", CFG_KW_SERVERTERM, SIMPLE},
    {"Midnight", CFG_KW_MIDNIGHT, SIMPLE},
    {"PICSDBLookup", CFG_KW_PICSDBLOOKUP, SIMPLE},
    {"GCAdvisor", CFG_KW_GC_ADVISOR, SIMPLE},
    {"ProxyAdvisor", CFG_KW_PROXY_ADVISOR, SIMPLE},
    {"PostAuth", CFG_KW_POSTAUTH, SIMPLE},
};

// The step a posted name gives; "GC Advisor" and "Proxy Advisor" are the
// one-word steps.
const Step* stepOf(std::string name) {
  // All blanks are dropped and case is ignored, so "gc advisor" finds GCAdvisor. An unknown name
  // gives null, which the caller refuses.
  std::string joined;
  for (char c : name)
    if (c != ' ') joined += c;
  for (const Step& s : kSteps)
    if (strcasecmp(joined.c_str(), s.name) == 0) return &s;
  return nullptr;
}

// The step directives the rows come from, in file order (the library has
// no keyword for DataFilter, so its lines are no rows).
std::vector<int> stepIds() {
  std::vector<int> ids;
  // DataFilter's -1 is left out, and the 0 added last ends the list for editMixedRows. ServerInit
  // comes first, so it is the directive used when no step line exists yet.
  for (const Step& s : kSteps)
    if (s.directive > 0) ids.push_back(s.directive);
  ids.push_back(0);
  return ids;
}

const char* const kApiRowList =
    "ServerInit&PreExit&Authentication&NameTrans&Authorization&ObjectType&PostAuth&Service&Transmogrifier&"
    "DataFilter&Log&Error&ServerTerm&PostExit&Midnight&PICSDBLookup&GCAdvisor&ProxyAdvisor&";

}  // namespace

void FormPage_APIMAP(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutApiRows(line, kApiRowList, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_APIMAP(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string action, list, request, module, function, authType, templ, address, init, open, write, close, error;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    // A blank field counts as not posted, and ready is later worked out from the strings that are
    // still empty.
    if (v.empty()) return;
    if (name == "ACTION") action = v;
    if (name == "LIST") list = v;
    if (name == "APIREQUEST") request = v;
    if (name == "APIFILE") module = v;
    if (name == "FUNCTION") function = v;
    if (name == "AUTHTYPE") authType = v;
    if (name == "URLTEMPLATE") templ = v;
    if (name == "IPTEMPLATE") address = v;
    if (name == "INITSTRING") init = v;
    if (name == "OPENFUNCTION") open = v;
    if (name == "WRITEFUNCTION") write = v;
    if (name == "CLOSEFUNCTION") close = v;
    if (name == "ERRORFUNCTION") error = v;
  });
  if (!ok) return;
  int a = static_cast<int>(number(action));
  std::vector<int> ids = stepIds();
  // A removal needs only the row, so it is done before the step and its fields are checked.
  if (a == 4) {
    editMixedRows(files, ids.data(), 4, number(list), "", true, st);
    return;
  }
  if (request.empty()) {
    FormFail(st, kMsgRequired);
    return;
  }
  const Step* step = stepOf(request);
  if (!step) {
    FormRefuse(st, kCheckStep);
    return;
  }
  // The line is built along with the test, even from empty parts; it is dropped below if ready
  // stayed false.
  bool ready = false;
  std::string line = std::string(step->name) + "     ";
  switch (step->kind) {
    case SIMPLE:
      ready = !module.empty() && !function.empty();
      line += module + ":" + function;
      // The start string is optional and is kept for ServerInit only; other simple steps ignore a
      // posted one.
      if (step->directive == CFG_KW_SERVERINIT && !init.empty()) line += " " + init;
      break;
    case AUTHENTICATION:
      ready = !authType.empty() && !module.empty() && !function.empty();
      line += authType + "   " + module + ":" + function;
      break;
    case TEMPLATE:
    case TRANSLATION:
      ready = !templ.empty() && !module.empty() && !function.empty();
      line += templ + "   " + module + ":" + function;
      // The address is optional and belongs to NameTrans and Service only. With it the line is the
      // name, template, module:function and address.
      if (step->kind == TRANSLATION && !address.empty()) line += "   " + address;
      break;
    case DATA_FILTER:
      ready = !module.empty() && !open.empty() && !write.empty() && !close.empty();
      line += module + ":" + open + ":" + write + ":" + close;
      break;
    case TRANSMOGRIFIER:
      // Like a data filter with a fifth part: module "m" with functions o, w, c and e gives
      // "m:o:w:c:e". The order is fixed, and all five are required.
      ready = !module.empty() && !open.empty() && !write.empty() && !close.empty() && !error.empty();
      line += module + ":" + open + ":" + write + ":" + close + ":" + error;
      break;
  }
  if (!ready) {
    FormFail(st, kMsgRequired);
    return;
  }
  editMixedRows(files, ids.data(), a, number(list), line, true, st);
}

// The query is a step's number counted from 1: 3 is kSteps[2], Authentication. An empty query,
// text that is no number, or a number outside 1 to 18 prints the page without fields. The limit 18
// must follow the length of kSteps.
void FormPage_APIREQ(FormTemplate* t, const char* query, CfgFile* files) {
  (void)files;
  long n = query && *query ? strtol(query, nullptr, 10) : 0;
  const Step* step = n >= 1 && n <= 18 ? &kSteps[n - 1] : nullptr;
  // Each input's name with the message number of its label. The order here does not matter, as
  // fieldsOf sets the order on the page.
  static const struct {
    const char* name;
    int label;
  } entries[] = {{"AuthType", 47},     {"URLTemplate", 54},   {"APIFile", 48},       {"Function", 49},
                 {"OpenFunction", 50}, {"WriteFunction", 51}, {"CloseFunction", 52}, {"ErrorFunction", 53},
                 {"IPTemplate", 55},   {"InitString", 58}};
  auto fieldsOf = [](const Step& s) -> std::vector<const char*> {
    switch (s.kind) {
      case AUTHENTICATION: return {"AuthType", "APIFile", "Function"};
      case TEMPLATE: return {"URLTemplate", "APIFile", "Function"};
      case TRANSLATION: return {"URLTemplate", "APIFile", "Function", "IPTemplate"};
      case DATA_FILTER: return {"APIFile", "OpenFunction", "WriteFunction", "CloseFunction"};
      case TRANSMOGRIFIER: return {"APIFile", "OpenFunction", "WriteFunction", "CloseFunction", "ErrorFunction"};
      case SIMPLE:
        if (s.directive == CFG_KW_SERVERINIT) return {"APIFile", "Function", "InitString"};
        return {"APIFile", "Function"};
    }
    return {};
  };
  FormWalkTemplate(t, [&](int k, const char* line) {
    // The whole table goes into place 0: the same host line is printed once for each piece of
    // markup, with the piece as its value.
    if (k != 0 || !step) {
      FormPrintLine(line, "");
      return;
    }
    std::string name = FormEscapeHtml(step->name);
    FormPrintMarkup(line, FormSubstitute(msg(kMsgApiRequestField).c_str(), name.c_str()).c_str());
    FormPrintMarkup(line, FormSubstitute(msg(kMsgApiRequestTitle).c_str(), name.c_str()).c_str());
    FormPrintMarkup(line, "<table><tr>");
    std::vector<const char*> wanted = fieldsOf(*step);
    for (size_t i = 0; i < wanted.size(); ++i) {
      for (const auto& e : entries) {
        if (strcmp(e.name, wanted[i]) != 0) continue;
        FormPrintMarkup(line, msg(e.label).c_str());
        std::string cell;
        if (strcmp(e.name, "AuthType") == 0) {
          // The label of the Basic choice comes from a message, while the posted value stays
          // "Basic" or "*" whatever that text is.
          cell = FormSubstitute(
              "<td><select name=\"AuthType\" size=1><option selected value=\"Basic\">%s<option "
              "value=\"*\">*</select></td>",
              msg(kMsgBasic).c_str());
        } else if (strcmp(e.name, "InitString") == 0) {
          cell = "<td><input type=\"text\" name=\"InitString\" value=\"\" size= 20 maxlength=256></td>";
        } else {
          cell = std::string("<td><input type=\"text\" name=\"") + e.name + "\" value=\"\" size=20 maxlength=256></td>";
        }
        FormPrintMarkup(line, cell.c_str());
        // IPTemplate is the last field of its kind, and message 57 follows it in place of a row
        // break. Other fields start a new row only if one follows, so the four fields of NameTrans
        // give three breaks.
        if (strcmp(e.name, "IPTemplate") == 0)
          FormPrintMarkup(line, msg(57).c_str());
        else if (i + 1 < wanted.size())
          FormPrintMarkup(line, "</tr><tr>");
      }
    }
    FormPrintMarkup(line, "</tr></table>");
  });
}
