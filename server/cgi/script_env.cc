// The CGI environment of a request and the argument list of its script.
#include "server/cgi/script_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/cgi/script_state.h"
#include "server/cgi/ssi_context.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_headers.h"
#include "server/utils/credentials.h"
#include "server/utils/gui.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

extern char** environ;

const char* const CgiReservedEnvNames[35] = {
    "SERVER_SOFTWARE",
    "SERVER_NAME",
    "GATEWAY_INTERFACE",
    "SERVER_PROTOCOL",
    "SERVER_PORT",
    "REQUEST_METHOD",
    "HTTP_ACCEPT",
    "PATH_INFO",
    "PATH_TRANSLATED",
    "SCRIPT_NAME",
    "QUERY_STRING",
    "REMOTE_HOST",
    "REMOTE_ADDR",
    "AUTH_TYPE",
    "REMOTE_USER",
    "REMOTE_IDENT",
    "CONTENT_TYPE",
    "CONTENT_LENGTH",
    "REFERER_URL",
    "SERVER_ROOT",
    "RULE_FILE",
    "SERVER_ADDR",
    "NETCP",
    "FSCP",
    "DOCUMENT_ROOT",
    "DOCUMENT_NAME",
    "DOCUMENT_URI",
    "HWND_FRAME",
    "TELNET.PASSWORD.ID",
    "QUERY_STRING_UNESCAPED",
    "SSI_ROOT",
    "SSI_DIR",
    "SSI_FILE",
    "SSI_PARENT",
    "SSI_INCLUDE",
};

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SCRIPT;
// Variables a request may add behind the server-wide part.
constexpr int kMaxAdded = 100;
// The server-wide part: SERVER_ROOT, SERVER_SOFTWARE, SERVER_NAME, SERVER_PORT.
constexpr int kServerWide = 4;
// The run directory of the server program's window endpoint: a form program
// needs it beside HWND_FRAME to reach that endpoint.
constexpr const char* kRunDirName = "QELPROXY_RUNDIR";
// The variables whose values the trace never shows: credentials and cookies.
constexpr const char* kHiddenInTrace[] = {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_COOKIE"};

// The prepared inherited environment: name=value texts in order, and the
// engine's run directory when the inherited part does not carry it.
struct Inherited {
  std::vector<std::string> entries;
  std::string runDir;  // the value of QELPROXY_RUNDIR to add beside HWND_FRAME, "" none
};

struct Prepared {
  std::mutex lock;
  std::shared_ptr<const Inherited> table = std::make_shared<Inherited>();
  bool done = false;  // prepared at the first configuration load; later loads keep it
};

Prepared& prepared() {
  static Prepared* p = new Prepared;  // read by every request thread until exit
  return *p;
}

std::shared_ptr<const Inherited> inherited() {
  Prepared& p = prepared();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.table;
}

HTScriptEnvState* envOf(LTHD* lthd) {
  HTScriptState* s = HTScript_state(lthd);
  return s ? &s->env : nullptr;
}

// The variable's text as the trace shows it: the value of a credential or
// cookie variable (also as a REDIRECT_ copy) is hidden.
std::string traced(const char* text) {
  std::string_view t(text);
  size_t eq = t.find('=');
  std::string_view name = t.substr(0, eq);
  while (name.substr(0, 9) == "REDIRECT_") name.remove_prefix(9);
  for (const char* hidden : kHiddenInTrace) {
    if (name == hidden && eq != std::string_view::npos) return std::string(t.substr(0, eq + 1)) + "(hidden)";
  }
  return std::string(t);
}

void traceLimit() {
  HTTRACE(kTrace, "INTERNAL.... %s\nExplanation. %s %d\n", "HTScriptEnv: Too many CGI env vars!\n",
          "Adjust CGI_ENV_VAR_CNT macro, currently", kMaxAdded);
}

// Stores a request-pool text at the cursor.
void store(HTScriptEnvState* env, char* text) {
  if (env->cursor >= env->limit) return;
  HTTRACE(kTrace, "Environ..... %s\n", traced(text).c_str());
  *env->cursor++ = text;
  *env->cursor = nullptr;
}

// Appends the texts of a list ("NAME=value" each) while the limit allows.
void appendList(HTScriptEnvState* env, HTList* list, LTHD* lthd) {
  for (HTList* cur = list; cur;) {
    auto* text = static_cast<const char*>(HTList_nextObject(&cur));
    if (!text) break;
    if (++env->count > kMaxAdded) {
      traceLimit();
      return;
    }
    store(env, HTPool_strdup(text, lthd));
  }
}

// Whether a name=value text is the variable of that name.
bool isVariable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The value of a name in an environment table, NULL when it is not there.
const char* valueIn(char* const* table, std::string_view name) {
  for (char* const* e = table; e && *e; ++e) {
    if (isVariable(*e, name)) return *e + name.size() + 1;
  }
  return nullptr;
}

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

const char* orEmpty(const char* text) { return text ? text : ""; }

std::string decimal(long long value) { return std::to_string(value); }

// The server's own port for the connection.
int serverPort(LTHD* lthd) {
  if (lthd->session && lthd->session->conn.port > 0) return lthd->session->conn.port;
  return HTMyStaticConfig.port;
}

// The directory the "/*" Pass rule gives for the connection's local address.
const char* documentRoot(LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  if (!c || !c->documentRoots) return "";
  const char* root = HTAssoc_lookup(c->documentRoots, HTAddr_localText(lthd));
  if (!root) root = HTAssoc_lookup(c->documentRoots, "0.0.0.0");
  return orEmpty(root);
}

// SCRIPT_NAME: the request path less its PATH_INFO.
std::string scriptName(LTHD* lthd) {
  const char* pathInfo = lthd->HTScriptPathInfo;
  const char* path = orEmpty(lthd->HTReqArgPath);
  if (!pathInfo || !*pathInfo) return path;
  if (lthd->HTReqParamPath && lthd->HTReqParams) return lthd->HTReqParamPath;
  size_t cut = strlen(pathInfo), length = strlen(path);
  return cut >= length ? std::string() : std::string(path, length - cut);
}

// The user this server checked the credentials of, NULL when none.
const HTAuthCredentials* checkedUser(HTRqstObj* request, LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  const HTAuthCredentials* c = sthd ? sthd->rq.credentials : nullptr;
  if (!c || c->unverified || !c->user || !*c->user) return nullptr;
  if (request->authScheme == HT_AUTH_ANONYMOUS) return nullptr;
  return c;
}

// A piece of the query: "+" made a blank, then %-decoded (request pool).
char* piece(std::string_view text, LTHD* lthd) {
  char* p = HTPool_strndup(text.data(), text.size(), lthd);
  HTPlusToSpace(p);
  return HTUnEscape(p);
}

}  // namespace

