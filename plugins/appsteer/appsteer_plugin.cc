// appsteer.so: the application router. Requests under a configured context
// root are offloaded to the local application server (through USE_PROXY),
// requests under a NonQuillonableURI rule never are, and an application
// whose server answers with a failover status is switched off for the
// retry interval, its requests going to the back end meanwhile.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "httpdapi.h"
#include "lib/icpwire/ptshim/ptshim.h"
#include "plugins/appsteer/admin_protocol.h"
#include "plugins/appsteer/app_config.h"
#include "plugins/appsteer/failover_timer.h"
#include "plugins/appsteer/nls_catalog.h"
#include "plugins/appsteer/rule_tables.h"
#include "server/runtime/nls_format.h"

namespace {

// Hooks the router into the web server. appsteer_init builds the rule tables, reads the
// configuration, starts the timeout and admin threads and raises gInitialised last;
// appsteer_offload tests that flag before it looks at any rule. For a request, appsteer_offload
// matches the original URL against the tables and records its decision in the APPSTEER_OFFLOAD
// variable. appsteer_failover reads that variable together with the response status, finds the
// owning application by the same URL and may switch it off. appsteer_local decides nothing and
// forwards straight to the application server's port.
constexpr int kDefaultLocalPort = 9080;
constexpr char kCatalogName[] = "qelappsteer";

// Stays null when no catalog opens. appsteerMessage accepts null and answers with the built-in
// text, so logMessage works in either case.
NlsCatalog* gCatalog = nullptr;
int gInitialised = 0;

void stepTrace(HTTPD_HANDLE h, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void stepTrace(HTTPD_HANDLE h, int level, const char* fmt, ...) {
  // A level 0 line passes this test even when tracing is at 0, which is how the DEBUG LEVEL line
  // of appsteer_init gets out without a TRACE value.
  if (appsteerTraceLevel() < level) return;
  char text[2048];
  va_list args;
  va_start(args, fmt);
  nlsVsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  unsigned long length = strlen(text);
  long rc = 0;
  HTTPD_trace_log(h, text, &length, &rc);
}

void errorLine(HTTPD_HANDLE h, const char* text) {
  unsigned long length = strlen(text);
  long rc = 0;
  HTTPD_error_log(h, text, &length, &rc);
}

// A set-1 message through the catalog into the error log.
void logMessage(HTTPD_HANDLE h, AppSteerMessage number, ...) {
  char text[2048];
  va_list args;
  va_start(args, number);
  // The catalog's text is the format for the caller's arguments, so a translated message must keep
  // the conversions of the built-in text in the same order and of the same types.
  nlsVsnprintf(text, sizeof text, appsteerMessage(gCatalog, number), args);
  va_end(args);
  errorLine(h, text);
}

// Callers test the result for null before they use it; the length the server reports is dropped
// because the values are read as C strings.
const char* variable(HTTPD_HANDLE h, const char* name) {
  long n = 0;
  return HTTPD_get_variable(h, name, &n);
}

// The server call takes the mode by address, so the by-value parameter serves as the variable it
// points to.
void setVariable(HTTPD_HANDLE h, const char* name, const std::string& value, long mode) {
  HTTPD_set_variable(h, name, value.c_str(), &mode);
}

int localPort() {
  // A setting of 0 or below gives 9080.
  return gAppSteerSettings.localPort <= 0 ? kDefaultLocalPort : static_cast<int>(gAppSteerSettings.localPort);
}

// The comparison is exact and case-sensitive: "MTV" gives 3, while "mtv" gives 0, the same as no
// value at all.
int traceLevelOf(const char* trace) {
  if (!trace) return 0;
  if (strcmp(trace, "MTV") == 0) return 3;
  if (strcmp(trace, "VV") == 0) return 2;
  if (strcmp(trace, "V") == 0) return 1;
  return 0;
}

// The origin endpoint of a URL: scheme, host and port up to the "/" that
// follows the host; empty when there is none.
std::string originEndpoint(const char* url) {
  const char* colon = url ? strchr(url, ':') : nullptr;
  if (!colon) return "";
  const char* p = colon + 1;
  while (*p == '/') ++p;
  p += strcspn(p, ":/");
  if (*p == ':') p += strcspn(p, "/");
  if (*p != '/') return "";
  return std::string(url, static_cast<size_t>(p - url));
}

// A configured list replaces the default range instead of adding to it. With 503 as the one
// configured status, a 500 leaves the application on; with no list, 500 switches it off and 404
// does not.
bool isFailoverStatus(const AppEntry& app, int status) {
  // Without configured statuses only a server error switches an application
  // off: a client's bad or missing page must not take it away from everyone.
  if (app.statusCount == 0) return status >= 500 && status <= 599;
  for (int i = 0; i < app.statusCount; ++i) {
    if (app.statuses[i] == status) return true;
  }
  return false;
}

// Sets up the rule tables; false after the message of the failure.
bool createTables(HTTPD_HANDLE h) {
  // Room for exactly the two tables created below. createTWIT refuses a third, so another table
  // needs a larger count here.
  int rc = initTWIT(2);
  if (rc != TWIT_OK) {
    logMessage(h, MSG_INIT_TWIT_FAILED, rc);
    return false;
  }
  gCtxRootTable = createTWIT(&rc);
  if (gCtxRootTable < 0) {
    logMessage(h, MSG_CTX_TABLE_FAILED, rc);
    return false;
  }
  gNonQuillonableTable = createTWIT(&rc);
  if (gNonQuillonableTable < 0) {
    logMessage(h, MSG_NQ_TABLE_FAILED, rc);
    return false;
  }
  return true;
}

// The argument travels inside the pointer value, so there is nothing to allocate or to free in the
// thread. The thread is detached and cannot be joined; the caller learns whether it was created,
// with the error code in *rc.
bool startThread(void* (*routine)(void*), intptr_t argument, int* rc) {
  ptshim_attr_t attr;
  ptshim_attr_init(&attr);
  ptshim_attr_setdetachstate(&attr, PTSHIM_CREATE_DETACHED);
  ptshim_t thread = nullptr;
  *rc = ptshim_create(&thread, &attr, routine, reinterpret_cast<void*>(argument));
  return *rc == 0;
}

}  // namespace

extern "C" {

// A step that fails returns early with its cause in the error log, *rc still at 200 and
// gInitialised still 0, so appsteer_offload then leaves requests as they are.
HTTPD_API void appsteer_init(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major;
  (void)minor;
  *rc = 200;
  const char* trace = variable(h, "TRACE");
  // Must come before the first stepTrace, which compares its level with this setting.
  appsteerSetTraceLevel(traceLevelOf(trace));
  if (trace) stepTrace(h, 0, "AppSteer.... ZKT TRACE LEVEL is [%s].", trace);
  stepTrace(h, 0, "AppSteer.... DEBUG LEVEL is [%d].", appsteerTraceLevel());
  stepTrace(h, 1, "AppSteer.... appsteer_init() is being called.");

  // The catalog directory is the "Messages" value of the installation's
  // directories; without it the built-in texts serve.
  gCatalog = nlsOpenCatalog(nullptr, getenv("QELPROXY_MESSAGES"), kCatalogName);
  // Not fatal: messages that the catalog cannot supply come from the built-in list.
  if (!gCatalog || nlsLoadMessages(gCatalog) != 0) errorLine(h, "AppSteer.... Can not load NLS resource.");

  if (!createTables(h)) return;
  int parserRc = initAppSteerParser();
  if (parserRc != 0) {
    logMessage(h, MSG_PARSER_INIT_FAILED, parserRc);
    return;
  }
  const char* path = variable(h, "RULE_FILE_PATH");
  logMessage(h, MSG_CONFIG_FILE, path ? path : "");
  int parsed = parseAppSteerConfig(path);
  // Runs before the result is tested, so the parser is released after a failed parse as well.
  freeAppSteerParser();
  if (parsed != 0) {
    logMessage(h, MSG_PARSE_FAILED, path ? path : appsteerDefaultConfigPath(), parsed);
    return;
  }
  logMessage(h, MSG_APP_COUNT, gAppTable.count);

  // timeoutTableCreate refuses a count of 0, so a configuration without applications skips the
  // table and its thread instead of ending the initialisation.
  if (gAppTable.count > 0) {
    if (timeoutTableCreate(gAppTable.count) != 0) {
      logMessage(h, MSG_TIMEOUT_INIT_FAILED, -1);
      return;
    }
    for (int slot = 0; slot < gAppTable.count; ++slot) {
      if (gAppTable.apps[slot].enable) continue;
      // Both calls are needed. disablePrimaryChain takes the rules out of service now, and the
      // permanent mark makes timeoutSwitchOff ignore the slot, so that the timeout thread has no
      // waiting entry to switch on again.
      timeoutMarkPermanent(slot);
      disablePrimaryChain(gCtxRootTable, slot);
    }
    logMessage(h, MSG_TIMEOUT_USES, static_cast<int>(gAppSteerSettings.retryInterval));
    int threadRc = 0;
    // A negative setting is passed as 0, which timeoutEffectiveInterval turns into the minimum of
    // 60.
    long interval = gAppSteerSettings.retryInterval < 0 ? 0 : gAppSteerSettings.retryInterval;
    if (!startThread(timeoutThread, interval, &threadRc)) {
      logMessage(h, MSG_TIMEOUT_START_FAILED, threadRc);
      return;
    }
  }

  // Set before AdminThread exists, so this start value cannot overwrite a state set from that
  // thread.
  appsteerSetOffloadState(1);
  logMessage(h, MSG_ADMIN_LISTENS, static_cast<int>(gAppSteerSettings.adminPort));
  int adminRc = 0;
  if (!startThread(AdminThread, gAppSteerSettings.adminPort, &adminRc)) {
    logMessage(h, MSG_ADMIN_FAILED, adminRc);
    return;
  }
  // The release store pairs with the acquire load in appsteer_offload: a request thread that reads
  // 1 also sees the tables and settings written above. It has to stay the last step.
  __atomic_store_n(&gInitialised, 1, __ATOMIC_RELEASE);
}

HTTPD_API void appsteer_offload(HTTPD_HANDLE h, long* rc) {
  *rc = 0;
  if (!__atomic_load_n(&gInitialised, __ATOMIC_ACQUIRE)) {
    stepTrace(h, 1, "AppSteer.... appsteer is not initialized.");
    return;
  }
  // Tested here as well as in stepTrace, so that the variables are not fetched at lower levels.
  if (appsteerTraceLevel() >= 3) {
    for (const char* name : {"SERVER_PORT", "PATH", "CLIENT_RESPONSE_HEADERS"}) {
      const char* v = variable(h, name);
      stepTrace(h, 3, "AppSteer.... %s is [%s].", name, v ? v : "");
    }
  }
  const char* access = variable(h, "PROXY_ACCESS");
  stepTrace(h, 2, "AppSteer.... PROXY_ACCESS is [%s].", access ? access : "");
  // This return and the ones around it leave APPSTEER_OFFLOAD unset, which appsteer_failover takes
  // as not offloaded.
  if (access && strcmp(access, "NO") == 0) {
    stepTrace(h, 1, "AppSteer.... request for local service, no offload.");
    return;
  }
  if (!appsteerOffloadState()) {
    stepTrace(h, 1, "AppSteer.... offload is off, failover req in appsteer_offload.");
    return;
  }
  if (gAppTable.count == 0) {
    stepTrace(h, 1, "AppSteer.... no app registerd, failover req in appsteer_offload.");
    return;
  }
  const char* original = variable(h, "ORIGINAL_URL");
  std::string uri = original ? original : "";
  int searchRc = 0, at = 0;
  bool offload = false;
  // Exclusions are asked first, so a match here wins over a context root of any length. A failed
  // search also keeps the request away from the application server.
  if (twitLongestMatch(gNonQuillonableTable, uri.c_str(), &kAppRuleOps, &searchRc, &at)) {
    stepTrace(h, 1, "AppSteer.... find match in NonQuillonableURI Rules in appsteer_offload.");
  } else if (searchRc != TWIT_OK) {
    stepTrace(h, 1, "AppSteer.... searchSecondaryChain returns %d[rc:%d].", at, searchRc);
  } else {
    int hit = twitLongestMatch(gCtxRootTable, uri.c_str(), &kAppRuleOps, &searchRc, &at);
    if (!hit && searchRc != TWIT_OK) {
      stepTrace(h, 1, "AppSteer.... searchSecondaryChain returns %d[rc:%d].", at, searchRc);
    }
    // A hit on a switched-off rule returns 1 with TWIT_SWITCHED_OFF and ends the search. With
    // "/shop/admin" off and "/shop" on, "/shop/admin/x" goes to the back end and does not fall
    // through to "/shop".
    offload = hit && searchRc != TWIT_SWITCHED_OFF;
    stepTrace(h, 1,
              offload ? "AppSteer.... find a match in Ctx-root Rules in appsteer_offload."
                      : "AppSteer.... find no match in Ctx-root Rules in appsteer_offload.");
  }
  if (!offload) {
    stepTrace(h, 1, "AppSteer.... Failover this req to backend in appsteer_offload.");
    // Records the decision for appsteer_failover, so an error from the back end is not charged to
    // an application.
    setVariable(h, "APPSTEER_OFFLOAD", "0", 1);
    return;
  }
  setVariable(h, "DNX_PRIV_HDRS", "1", 0);
  std::string endpoint = originEndpoint(variable(h, "PATH_TRANSLATED"));
  // Without an endpoint the variable is left alone, and the request is still offloaded.
  if (!endpoint.empty()) {
    setVariable(h, "PROXY_KQLV_ORIGIN_ENDPOINT", endpoint, 1);
    stepTrace(h, 2, "AppSteer.... Endpoint is set to [%s].", endpoint.c_str());
  } else {
    stepTrace(h, 2, "AppSteer.... Endpoint is set to NULL.");
  }
  setVariable(h, "USE_PROXY", "http://localhost:" + std::to_string(localPort()), 1);
  setVariable(h, "APPSTEER_OFFLOAD", "1", 1);
}

HTTPD_API void appsteer_failover(HTTPD_HANDLE h, long* rc) {
  *rc = 0;
  if (gAppTable.count == 0) {
    stepTrace(h, 1, "AppSteer.... no app registerd, no failover needed.");
    return;
  }
  const char* statusText = variable(h, "HTTP_STATUS");
  if (!statusText) {
    stepTrace(h, 1, "AppSteer.... can not read HTTP_STATUS, do nothing.");
    return;
  }
  int status = atoi(statusText);
  const char* offloadedText = variable(h, "APPSTEER_OFFLOAD");
  int offloaded = offloadedText ? atoi(offloadedText) : 0;
  // Statuses below 400 end here, before the application's own list is read, so a configured 302
  // would have no effect.
  if (!offloaded || status < 400) return;
  const char* uri = variable(h, "ORIGINAL_URL");
  if (!uri) {
    stepTrace(h, 1, "AppSteer.... can not read ORIGINAL_URL, do nothing.");
    return;
  }
  int searchRc = 0, at = 0;
  // This lookup ignores whether a rule is off, so a late error from an application already
  // switched off still finds its slot.
  int slot = twitOwningSlot(gCtxRootTable, uri, &kAppRuleOps, &searchRc, &at);
  if (searchRc != TWIT_OK) stepTrace(h, 1, "AppSteer.... findPrimaryIndex returns %d[rc:%d].", slot, searchRc);
  // Negative results mean that no owner was found. The upper bound matters too, because a chain
  // number may exceed the number of configured applications and would index past them.
  if (slot < 0 || slot >= gAppTable.count) return;
  stepTrace(h, 1, "AppSteer.... should try to disable application [slot: %d].", slot);
  const AppEntry& app = gAppTable.apps[slot];
  if (!isFailoverStatus(app, status)) return;
  if (app.statusCount > 0) stepTrace(h, 1, "AppSteer.... for application %d found match [status:%d].", slot, status);
  // The first call stops new offloads, the second starts the interval after which the timeout
  // thread undoes it. A further failing response restarts the interval from its own time.
  disablePrimaryChain(gCtxRootTable, slot);
  timeoutSwitchOff(slot);
}

HTTPD_API void appsteer_local(HTTPD_HANDLE h, long* rc) {
  setVariable(h, "DNX_PRIV_HDRS", "1", 0);
  // The configured server address, never the client's Host header, names
  // the application server's host.
  const char* address = variable(h, "SERVER_ADDR");
  std::string endpoint =
      "http://" + std::string(address && *address ? address : "localhost") + ":" + std::to_string(localPort());
  stepTrace(h, 2, "AppSteer.... appsteer_local uses endpoint [%s].", endpoint.c_str());
  const char* original = variable(h, "ORIGINAL_URL");
  // A URL that is not a path could turn the endpoint into user information
  // of another host.
  if (!original || original[0] != '/') {
    *rc = 500;
    return;
  }
  std::string target = endpoint + original;
  stepTrace(h, 1, "AppSteer.... appsteer_local use uri [%s].", target.c_str());
  unsigned long length = target.size();
  long forwardRc = 0;
  if (length != 0) HTTPD_forward_request(h, target.c_str(), &length, nullptr, nullptr, &forwardRc);
  *rc = 200;
}

HTTPD_API void appsteer_term(HTTPD_HANDLE h, long* rc) {
  (void)h;
  *rc = 200;
}

}  // extern "C"
