// Engine entry and start-up: httpdmain performs the whole start-up in a
// fixed order, starts the service threads and the accept loops, and turns
// the calling thread into the last accept loop of the main port.
#include "server/proxy/startup/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "corvlib/catalog.h"
#include "corvlib/dll.h"
#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/threadlib.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/auth/locks.h"
#include "server/cache/store_hooks.h"
#include "server/cdist/cdist_mapping.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/parsers.h"
#include "server/config/postload.h"
#include "server/config/static_config.h"
#include "server/pics/labels.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_start.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/proxy/connections/listeners.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/request/error_reply.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/proxy/startup/message_init.h"
#include "server/proxy/startup/perf_monitor.h"
#include "server/proxy/startup/service_threads.h"
#include "server/proxy/startup/workers.h"
#include "server/proxy/status/status_pages.h"
#include "server/rca/rca.h"
#include "server/rtsp/rtsp_proxy.h"
#include "server/runtime/locale_info.h"
#include "server/snmp/snmp_stats.h"
#include "server/sorvel/sorvel.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/host_services.h"
#include "server/utils/log.h"
#include "server/utils/log_files.h"
#include "server/utils/server_stats.h"
#include "server/utils/session_pool.h"
#include "server/utils/sthd.h"

namespace {

constexpr const char* kServerName = "QEL-ZKT";
// The engine's own version (traces, the event log, SNMP) and its build
// level; "-version" shows the version of the server identity with the level.
constexpr const char* kVersion = "8.0.0.13";
constexpr const char* kBuildLevel = "8.0.0.13";

int64_t g_startTime = 0;
LTHD* g_mainLthd = nullptr;
HTStartupBlock* g_block = nullptr;
int g_mainThreadIndex = 0;

// Words of the command-line prescan and how many following words each takes:
// 0 none, 1 always the next, 2 the next when it does not begin with "-".
struct PrescanWord {
  const char* word;
  int skip;
};
constexpr PrescanWord kPrescanWords[] = {
    {"-v", 0}, {"-vv", 0}, {"-mtv", 0}, {"-debug", 2}, {"-nodebug", 2}, {"-libpath", 1},
};

bool hasValue(int i, int argc, char** argv) { return i + 1 < argc && argv[i + 1][0] != '-'; }

}  // namespace

HT_EXPORT LTHD** GetMainTP(LTHD** out) {
  if (out) *out = g_mainLthd;
  return out;
}

HT_EXPORT int sc_normal_mode(void) { return 1; }
HT_EXPORT int sc_secure_type(void) { return 0; }
HT_EXPORT int port_state(void) { return 1; }
HT_EXPORT int ssl_port_state(void) { return 0; }
HT_EXPORT int cc_proxying_something(void) { return 1; }
HT_EXPORT int cc_cache_no_connect(void) { return 0; }
HT_EXPORT void HTExit(int status) { exit(status); }

void HTDaemon_prescanArgs(int argc, char** argv, LTHD*) {
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    int level = strcmp(w, "-v") == 0 ? 22 : strcmp(w, "-vv") == 0 ? 44 : strcmp(w, "-mtv") == 0 ? 66 : 0;
    if (level) {
      HTMyStaticConfig.noBackground = 1;
      HTTrace_setLevel(level);
      HTTrace_setModule("base", 1);
    } else if (strcmp(w, "-debug") == 0) {
      if (hasValue(i, argc, argv)) {
        ++i;
        HTTrace_setModule(argv[i], 1);
        fprintf(stderr, "Turned...... on tracing for module \"%s\".\n", argv[i]);
      } else {
        HTTrace_setAll(1);
      }
    } else if (strcmp(w, "-nodebug") == 0) {
      if (hasValue(i, argc, argv)) {
        ++i;
        HTTrace_setModule(argv[i], 0);
      } else {
        HTTrace_setAll(0);
        HTTrace_setLevel(0);
      }
    } else if (strcmp(w, "-libpath") == 0) {
      if (hasValue(i, argc, argv)) {
        ++i;
        // The library search path of plug-ins starts with this directory.
        setenv("LIBPATH", argv[i], 1);
        HTDll_addSearchDir(argv[i]);
        HTTRACE(HT_TRACE_ARGUMENTS, "ArgPrescan....... Set LIBPATH to %s\n", getenv("LIBPATH"));
      }
    }
  }
}

