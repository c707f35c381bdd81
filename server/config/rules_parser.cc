// The mapping-rule group of the Main parser: the rule directives, Enable and
// Disable, HomeDir and UserDir.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/assoc.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/methods.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/connect_lists.h"
#include "server/config/main_parser.h"
#include "server/config/plugin_classes.h"
#include "server/config/postload.h"
#include "server/config/rule_db.h"
#include "server/runtime/config_paths.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

// One directive as the handlers below see it: the words are borrowed from the caller, words[0] is
// the directive name, and the arguments start at word(1). Handlers that build a string from
// word(1) or compare it rely on at least one argument being present.
struct Line {
  HTConfigReader* reader;
  HTConfigData* c;
  char** words;
  int count;
  LTHD* lthd;
  // An index at or past count gives null, so a handler can pass an optional word straight on as
  // "not given" without testing count first.
  const char* word(int i) const { return i < count ? words[i] : nullptr; }
};

HTMethodTab* methodsOf(const Line& l) { return l.c->libConfig ? l.c->libConfig->runtime.methods : nullptr; }

void found(int op) { HTTRACE(kTrace, "Found....... %s rule.\n", HTRuleOp_name(op)); }

// Looks for the option names inside the word, in any letter case, so a word that carries a value,
// such as "RedirectCode:302", or several joined options still counts.
bool isOptionWord(const char* word) {
  static const char* const kOptions[] = {"USESESSION",   "CACHECONCURRENTSERVING", "IGNORECLIENTSIDECACHECONTROL",
                                         "NOCACHING",    "NOCACHEONRANGE",         "NOJUNCTION",
                                         "APPLICATION:", "REDIRECTCODE:",          "JUNCTIONPREFIX:"};
  if (!word) return false;
  for (const char* o : kOptions) {
    if (HTStr_caseFind(word, o)) return true;
  }
  return false;
}

// The address follows the last text argument: with a replacement it is word 3 ("map template
// replacement address"), without one it is word 2 ("fail template address").
void plainRule(const Line& l, int op, bool withReplacement) {
  found(op);
  const char* replacement = withReplacement ? l.word(2) : nullptr;
  const char* address = l.word(withReplacement ? 3 : 2);
  HTAppendRule_wrap(op, l.word(1), replacement, address, nullptr, nullptr, nullptr, nullptr, l.c, l.lthd);
}

// HTAppendRule_wrap gets each text twice: cut before the '?' as the ordinary template and
// replacement, and whole through the protectionName and options arguments. "/a?x=*" is passed as
// "/a" and "/a?x=*"; a text without '?' is the same in both places.
void mapQuery(const Line& l) {
  found(HT_RULE_MAPQUERY);
  std::string tmpl = l.word(1);
  std::string repl = l.word(2) ? l.word(2) : "";
  std::string cutTmpl = tmpl.substr(0, tmpl.find('?'));
  std::string cutRepl = repl.substr(0, repl.find('?'));
  // A missing replacement is passed as null, not as the empty string that repl holds for it, so
  // the two cases stay distinct for the callee.
  HTAppendRule_wrap(HT_RULE_MAPQUERY, cutTmpl.c_str(), l.word(2) ? cutRepl.c_str() : nullptr, l.word(3), nullptr,
                    tmpl.c_str(), nullptr, l.word(2) ? repl.c_str() : nullptr, l.c, l.lthd);
}

void pass(const Line& l) {
  found(HT_RULE_PASS);
  const char* tmpl = l.word(1);
  const char* repl = l.word(2);
  const char* address = l.word(3);
  HTAppendRule_wrap(HT_RULE_PASS, tmpl, repl, address, nullptr, nullptr, nullptr, nullptr, l.c, l.lthd);
  // Two words mean a template with no replacement; such a rule counts as a proxy rule, while one
  // with a replacement leaves the flag as it was.
  if (l.count == 2) l.c->proxyRulesPresent = 1;
  if (strcmp(tmpl, "/*") == 0 && repl) {
    std::string root = repl;
    if (!root.empty() && root.back() == '*') root.pop_back();
    std::string key;
    if (address && *address) {
      key = address;
    } else {
      uint32_t own = HTConfig_localAddress();
      char text[INET_ADDRSTRLEN] = "0.0.0.0";
      if (own) inet_ntop(AF_INET, &own, text, sizeof text);
      key = text;
    }
    if (!l.c->documentRoots) l.c->documentRoots = HTAssoc_new();
    HTAssoc_replace(l.c->documentRoots, key.c_str(), root.c_str());
  }
  if (strcasecomp(tmpl, "/Docs/NavBar.*") == 0 && repl) {
    // Offset 6 is the dot after "NavBar", so a '0' goes in just before it: "/d/NavBar.*" becomes
    // "/d/NavBar0.*". The extra rule is appended after the original and keeps its address. This
    // search respects letter case, unlike the template test above.
    if (const char* at = strstr(repl, "NavBar.")) {
      std::string second(repl, at + 6);
      second += '0';
      second += at + 6;
      HTAppendRule_wrap(HT_RULE_PASS, "/Docs/NavBar0.*", second.c_str(), address, nullptr, nullptr, nullptr, nullptr,
                        l.c, l.lthd);
    }
  }
}