void HTPutScriptEnv(const char* name, const char* value, LTHD* lthd) {
  HTScriptEnvState* env = envOf(lthd);
  if (!env || !env->array) return;
  if (++env->count > kMaxAdded) {
    HTTRACE(kTrace, "INTERNAL.... HTPutScriptEnv: Too many CGI env vars!\n");
    HTTRACE(kTrace, "Explanation. Adjust CGI_ENV_VAR_CNT macro, currently %d", kMaxAdded);
    return;
  }
  if (!name) {
    HTTRACE(kTrace, "INTERNAL.... HTPutScriptEnv: Error: name is NULL!\n");
    return;
  }
  store(env, HTPool_concat(lthd, name, "=", orEmpty(value), nullptr));
}

void HTInitScriptEnv(LTHD* lthd) {
  HTScriptEnvState* env = envOf(lthd);
  if (!env) return;
  if (env->array) {
    // A rebuild: the request part starts again behind the server-wide part.
    for (char** e = env->base; e <= env->limit; ++e) *e = nullptr;
    env->cursor = env->base;
    env->count = 0;
    return;
  }
  std::shared_ptr<const Inherited> from = inherited();
  size_t slots = from->entries.size() + kServerWide + kMaxAdded + 1;
  env->array = static_cast<char**>(HTPool_calloc(slots, sizeof(char*), lthd));
  if (!env->array) HTMemory_outOfMemory("QTRWENV", "server/cgi/HTSEnv", __LINE__, slots * sizeof(char*));
  env->limit = env->array + slots - 1;
  env->cursor = env->array;
  for (const std::string& entry : from->entries) *env->cursor++ = HTPool_strdup(entry.c_str(), lthd);
  env->count = 0;
  // The server-wide part; the request part counts from behind it.
  if (HTMyStaticConfig.serverRoot && *HTMyStaticConfig.serverRoot) {
    HTPutScriptEnv("SERVER_ROOT", HTMyStaticConfig.serverRoot, lthd);
  }
  std::string software = std::string(HTServerName_extract()) + "/" + HTServerVersion_get();
  HTPutScriptEnv("SERVER_SOFTWARE", software.c_str(), lthd);
  HTPutScriptEnv("SERVER_NAME", orEmpty(HTMyStaticConfig.hostname), lthd);
  HTPutScriptEnv("SERVER_PORT", decimal(serverPort(lthd)).c_str(), lthd);
  env->base = env->cursor;
  env->count = 0;
}

