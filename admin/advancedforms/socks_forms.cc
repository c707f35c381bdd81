// The DIRECT and SOCKS forms: list and edit the rules of the SOCKS rule
// file. DIRECT edits the "direct" lines (listed) and the "deny" lines (by
// row number), SOCKS the "sockd" lines. Every value is checked against the
// grammar the engine reads the file by, so that a saved rule is one the
// engine takes.
#include "admin/advancedforms/socks_forms.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "admin/advancedforms/adv_forms.h"
#include "admin/common/cfgfile.h"
#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"
#include "admin/common/forms.h"
#include "server/runtime/config_paths.h"

namespace {

// Catalog 1, set 2.
enum : int {
  kMsgWriteFailed = 10,
  kMsgLineTooLong = 905,
  kMsgNoSocksFile = 110,
};
// Catalog 1, set 1: the values the engine would not take.
enum : int {
  kCheckHost = 72,
  kCheckDenyHost = 940,
  kCheckMask = 941,
  kCheckOperator = 942,
  kCheckPort = 943,
  kCheckPortTest = 944,
  kCheckServers = 945,
};

// One group of posted fields: the rule it edits and its field names.
struct Group {
  const char* keyword;
  int directive;
  const char* action;
  const char* address;
  const char* mask;
  const char* op;
  const char* port;
  const char* row;
  const char* servers;  // null: the group has no server list
  int addressCheck;     // the check of an address the field table lets through
};

const Group kDirect = {"direct", CFG_KW_DIRECT, "ACTIONA", "DSTADDRA", "DSTMASKA",
                       "DSTOPA", "DSTPORTA",    "LISTA",   nullptr,    kCheckHost};
const Group kDeny = {"deny",   CFG_KW_DENY, "ACTIONC", "DSTADDRC", "DSTMASKC",
                     "DSTOPC", "DSTPORTC",  "LISTC",   nullptr,    kCheckDenyHost};
const Group kSockd = {"sockd",  CFG_KW_SOCKD, "ACTIONB", "DSTADDRB",   "DSTMASKB",
                      "DSTOPB", "DSTPORTB",   "LISTB",   "SERVERLIST", kCheckHost};

// The posted values of one group.
struct Rule {
  long action = 0, row = 0;
  std::string address, mask, op, port, servers;
};

long decimal(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  return end && *end == '\0' ? n : 0;
}

bool dottedMask(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool portTest(const std::string& op) {
  for (const char* known : {"eq", "neq", "lt", "gt", "le", "ge", "all"})
    if (strcasecmp(op.c_str(), known) == 0) return true;
  return false;
}

bool portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return atol(text.c_str()) <= 65535;
}

// The set-1 check a group's values fail, 0 when the engine takes them.
int refusal(const Group& g, const Rule& r) {
  if (!r.address.empty() && !FormCheckHostTemplate(r.address.c_str(), 0)) return g.addressCheck;
  if (!r.mask.empty() && !dottedMask(r.mask)) return kCheckMask;
  if (!r.op.empty() && !portTest(r.op)) return kCheckOperator;
  if (!r.port.empty() && !portNumber(r.port)) return kCheckPort;
  const bool all = strcasecmp(r.op.c_str(), "all") == 0;
  if (!all && r.op.empty() != r.port.empty()) return kCheckPortTest;
  if (r.servers.find_first_of(" \t") != std::string::npos || r.servers.find('#') == 0) return kCheckServers;
  return 0;
}

// The line of a rule, without its line end.
std::string lineOf(const Group& g, const Rule& r) {
  const bool all = strcasecmp(r.op.c_str(), "all") == 0;
  const bool port = !all && !r.op.empty() && !r.port.empty();
  std::string text;
  if (g.directive == CFG_KW_SOCKD) {
    text = "sockd     ";
    if (!r.servers.empty()) text += "@=" + r.servers + "   ";
  } else {
    text = std::string(g.keyword) + "       ";
  }
  text += r.address + "   " + r.mask;
  if (port) text += "   " + r.op + " " + r.port;
  return text;
}

// The new or changed lines of the file end in CR LF.
void crlfCopy(CfgLine* target, const std::string& text) {
  snprintf(target->text, sizeof target->text, "%s\n", text.c_str());
  target->crlf = 1;
}

// Applies one group to the file's lines; false when a line cannot be built.
bool applyGroup(CfgFile* socks, const Group& g, Rule r, bool direct, FormStatus* st) {
  if (!((!r.address.empty() && !r.mask.empty()) || r.action == 4)) return true;
  if (strcasecmp(r.op.c_str(), "all") == 0) r.op.clear(), r.port.clear();
  const std::string text = lineOf(g, r);
  if (text.size() > CFG_BUILT_LINE_MAX) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  CfgLine* copies = CfgGetLines(socks, g.directive);
  long row = r.row;
  if (direct && !copies) {
    // No line of the group yet: a new rule goes before the first "sockd"
    // line (or at the end of the file), whatever row was posted.
    if (r.action < 1 || r.action > 3) return true;
    copies = CfgGetLines(socks, CFG_KW_SOCKD);
    r.action = 1;
    row = 1;
  }
  FormLines held(copies);
  long count = 0;
  for (CfgLine* l = copies; l; l = l->next) ++count;
  // The row-th copy (row 0 or 1: the first); a new line for a row past
  // the last goes beside the last.
  CfgLine* target = copies;
  for (long n = 2; target && target->next && n <= row; ++n) target = target->next;
  switch (r.action) {
    case 1:
    case 2: {
      CfgLine* made =
          CfgInsertLine(target ? target->text : nullptr, socks, (text + "\n").c_str(), static_cast<int>(r.action));
      if (!made) {
        FormFail(st, kMsgLineTooLong);
        return false;
      }
      made->crlf = 1;
      return true;
    }
    case 3:
      if (!target || row > count) return true;
      crlfCopy(target, text);
      if (CfgReplaceLines(socks, g.directive, copies, 0) != 0) {
        FormFail(st, kMsgLineTooLong);
        return false;
      }
      held.first = nullptr;  // the set took the copies
      return true;
    case 4: {
      if (row <= 0 || row > count || !target) return true;
      // Unlink the target from the copies.
      CfgLine* rest = copies;
      if (target == copies) {
        rest = copies->next;
      } else {
        CfgLine* before = copies;
        while (before->next != target) before = before->next;
        before->next = target->next;
      }
      if (target->next) target->next->previous = target == copies ? nullptr : target->previous;
      target->next = target->previous = nullptr;
      held.first = nullptr;
      // The remaining copies are the group's lines now; without any, the
      // lines equal to the target go.
      if (!rest)
        CfgDeleteLines(socks, g.directive, target);
      else if (CfgReplaceLines(socks, g.directive, rest, 0) != 0)
        CfgFreeLines(rest);  // kept by the caller when refused
      CfgFreeLines(target);
      return true;
    }
    default: return true;
  }
}

// Collects the posted values of the groups.
bool walk(FormPostField* fields, FormStatus* st, const std::vector<const Group*>& groups, std::vector<Rule>* rules) {
  rules->assign(groups.size(), Rule{});
  return FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    for (size_t i = 0; i < groups.size(); ++i) {
      const Group& g = *groups[i];
      Rule& r = (*rules)[i];
      if (name == g.action) r.action = decimal(v);
      if (name == g.row) r.row = decimal(v);
      if (name == g.address) r.address = v;
      if (name == g.mask) r.mask = v;
      if (name == g.op) r.op = v;
      if (name == g.port) r.port = v;
      if (g.servers && name == g.servers) r.servers = v;
    }
  });
}