void HTDaemon_parseArgs(int argc, char** argv, LTHD* lthd) {
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    bool skipped = false;
    for (const auto& p : kPrescanWords) {
      if (strcmp(w, p.word) == 0) {
        if (p.skip == 1 && i + 1 < argc) ++i;
        if (p.skip == 2 && hasValue(i, argc, argv)) ++i;
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    if (strcmp(w, "-B") == 0) {
      HTMyStaticConfig.reuseAddress = 1;
      HTTRACE(HT_TRACE_ARGUMENTS, "Server..... will set SO_REUSEADDR for fast Bounce.\n");
    } else if (strcmp(w, "-h") == 0) {
      if (i + 1 < argc) {
        HTHostName_set(argv[++i]);
        HTTRACE(HT_TRACE_ARGUMENTS, "HostName.... is \"%s\"\n", HTHostName());
        HTMyStaticConfig.bindSpecific = -1;
      }
    } else if (strcmp(w, "-nobg") == 0) {
      HTMyStaticConfig.noBackground = 1;
    } else if (strcmp(w, "-p") == 0) {
      if (i + 1 < argc) {
        const char* v = argv[++i];
        long port = 0;
        if (!HTConfig_parsePort(v, &port)) {
          HTGui_errorMessage(HTMsg(HT_MSG_BAD_PORT_OPTION), lthd, v);
          exit(1);
        }
        HTMyStaticConfig.port = static_cast<int>(port);
        HTMyStaticConfig.mainPort = static_cast<int>(port);
        HTMyStaticConfig.portFromCommandLine = 1;
      }
    } else if (strcmp(w, "-r") == 0) {
      if (i + 1 < argc) HTConfig_addConfigFile(argv[++i], lthd);
    } else if (strcmp(w, "-noservice") == 0) {
    } else if (strcmp(w, "-snmp") == 0) {
      HTTRACE(HT_TRACE_ARGUMENTS, "SNMP is enabled\n");
      HTMyStaticConfig.snmp = 1;
      HTMyStaticConfig.snmpFromCommandLine = 1;
    } else if (strcmp(w, "-nosnmp") == 0) {
      HTTRACE(HT_TRACE_ARGUMENTS, "SNMP is disabled\n");
      HTMyStaticConfig.snmp = 0;
      HTMyStaticConfig.snmpFromCommandLine = 1;
    } else if (strcmp(w, "-version") == 0) {
      char text[320];
      const char* version = HTServerVersion_get();
      if (HTTrace_control(0)->on.load()) {
        snprintf(text, sizeof text, "%s %s (%s)\nBuilt on [%s, %s] for release [%s %s]\n", kServerName, version,
                 kBuildLevel, "Linux x86-64", __DATE__, "qelproxy", kBuildLevel);
      } else {
        snprintf(text, sizeof text, "%s %s (%s)\n", kServerName, version, kBuildLevel);
      }
      HTGui_errorMessage("%s", lthd, text);
      exit(0);
    } else {
      HTGui_errorMessage(HTMsg(HT_MSG_UNKNOWN_OPTION), lthd, w);
    }
  }
}

namespace {

void noInherit(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The listener failure message: the listener's own text with its port.
[[noreturn]] void listenFailed(const char* text, int port, int result, LTHD* lthd) {
  HTGui_errorMessage(HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, HT_MSG_BIND_LISTEN_FAILED, text), lthd,
                     port);
  exit(result);
}

constexpr const char* kPlainFailure =
    "Failed to bind and listen on port %d.\nEnsure TCP/IP is configured and running and that this port is not in use "
    "by another program.\n";
constexpr const char* kSecureFailure =
    "SSL: Failed to bind and listen on port %d.\nEnsure TCP/IP is configured and running and that this port is not in "
    "use by another program.\n";
constexpr const char* kForwardFailure =
    "FORWARDSSL: Failed to bind and listen on port %d.\nEnsure TCP/IP is configured and running and this port is not "
    "in use by another program.\n";
constexpr const char* kRtspFailure =
    "RTSP: Failed to bind and listen on port %d.\nEnsure TCP/IP is configured and running and that this port is not in "
    "use by another program.\n";

// Step 24: the secure listener's TLS context from the twenty settings. A
// failure is logged with message 411; code 4 ends the start, any other
// code leaves the server running without TLS.
void initSecure(LTHD* lthd) {
  const HTStaticConfig& st = HTMyStaticConfig;
  if (!(st.sslEnable && HTSSL_available())) {
    HTTRACE(HT_TRACE_STARTUP, "Initialization: SSL not enabled/loaded\n");
    HTSSL_markUnused();
    return;
  }
  const HTConfigData* config = HTConfig_current(lthd);
  const HTRuntimeConfig* rt = config && config->libConfig ? &config->libConfig->runtime : nullptr;
  if (config) HTSSL_setHandshakeTimeout(config->inputTimeout);
  int r = HTSSL_init(st.sslVersion, st.sslRenegotiation, st.keyRing, st.keyRingStash, st.sslV2Timeout, st.sslV3Timeout,
                     rt ? rt->v2CipherSpecs : nullptr, rt ? rt->v3CipherSpecs : nullptr, rt ? rt->fipsEnable : 0,
                     st.tlsV1Enable, st.tlsOnly, st.tlsCbcPadding, st.tlsVersion, rt ? rt->tlsV11CipherSpecs : nullptr,
                     rt ? rt->tlsV12CipherSpecs : nullptr, st.cryptoHardware, st.cryptoHardwareParam, st.webMasterEMail,
                     st.webMasterSocksServer, st.smtpServer);
  if (r == 0) return;
  const char* text = HTSSL_errorText(r, lthd);
  HTSSL_markUnused();
  HTLog_error(HTMsg(HT_MSG_TLS_INIT_FAILED), lthd, r, text);
  if (r == HTSSL_INIT_FATAL) {
    HTLog_flushQueue(lthd, 2000);  // the line reaches the error log before the end
    exit(1);
  }
}

void startListener(HTSocket* socket, int port, int threads, HTAcceptLoopFn loop, LTHD* lthd) {
  if (!socket || threads <= 0) return;
  HTListener* l = HTListener_new(socket, port, threads);
  if (HTListener_start(l, loop) != 0) {
    HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
    exit(1);
  }
}

}  // namespace

void HTDaemon_initFileUrlMapping(void) {
  if (!HTMyStaticConfig.cdfAware) return;
  htcdist_setRestartFile(1, HTMyStaticConfig.cdfRestartFile);
  htcdist_init();
}

void httpdmain(HTStartupBlock* block) {
  // What the lower folders call above themselves.
  HTDaemon_bindLayers();
  // 1-2: runtime, time zone, start time, trace control.
  tzset();
  g_startTime = HTTime_now();
  RT_traceSetup();
  // 3: the error and 304 reply builders.
  HTErrorBuilders_register();
  // 4: the etc directory.
  HTDaemon_initEtc();
  // 5: configuration globals.
  HTList_init();
  HTMessages_init();
  HTConfig_init();
  // 6: per-thread components.
  HTSRegisterDaemon();
  HTTimer_init();
  HTCachePeek_registerContext();
  // 7: the start-up block.
  g_block = block;
  HTStats_setStartupBlock(block);
  HTGui_setWindow(block ? block->window : 0);
  HTTrace_setLevel(0);
  // 8: identity tokens, log queue, code page.
  HTServerIdentity_tokens();
  LTHD* early = HTThreadCtx_current();
  HTLog_init(early);
  char codePage[LOCALE_CODEPAGE_LEN];
  localeInit();
  localeCodePage(nullptr, codePage);
  HTToken_for(codePage);
  // 9: the main thread.
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_MAIN);
  g_mainLthd = lthd;
  HTThreadCtx_enterWork(HT_KIND_MAIN, lthd);
  // 10-11: TLS libraries.
  int tls = HTSSL_load();
  if (tls != 0) {
    HTTRACE(HT_TRACE_STARTUP, "Initialization: %s\n", HTSSL_loadErrorText(tls));
    HTLog_error(HTMsg(HT_MSG_TLS_LOAD_FAILED), lthd, tls);
  } else {
    HTSSL_markLoaded();
  }
  // The cache store's trace mask follows the trace settings from here on,
  // the command-line options below among them.
  HTSSL_setCallbackB(HTCFs_SetTraceBits);
  HTSSL_setCallbackA(HTCFs_ClearTraceBits);
  // 12-14: command-line prescan, server identity, start traces.
  int argc = block ? block->argc : 0;
  char** argv = block ? block->argv : nullptr;
  HTDaemon_prescanArgs(argc, argv, lthd);
  HTServerIdentity_init();
  if (HTTRACE_ON(HT_TRACE_STARTUP)) {
    char started[64];
    time_t st = static_cast<time_t>(g_startTime);
    ctime_r(&st, started);
    tfprintf(stderr, "............ This is %s %s\n", kServerName, kVersion);
    tfprintf(stderr, "............ Built on %s at %s.\n", __DATE__, __TIME__);
    tfprintf(stderr, "............ Started at %s", started);
    tfprintf(stderr, "............ Local time zone is %ld [%s, %s]\n", timezone, tzname[0] ? tzname[0] : "???",
             tzname[1] ? tzname[1] : "???");
  }
  // 15: parsers, cache array, status pages, catalog, trace page, content
  // filter, access-control locks.
  HTConfig_registerParsers(lthd);
  HTRCA_init(lthd);
  HTStatus_registerPages(lthd);
  messageInit(lthd);
  HTPicsLabel_initTypes();
  Sorvel_init(lthd);
  HTAA_initProtLock();
  HTAA_initAclLock();
  HTAA_initGroupLock();
  // 16-17: window title, command-line options.
  HTGui_setTitle(block, lthd);
  HTDaemon_parseArgs(argc, argv, lthd);
  // 18: the configuration.
  HTConfig_loadAll(lthd);
  setCurrentConfig(lthd);
  // 19: sessions.
  int sessions = HTMyStaticConfig.connectionLimit > 0 ? static_cast<int>(HTMyStaticConfig.connectionLimit)
                                                      : 50 * HTMyStaticConfig.maxActiveThreads;
  if (initSessionPool(sessions) != 0) {
    fprintf(stderr, "Error initializing session free list\n");
    exit(1);
  }
  // 20: the day's logs, the published identity.
  HTConfig_startNewDay(lthd);
  HTServerIdentity_publish();
  // 21-23.
  noInherit(0);
  noInherit(1);
  noInherit(2);
  HTGui_postPort(HTMyStaticConfig.port);
  HTPerfMon_init(lthd);
  InitSNMPVariables(lthd);
  SNMPVariables_setIdentity(kServerName, kVersion, "HTTP/1.1");
  // 24: TLS environment.
  initSecure(lthd);
  // 26: listen sockets.
  HTConn_loadSettings();
  HTConn_settings()->tlsAvailable = HTSSL_available();
  int port = 0;
  int rc;
  if (HTMyStaticConfig.sslOnly) {
    if ((rc = HTDaemon_listenSecure(&port, lthd)) < 0) listenFailed(kSecureFailure, port, rc, lthd);
    if (!HTDaemon_listenSockets()->secure) {
      // Without TLS the secure listener is not made, and SSLOnly leaves no
      // other: the server could not take a single request.
      HTGui_errorMessage(HTMsg(HT_MSG_SSL_ONLY_WITHOUT_TLS), lthd);
      HTLog_flushQueue(lthd, 2000);
      exit(1);
    }
  } else {
    if ((rc = HTDaemon_listenMain(&port, lthd)) < 0) listenFailed(kPlainFailure, port, rc, lthd);
    if ((rc = HTDaemon_listenSecure(&port, lthd)) < 0) listenFailed(kSecureFailure, port, rc, lthd);
    if ((rc = HTDaemon_listenForwardSecure(&port, lthd)) < 0) listenFailed(kForwardFailure, port, rc, lthd);
    if ((rc = HTDaemon_listenRtsp(&port, lthd)) < 0) listenFailed(kRtspFailure, port, rc, lthd);
    if ((rc = HTDaemon_listenRca(&port, lthd)) < 0) listenFailed(kPlainFailure, port, rc, lthd);
  }
  // 27: plug-ins and the worker pool.
  HTConfig_startWorkers(lthd);
  // 29: standard output and error.
  HTLog_redirectStdio(lthd);
  // 30: content distribution's mappings, replayed from the restart log.
  HTDaemon_initFileUrlMapping();
  // 30-31: catalog hook, main thread index, serverinit step.
  if ((rc = HTCatalog_setupHook(lthd)) < 0) exit(rc);
  g_mainThreadIndex = HTThreadCtx_number(lthd);
  if (STHD* s = HTSthd(lthd)) s->rq.step = HT_STEP_NONE;
  if (ApiStepMask(lthd) & HT_API_SERVERINIT) ApiStep_run(HT_API_STEP_SERVERINIT, lthd);
  // 32-33: cache store, cache-array sharing.
  // A deleted cache file ends the publications that list its URL.
  if (HTMyStaticConfig.cdfAware) HTAdmit_SetCloseCallback(htcdist_fileDeleted);
  if (!HTMyStaticConfig.cachingOff) HTAdmit_CacheInit(HTConfig_newest(), lthd);
  HTRCA_startSharing(lthd);
  // 34: service threads.
  HTDaemon_startThreads(lthd);
  // 35: accept threads.
  HTListenSockets* sockets = HTDaemon_listenSockets();
  HTConnSettings* conn = HTConn_settings();
  for (int i = 0; i < sockets->additionalCount; ++i) {
    int threads = 1;
    for (int p = 1; p < conn->portCount; ++p) {
      if (conn->ports[p].port == sockets->additionalPort[i]) threads = conn->ports[p].threads;
    }
    startListener(sockets->additional[i], sockets->additionalPort[i], threads, sloop, lthd);
  }
  if (HTSSL_available() && HTMyStaticConfig.sslEnable && !HTMyStaticConfig.sslOnly) {
    startListener(sockets->secure, conn->sslPort.port, conn->sslPort.threads, ssl_sloop, lthd);
  }
  if (HTMyStaticConfig.forwardSslPort > 0 && HTSSL_available()) {
    startListener(sockets->forwardSecure, HTMyStaticConfig.forwardSslPort, 1, fwdssl_sloop, lthd);
  }
  if (HTMyStaticConfig.rtspEnable) {
    if (RT_ProxyRun() != 0) {
      HTTRACE(HT_TRACE_STARTUP,
              "RTSP....... Unable to initialize rtsp engine's internal state. RT_ProxyRun() failed.\n");
      exit(1);
    }
    startListener(sockets->rtsp, conn->rtspPort, 1, rtsp_loop, lthd);
  }
  if (HTRCA_memberCount() > 1) startListener(sockets->rca, conn->rcaPort, 1, sloop, lthd);
  pthread_t admin = HTThreadLib_start([](void* arg) { HTDaemon_adminListener(arg); }, lthd);
  if (admin) pthread_detach(admin);

  HTSocket* mainSocket = HTMyStaticConfig.sslOnly ? sockets->secure : sockets->main;
  int mainPort = HTMyStaticConfig.sslOnly ? conn->sslPort.port : conn->ports[0].port;
  int threads = HTMyStaticConfig.sslOnly ? conn->sslPort.threads : conn->ports[0].threads;
  if (threads < 1) threads = 1;
  HTAcceptLoopFn loop = HTMyStaticConfig.sslOnly ? ssl_sloop : sloop;
  HTListener* main = HTListener_new(mainSocket, mainPort, threads);
  if (threads > 1) {
    // The calling thread is the last accept loop of the main port.
    main->threads = threads - 1;
    if (HTListener_start(main, loop) != 0) HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
    main->threads = threads;
  }
  HTThreadCtx_leaveWork(HT_KIND_MAIN, lthd);
  releaseCurrentConfig(lthd);
  loop(main);
  // 36: the accept loop does not return.
  HTThreadCtx_exit(HT_KIND_MAIN, lthd);
  exit(0);
}
