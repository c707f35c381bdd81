// pacauth.so: the plug-in that authorizes requests through the pac daemon.
//
//   ServerInit    <lib>/pacauth.so:pacauth_auth_init <root>
//   Authorization <template> <lib>/pacauth.so:pacauth_auth_policy
//   ServerTerm    <lib>/pacauth.so:pacauth_shutdown
//
// The init string is the product root: the daemon list is
// <root>/etc/paccp.conf, the logs go to <root>/server_root/logs, and the
// daemon <root>/bin/pacd reports through
// <root>/server_root/pac/data/bindingFile.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "httpdapi.h"
#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/client/pacauth_daemon.h"
#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_export.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"
#include "plugins/pacauth/pac/pac_timings.h"

namespace {

constexpr int kDefaultSocketTimeout = 8;
constexpr unsigned long kValueRoom = 128;     // the request values: 127 characters
constexpr unsigned long kUrlRoom = 512;       // the second read of the URL: 511 characters
constexpr unsigned long kLongUrlRoom = 4096;  // pacauth_check_memleaks2: 4,095 characters
constexpr unsigned long kFirstUrlBuffer = 512;
constexpr unsigned long kUrlSlack = 4;  // the first buffer is offered as 508 bytes
constexpr int kUrlAttempts = 10;
constexpr int kPathRoom = 1024;

// What the init step sets up; request threads only read it afterwards.
char g_root[192];
char g_clientConfig[kPathRoom];
char g_logDir[kPathRoom];
char g_bindingFile[kPathRoom];
char g_program[kPathRoom];
int g_socketTimeout = kDefaultSocketTimeout;
PacServerList* g_servers = nullptr;  // lives as long as the process (the pool's threads read it)
bool g_poolStarted = false;

long copyVariable(HTTPD_HANDLE h, const char* name, char* buffer, unsigned long room) {
  unsigned long nameLength = strlen(name), size = room;
  long rc = HTTPD_FAILURE;
  buffer[0] = '\0';
  HTTPD_copy_variable(h, name, &nameLength, buffer, &size, &rc);
  return rc;
}

// The value of a variable of any length in a heap buffer (pac_mem_free),
// doubling the buffer while it is too small; 0, or the result code
// (message 76).
long extractVariable(HTTPD_HANDLE h, const char* name, char** value) {
  *value = nullptr;
  unsigned long capacity = kFirstUrlBuffer;
  long rc = HTTPD_FAILURE;
  for (int attempt = 1; attempt <= kUrlAttempts; ++attempt, capacity *= 2) {
    char* buffer = static_cast<char*>(PAC_CALLOC(1, capacity));
    if (!buffer) break;
    rc = copyVariable(h, name, buffer, capacity - kUrlSlack);
    if (rc == HTTPD_SUCCESS) {
      *value = buffer;
      return 0;
    }
    PAC_FREE(buffer);
    if (rc != HTTPD_BUFFER_TOO_SMALL) break;
  }
  pac_msg(1, 76, static_cast<int>(rc));
  return rc;
}

// The answer to a refused request: 401 for a local URL ("/" or "file:"),
// 407 (the proxy's refusal) for any other, or the code of a failed read.
long refusal(HTTPD_HANDLE h) {
  char url[kUrlRoom];
  long rc = copyVariable(h, "ORIGINAL_URL", url, sizeof url);
  if (rc != HTTPD_SUCCESS) return rc;
  pac_trim_leading(url);
  return url[0] == '/' || strncmp(url, "file:", 5) == 0 ? 401 : 407;
}

void buildPaths(const char* root) {
  snprintf(g_clientConfig, sizeof g_clientConfig, "%s/etc/%s", root, "paccp.conf");
  snprintf(g_logDir, sizeof g_logDir, "%s/server_root/logs", root);
  snprintf(g_bindingFile, sizeof g_bindingFile, "%s/server_root/pac/data/bindingFile", root);
  snprintf(g_program, sizeof g_program, "%s/bin/pacd", root);
}

// The steps that grant without asking the daemon.
void grantUnconditionally(HTTPD_HANDLE h, long* rc) {
  char* url = nullptr;
  if (extractVariable(h, "ORIGINAL_URL", &url) == 0) {
    pac_msg(6, 27, url);
    *rc = 200;
  } else {
    *rc = HTTPD_VARIABLE_NOT_FOUND;
  }
  if (url) PAC_FREE(url);
}

}  // namespace