bool locate(const char* ruleFile, FormStatus* st, std::string* path) {
  bool readable = false;
  *path = AdvSocksFilePath(ruleFile, &readable);
  if (readable) return true;
  FormSetMessage(st, kMsgNoSocksFile, path->c_str());
  st->status = 0;
  st->code = "3";
  return false;
}

void process(FormPostField* fields, FormStatus* st, const char* ruleFile, const std::vector<const Group*>& groups) {
  FormProcessorBegin(st);
  std::string path;
  if (!locate(ruleFile, st, &path)) return;
  std::vector<Rule> rules;
  if (!walk(fields, st, groups, &rules)) return;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (int check = refusal(*groups[i], rules[i])) {
      FormRefuse(st, check);
      return;
    }
  }
  CfgFile* socks = CfgReadFiles(path.c_str());
  if (!socks) {
    FormSetMessage(st, kMsgNoSocksFile, path.c_str());
    st->status = 0;
    st->code = "3";
    return;
  }
  const bool direct = groups.front() == &kDirect;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!applyGroup(socks, *groups[i], rules[i], direct && groups[i] == &kDirect, st)) break;
  }
  if (st->status == 1 && CfgWriteFiles(socks) == -1) {
    FormSetMessage(st, kMsgWriteFailed);
    st->status = 0;
    st->code = "3";
  }
  CfgFreeFiles(socks, 0);
}

void page(FormTemplate* t, FormStatus* st, const char* ruleFile, bool direct) {
  std::string path;
  locate(ruleFile, st, &path);
  const bool show = st->code == "0" || st->code == "1";
  CfgFile* socks = show ? CfgReadFiles(path.c_str()) : nullptr;
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPrintLine(line, path.c_str()); break;
      case 1:
        if (!socks)
          FormPrintLine(line, "");
        else
          rows = direct ? FormPutRuleRows(line, "direct 0", 3, 1, socks) : FormPutSocksRows(line, socks);
        break;
      case 2: FormPutNumberOptions(line, 1, rows, 1); break;
      case 3: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
  if (socks) CfgFreeFiles(socks, 0);
}

}  // namespace

std::string AdvSocksFilePath(const char* ruleFile, bool* readable) {
  std::string configured, serverRoot;
  if (CfgFile* set = CfgReadFiles(ruleFile)) {
    if (char* name = CfgLastValue("SocksConfigFile", set, nullptr)) {
      configured = name;
      free(name);
    }
    const char* naming = nullptr;
    if (char* root = CfgLastValue("ServerRoot", set, &naming)) {
      serverRoot = HTConfigPath_serverRoot(root, naming, nullptr);
      free(root);
    }
    CfgFreeFiles(set, 0);
  }
  std::string etc = HTConfigPath_etcDirectory();
  std::string path = HTConfigPath_socksFile(configured.c_str(), serverRoot.c_str(), ruleFile, etc.c_str());
  if (readable) {
    FILE* f = fopen(path.c_str(), "r");
    *readable = f != nullptr;
    if (f) fclose(f);
  }
  return path;
}

void FormPost_DIRECT(FormPostField* fields, FormStatus* st, const char* ruleFile) {
  process(fields, st, ruleFile, {&kDirect, &kDeny});
}

void FormPost_SOCKS(FormPostField* fields, FormStatus* st, const char* ruleFile) {
  process(fields, st, ruleFile, {&kSockd});
}

void FormPage_DIRECT(FormTemplate* t, FormStatus* st, const char* ruleFile) { page(t, st, ruleFile, true); }

void FormPage_SOCKS(FormTemplate* t, FormStatus* st, const char* ruleFile) { page(t, st, ruleFile, false); }