// Redirect, Proxy and ProxyDNX: template target [address] [options].
void proxyLike(const Line& l, int op) {
  found(op);
  const char* address = l.word(3);
  const char* options = nullptr;
  // The address may be left out, in which case the options move up to word 3. Without this test an
  // option word there would be taken for a server address.
  if (isOptionWord(address)) {
    options = address;
    address = nullptr;
  } else if (isOptionWord(l.word(4))) {
    options = l.word(4);
  }
  HTAppendRule_wrap(op, l.word(1), l.word(2), address, nullptr, nullptr, nullptr, options, l.c, l.lthd);
  l.c->proxyRulesPresent = 1;
  // A template that starts with '/' matches plain paths rather than full URLs, so the client does
  // not see that its request is being proxied.
  if (l.word(1)[0] == '/') {
    l.c->hiddenProxyRules = 1;
    HTTRACE(kTrace, "This........ is a hidden-proxy rule.\n");
  }
}

// The option words of Enable: 1 withbody, 2 responsebuffering; -1 when the
// word holds none of them.
int methodFlags(const char* word) {
  if (!word) return -1;
  bool withBody = HTStr_caseFind(word, "withbody") != nullptr;
  bool withoutBody = HTStr_caseFind(word, "withoutbody") != nullptr;
  bool buffering = HTStr_caseFind(word, "responsebuffering") != nullptr;
  bool noBuffering = HTStr_caseFind(word, "noresponsebuffering") != nullptr;
  // Returning -1 tells the caller that the word is no option and may name a plugin; 0 is a real
  // answer, given for example by "withoutbody".
  if (!withBody && !withoutBody && !buffering && !noBuffering) return -1;
  int flags = withBody ? 1 : 0;
  // "noresponsebuffering" contains "responsebuffering", so buffering is true for both and the
  // negative form has to be tested as well. "withbody,noresponsebuffering" gives 1,
  // "withbody,responsebuffering" gives 3.
  if (buffering && !noBuffering) flags |= 2;
  return flags;
}

void setEnabledBit(HTConfigData* c, int m, bool on) {
  // The mask has one bit per method number, 1 to 31. Other numbers are left out because shifting a
  // 32-bit value by 32 or more is undefined.
  if (m <= 0 || m >= 32) return;
  if (on)
    c->enabledMethods |= 1u << m;
  else
    c->enabledMethods &= ~(1u << m);
}

// A method already in the table is switched on, and its remaining words are read as CONNECT limits
// or option flags, then a plugin. An unknown name is defined as a new method. `next` is the index
// of the first word not yet used.
void enable(const Line& l) {
  HTMethodTab* table = methodsOf(l);
  const char* name = l.word(1);
  int m = HTMethodTab_numberIn(table, name);
  if (m) {
    HTMethodTab_enable(m, table);
    setEnabledBit(l.c, m, true);
    int next = 2;
    if (m == HT_METHOD_CONNECT && l.count > 3) {
      // Reads key and value pairs. "enable connect outgoingports 443" has count 4, so next goes
      // from 2 to 4 and nothing is left; one more word would make count 5 and be taken as the
      // plugin.
      while (next + 1 < l.count) {
        const char* key = l.word(next);
        char* value = l.words[next + 1];
        if (strcasecomp(key, "outgoingports") == 0) {
          HTPortRange_parse(&l.c->connectPorts, value);
        } else if (strcasecomp(key, "incomingips") == 0) {
          HTIpMask_parse(&l.c->connectClients, value);
        } else if (strcasecomp(key, "outgoingips") == 0) {
          HTIpMask_parse(&l.c->connectTargets, value);
        } else {
          // An unknown key ends the pairs and stays unread, so it can still be the plugin word
          // below.
          break;
        }
        next += 2;
      }
    } else if (l.count >= 3) {
      // When the word is no option, next stays 2 and the same word is tried as the plugin.
      int flags = methodFlags(l.word(2));
      if (flags >= 0) {
        HTMethodTab_setFlags(m, table, static_cast<unsigned>(flags));
        next = 3;
      }
    }
    // The plugin must be the single word left over; with none or several left, no plugin is
    // defined.
    if (l.count == next + 1) {
      ApiEnable_define(m, l.word(next), l.c, l.lthd);
      // Here method m has bit m - 1, so methods 1 to 8 fill bits 0 to 7, whereas enabledMethods
      // uses bit m itself.
      if (m >= 1 && m <= 8) l.c->methodPlugins |= 1u << (m - 1);
    }
    HTTRACE(kTrace, "Enabled..... method %s.\n", name);
    return;
  }
  // A new method takes exactly one word after its name, either option flags or a plugin.
  if (l.count != 3) {
    HTConfigReader_error(l.reader, l.lthd, HTMsg(HT_MSG_BAD_ENABLE_METHOD), name);
    return;
  }
  int flags = methodFlags(l.word(2));
  int defined = HTMethodTab_defineIn(table, name, flags >= 0 ? static_cast<unsigned>(flags) : 0u);
  if (!defined) {
    HTConfigReader_error(l.reader, l.lthd, HTMsg(HT_MSG_BAD_ENABLE_METHOD), name);
    return;
  }
  setEnabledBit(l.c, defined, true);
  // The word held no option, so the method was defined with flags 0 and the word is its plugin.
  if (flags < 0) ApiEnable_define(defined, l.word(2), l.c, l.lthd);
}