extern "C" {

PAC_EXPORT void pacauth_auth_init(HTTPD_HANDLE h, long* /*major*/, long* /*minor*/, long* rc) {
  const PacTimings& t = pac_timings();
  if (getenv("PAC_DEBUG")) pac_sleep_ms(t.debugWaitMs);
  if (const char* timeout = getenv("PACAUTH_SOCKET_TIMEOUT")) g_socketTimeout = atoi(timeout);

  long got = copyVariable(h, "INIT_STRING", g_root, sizeof g_root);
  if (got != HTTPD_SUCCESS) {
    pac_msg_init(nullptr, nullptr, "Client", 0);
    pac_msg(1, 31, static_cast<int>(got));
    *rc = got;
    return;
  }
  buildPaths(g_root);
  pac_msg_init(nullptr, g_logDir, "Client", 0);

  if (g_poolStarted) {
    pacauth_pool_stop();
    g_poolStarted = false;
  }
  if (g_servers)
    pacauth_free_server_list(g_servers);
  else
    g_servers = new PacServerList();
  if (pacauth_read_server_list(g_servers, g_clientConfig) != 0) {
    pac_msg(1, 41, g_clientConfig);
    *rc = 500;
    return;
  }

  pacauth_kill_old_pacd(g_bindingFile, g_program);
  pac_sleep_ms(t.bindingStepMs);
  int started = pacauth_start_pacd(g_program, g_root);
  if (started != 0) {
    pac_msg(1, 44);
    *rc = started;
    return;
  }
  int reported = pacauth_wait_for_binding_file(g_bindingFile);
  if (reported != 0) {
    // A daemon that did not report a good start is of no use: end it.
    pacauth_end_own_pacd();
    *rc = reported;
    return;
  }
  g_poolStarted = pacauth_pool_start(g_servers, g_socketTimeout) == 0;
  pac_sleep_ms(t.poolSettleMs);
  *rc = 0;
}

PAC_EXPORT void pacauth_auth_policy(HTTPD_HANDLE h, long* rc) {
  int debug = pac_get_debug_level();
  PacReply reply;
  memset(&reply, 0, sizeof reply);
  long result = HTTPD_VARIABLE_NOT_FOUND;
  char* url = nullptr;
  if (extractVariable(h, "ORIGINAL_URL", &url) == 0) {
    char uid[kValueRoom], password[kValueRoom], address[kValueRoom], host[kValueRoom] = "";
    long got;
    if ((got = copyVariable(h, "REMOTE_USER", uid, sizeof uid)) != HTTPD_SUCCESS) {
      pac_msg(1, 32, static_cast<int>(got));
    } else if ((got = copyVariable(h, "PASSWORD", password, sizeof password)) != HTTPD_SUCCESS) {
      pac_msg(1, 33, static_cast<int>(got));
    } else if ((got = copyVariable(h, "REMOTE_ADDR", address, sizeof address)) != HTTPD_SUCCESS) {
      pac_msg(1, 34, static_cast<int>(got));
    } else if (g_servers && g_servers->hostnameCheck &&
               (got = copyVariable(h, "REMOTE_HOST", host, sizeof host)) != HTTPD_SUCCESS) {
      pac_msg(1, 35, static_cast<int>(got));
    } else {
      pac_msg(4, 26, uid, "xxxx", address, host, url);
      memset(&reply, 0, sizeof reply);
      int sent = pacauth_send_to_pacd(debug, uid, password, address, host, 0, url, &reply);
      pac_msg(4, 27, reply.generalStatus);
      if (pacauth_reply_grants(sent, &reply)) {
        result = 200;
        pac_msg(6, 2, 200);
      }
    }
    explicit_bzero(password, sizeof password);
    pac_reply_free(&reply);
  }
  if (url) PAC_FREE(url);
  if (result != 200) result = refusal(h);
  pac_msg(6, 2, static_cast<int>(result));
  *rc = result;
}

PAC_EXPORT void pacauth_no_auth_policy(HTTPD_HANDLE h, long* rc) { grantUnconditionally(h, rc); }

PAC_EXPORT void pacauth_check_memleaks(HTTPD_HANDLE /*h*/, long* rc) { *rc = 200; }

PAC_EXPORT void pacauth_check_memleaks2(HTTPD_HANDLE h, long* rc) {
  char url[kLongUrlRoom];
  long got = copyVariable(h, "ORIGINAL_URL", url, sizeof url);
  if (got != HTTPD_SUCCESS) {
    pac_msg(1, 76, static_cast<int>(got));
    *rc = 407;
    return;
  }
  pac_msg(6, 27, url);
  *rc = 200;
}

PAC_EXPORT void pacauth_check_memleaks3(HTTPD_HANDLE h, long* rc) { grantUnconditionally(h, rc); }

PAC_EXPORT void pacauth_shutdown(HTTPD_HANDLE /*h*/, long* rc) {
  pac_msg(6, 35);
  if (pacauth_own_pacd() > 0) {
    *rc = pacauth_end_own_pacd();
    pac_remove_file(g_bindingFile);
  } else {
    *rc = g_bindingFile[0] ? pacauth_kill_old_pacd(g_bindingFile, g_program) : 0;
  }
}

}  // extern "C"