char** HTScriptEnv(HTRqstObj* request, int withScriptVariables, LTHD* lthd) {
  HTScriptEnvState* env = envOf(lthd);
  if (!env) return nullptr;
  // 1.
  HTInitScriptEnv(lthd);
  if (!request) return env->array;
  // 2. The server program's window, and beside it the run directory of its
  // endpoint when the inherited part does not carry it.
  HTPutScriptEnv("HWND_FRAME", decimal(static_cast<unsigned long>(HTGui_window())).c_str(), lthd);
  std::shared_ptr<const Inherited> from = inherited();
  if (!from->runDir.empty()) HTPutScriptEnv(kRunDirName, from->runDir.c_str(), lthd);
  // 3-5.
  HTPutScriptEnv("RULE_FILE", HTConfig_getServerRuleFile(), lthd);
  HTPutScriptEnv("SERVER_PROTOCOL", lthd->HTClientProtocol, lthd);
  HTPutScriptEnv("REQUEST_METHOD", request->method ? HTMethodTab_name(request->method) : "", lthd);
  // 6.
  if (withScriptVariables) {
    HTPutScriptEnv("GATEWAY_INTERFACE", env->scheme == 1 ? "CGI/1.1" : "CERN-PreParsed", lthd);
    HTPutScriptEnv("PATH_INFO", lthd->HTScriptPathInfo, lthd);
    HTPutScriptEnv("PATH_TRANSLATED", lthd->HTScriptPathTrans, lthd);
    HTPutScriptEnv("QUERY_STRING", lthd->HTReqQuery, lthd);
    HTPutScriptEnv("SERVER_ADDR", HTAddr_localText(lthd), lthd);
    HTPutScriptEnv("SCRIPT_NAME", scriptName(lthd).c_str(), lthd);
  }
  // 7-8.
  if (lthd->session && lthd->session->clientHost) HTPutScriptEnv("REMOTE_HOST", lthd->session->clientHost, lthd);
  HTPutScriptEnv("REMOTE_ADDR", HTAddr_clientText(lthd), lthd);
  // 9. Only credentials this server checked name a user.
  if (const HTAuthCredentials* user = checkedUser(request, lthd)) {
    HTPutScriptEnv("AUTH_TYPE", HTAuthScheme_name(request->authScheme), lthd);
    HTPutScriptEnv("REMOTE_USER", user->user, lthd);
  } else {
    HTPutScriptEnv("AUTH_TYPE", "", lthd);
    HTPutScriptEnv("REMOTE_USER", "", lthd);
  }
  // 10.
  if (lthd->HTRemoteIdent && strcmp(lthd->HTRemoteIdent, "unknown") != 0) {
    HTPutScriptEnv("REMOTE_IDENT", lthd->HTRemoteIdent, lthd);
  }
  // 11-12.
  if (request->contentType) {
    const char* type = orEmpty(HTToken_text(request->contentType));
    if (request->contentTypeParams && *request->contentTypeParams) {
      HTPutScriptEnv("CONTENT_TYPE", HTPool_concat(lthd, type, "; ", request->contentTypeParams, nullptr), lthd);
    } else {
      HTPutScriptEnv("CONTENT_TYPE", type, lthd);
    }
  }
  if (request->contentLength > 0 || request->contentType) {
    HTPutScriptEnv("CONTENT_LENGTH", decimal(request->contentLength > 0 ? request->contentLength : 0).c_str(), lthd);
  } else if (request->method == HT_METHOD_POST) {
    HTPutScriptEnv("CONTENT_LENGTH", "0", lthd);
  }
  // 13-16.
  HTPutScriptEnv("REFERER_URL", lthd->HTReferer, lthd);
  HTPutScriptEnv("DOCUMENT_ROOT", documentRoot(lthd), lthd);
  HTPutScriptEnv("DOCUMENT_URI", lthd->HTReqArg, lthd);
  HTPutScriptEnv("DOCUMENT_NAME", lthd->HTReqTranslated ? lthd->HTReqTranslated : lthd->HTScriptName, lthd);
  // 17. The variables of the include page the request is inside.
  if (HTBTree* vars = HTSSI_pageVars(lthd)) {
    for (const char* name : {"SSI_ROOT", "SSI_FILE", "SSI_DIR", "SSI_PARENT", "SSI_INCLUDE"}) {
      HTPutScriptEnv(name, HTSSI_getVar(vars, name), lthd);
    }
  }
  // 18. Pre-parsed scripts get no HTTP_ and no extra variables.
  if (env->scheme == 0) return env->array;
  // 19-20.
  if (!env->headers) env->headers = HTHbuf_cgiEnv(lthd);
  appendList(env, env->headers, lthd);
  appendList(env, env->extra, lthd);
  return env->array;
}

char** HTScriptEnv_forSSI(HTRqstObj* request, LTHD* lthd) {
  if (HTScriptEnvState* env = envOf(lthd)) env->scheme = 1;
  return HTScriptEnv(request, 0, lthd);
}