void disable(const Line& l) {
  HTMethodTab* table = methodsOf(l);
  int m = HTMethodTab_numberIn(table, l.word(1));
  if (!m) {
    HTConfigReader_error(l.reader, l.lthd, HTMsg(HT_MSG_BAD_DISABLE_METHOD), l.word(1));
    return;
  }
  // The method table and the configuration's mask are changed together, as in enable, to keep them
  // in agreement.
  HTMethodTab_disable(m, table);
  setEnabledBit(l.c, m, false);
}

// Frees the old text before copying, so value must not depend on it; the std::string holds its own
// copy.
void setText(char*& field, const std::string& value) {
  free(field);
  field = HTConfig_strdup(value.c_str());
}

void homeDir(const Line& l) {
  const char* dir = l.word(1);
  if (!dir || !*dir) {
    HTConfigReader_error(l.reader, l.lthd, "%s", HTMsg(HT_MSG_HOME_DIRS_MISSING));
    return;
  }
  // HomeDir stores the path list worked out by HTConfigPath_homeDirs, whereas UserDir stores its
  // word as written, in a different field.
  setText(l.c->userDir, HTConfigPath_homeDirs(dir));
}

void userDir(const Line& l) { setText(l.c->userDirText, l.word(1)); }

}  // namespace

// Returns 1 when the directive belongs to this group, even if its handler reported an error, and 0
// to leave it to another parser. Names are compared exactly, so words[0] must already be in lower
// case.
int HTRules_configParser(HT_PARSER_ARGS) {
  (void)rest, (void)file;
  Line l{reader, configuration, words, count, lthd};
  const char* w = words[0];
  if (strcmp(w, "map") == 0)
    plainRule(l, HT_RULE_MAP, true);
  else if (strcmp(w, "mapquery") == 0)
    mapQuery(l);
  else if (strcmp(w, "pass") == 0)
    pass(l);
  else if (strcmp(w, "fail") == 0)
    plainRule(l, HT_RULE_FAIL, false);
  else if (strcmp(w, "exec") == 0)
    plainRule(l, HT_RULE_EXEC, true);
  else if (strcmp(w, "redirect") == 0)
    proxyLike(l, HT_RULE_REDIRECT);
  else if (strcmp(w, "proxy") == 0)
    proxyLike(l, HT_RULE_PROXY);
  else if (strcmp(w, "proxydnx") == 0)
    proxyLike(l, HT_RULE_PROXYDNX);
  else if (strcmp(w, "useproxy") == 0) {
    plainRule(l, HT_RULE_USEPROXY, true);
    configuration->proxyRulesPresent = 1;
  } else if (strcmp(w, "significanturlterminator") == 0) {
    found(HT_RULE_URLTERM);
    // The terminator takes the template's place in the cache rule list; there is no replacement.
    CacheAppendRule(HT_RULE_URLTERM, l.word(1), nullptr, l.word(2), configuration, lthd);
  } else if (strcmp(w, "reversepass") == 0) {
    found(HT_RULE_REVERSEPASS);
    HTAppendRevRule(HT_RULE_REVERSEPASS, l.word(1), l.word(2), l.word(3), nullptr, configuration, lthd);
  } else if (strcmp(w, "invalidaterewrite") == 0) {
    found(HT_RULE_INVREWRITE);
    HTAppendInvRule(HT_RULE_INVREWRITE, l.word(1), l.word(2), l.word(3), nullptr, configuration, lthd);
  } else if (strcmp(w, "enable") == 0)
    enable(l);
  else if (strcmp(w, "disable") == 0)
    disable(l);
  else if (strcmp(w, "homedir") == 0)
    homeDir(l);
  else if (strcmp(w, "userdir") == 0)
    userDir(l);
  else
    return 0;
  return 1;
}