// The argument list, by scheme and query:
//   CGI/1.1     no query, or one with "="   the script name
//   CGI/1.1     a query without "="         the script name, then each "+" piece
//   pre-parsed  no query                    the script name, PATH_INFO
//   pre-parsed  a query without "="         the script name, PATH_INFO, the "+" pieces
//   pre-parsed  a query with "="            the script name, PATH_INFO, name and value pieces
// Pieces have "+" made blanks and are %-decoded; no shell ever reads them.
char** HTScriptArgv(HTRqstObj*, LTHD* lthd) {
  HTScriptEnvState* env = envOf(lthd);
  const bool preParsed = env && env->scheme == 0;
  const char* script = orEmpty(lthd->HTScriptName);
  const char* slash = strrchr(script, '/');
  std::vector<char*> args;
  args.push_back(HTPool_strdup(slash ? slash + 1 : script, lthd));
  if (preParsed) args.push_back(HTPool_strdup(orEmpty(lthd->HTScriptPathInfo), lthd));
  std::string_view query(orEmpty(lthd->HTReqQuery));
  if (!query.empty() && query.find('=') == std::string_view::npos) {
    for (size_t at = 0;;) {
      size_t plus = query.find('+', at);
      args.push_back(piece(query.substr(at, plus == std::string_view::npos ? plus : plus - at), lthd));
      if (plus == std::string_view::npos) break;
      at = plus + 1;
    }
  } else if (!query.empty() && preParsed) {
    // A name piece runs to its first "=" (kept), its value to the next "&".
    for (size_t at = 0; at < query.size();) {
      size_t eq = query.find('=', at);
      if (eq == std::string_view::npos) break;  // a last name without "=" is dropped
      args.push_back(piece(query.substr(at, eq + 1 - at), lthd));
      size_t amp = query.find('&', eq + 1);
      args.push_back(piece(query.substr(eq + 1, amp == std::string_view::npos ? amp : amp - eq - 1), lthd));
      if (amp == std::string_view::npos) break;
      at = amp + 1;
    }
  }
  auto** argv = static_cast<char**>(HTPool_calloc(args.size() + 1, sizeof(char*), lthd));
  if (!argv) HTMemory_outOfMemory("QTRWENV", "server/cgi/HTSEnv", __LINE__, (args.size() + 1) * sizeof(char*));
  for (size_t i = 0; i < args.size(); ++i) argv[i] = args[i];
  if (HTTRACE_ON(kTrace)) {
    HTTRACE(kTrace, "Info........ HTScriptArgv: returning:\n");
    for (size_t i = 0; i < args.size(); ++i) HTTRACE(kTrace, "\targv[%d] = \"%s\"\n", static_cast<int>(i), argv[i]);
  }
  return argv;
}

int HTEnvironment_isReserved(const char* text) {
  if (!text) return 0;
  for (const char* name : CgiReservedEnvNames) {
    if (startsWith(text, name)) return 1;
  }
  for (HTList* cur = HTMyStaticConfig.disinheritEnv; cur;) {
    auto* prefix = static_cast<const char*>(HTList_nextObject(&cur));
    if (!prefix) break;
    if (*prefix && startsWith(text, prefix)) return 1;
  }
  return 0;
}

int HTEnvironmentPrepare(void) {
  Prepared& p = prepared();
  {
    // Its inputs (the engine's environment, the InheritEnv and DisInheritEnv
    // items) come from the first load alone: a restart keeps the table.
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.done) return 0;
  }
  auto table = std::make_shared<Inherited>();
  if (HTList_isEmpty(HTMyStaticConfig.inheritEnv)) {
    for (char** e = environ; e && *e; ++e) {
      if (!HTEnvironment_isReserved(*e)) table->entries.emplace_back(*e);
    }
  } else {
    // Only the items, in configuration order: a name=value item gives its
    // own value, a name the engine's value of it (empty when unset).
    for (HTList* cur = HTMyStaticConfig.inheritEnv; cur;) {
      auto* item = static_cast<const char*>(HTList_nextObject(&cur));
      if (!item) break;
      std::string_view text(item);
      size_t eq = text.find('=');
      std::string name(text.substr(0, eq));
      if (name.empty() || HTEnvironment_isReserved(name.c_str())) continue;
      std::string value;
      if (eq != std::string_view::npos) {
        value = text.substr(eq + 1);
      } else if (const char* own = valueIn(environ, name)) {
        value = own;
      }
      table->entries.push_back(name + "=" + value);
    }
  }
  // Every script has the run directory once: beside HWND_FRAME when the
  // inherited part lacks it.
  const char* runDir = valueIn(environ, kRunDirName);
  bool carried = false;
  for (const std::string& entry : table->entries) carried |= isVariable(entry, kRunDirName);
  if (runDir && !carried) table->runDir = runDir;
  std::lock_guard<std::mutex> guard(p.lock);
  p.table = std::move(table);
  p.done = true;
  return 0;
}
