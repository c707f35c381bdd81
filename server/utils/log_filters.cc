// Log filters of a configuration, their verdicts and the fast path.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "corvlib/accept.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/request.h"
#include "corvlib/template.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/utils/log_config.h"
#include "server/utils/log_record.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CACHE;

// The thread-context component whose word marks a request excluded from the
// log; its per-request reset clears the mark.
std::once_flag g_componentOnce;
int g_component = -1;

void resetMark(int component, int, int type, LTHD* lthd) {
  if (type == HT_CTX_REQUEST && component >= 0) lthd->component[component] = nullptr;
}

int markComponent() {
  std::call_once(g_componentOnce, [] {
    g_component = HTThreadCtx_register("HTLogFilter", nullptr, nullptr, resetMark, nullptr);
    if (g_component < 0) g_component = HTThreadCtx_find("HTLogFilter");
  });
  return g_component;
}

int pathMode(LTHD* lthd) {
  return lthd && lthd->runtimeConfig && lthd->runtimeConfig->ruleCaseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
}

bool matches(const HTTemplate* t, const char* text, int mode, LTHD* lthd) {
  return HTTemplate_match(t, nullptr, text ? text : "", mode, lthd) != nullptr;
}

std::string lower(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* patternOf(const HTTemplate* t) { return t ? HTTemplate_pattern(t) : "ANY"; }

void traceFilter(const HTLogFilter* f) {
  if (!HTTRACE_ON(kTrace)) return;
  tfprintf(stderr, "Added....... new log filter: %u %u %u\n", f->log, f->console, f->syslog);
  if (f->statusTest) {
    tfprintf(stderr, "............ status codes [%u-%u]\n", f->lowStatus, f->highStatus);
  } else {
    tfprintf(stderr, "............ ANY status codes\n");
  }
  tfprintf(stderr, "............ path \"%s\"\n", patternOf(f->path));
  tfprintf(stderr, "............ content-type \"%s\"\n", f->type ? HTToken_text(f->type) : "ANY");
  tfprintf(stderr, "............ partner \"%s\"\n", patternOf(f->host));
  if (f->methodTest) {
    tfprintf(stderr, "............ METHOD %u\n", f->method);
  } else {
    tfprintf(stderr, "............ ANY method\n");
  }
  tfprintf(stderr, "............ User-Agent \"%s\"\n", patternOf(f->agent));
}

// One filter against a finished request; every test present must pass.
bool filterMatches(const HTLogFilter* f, const HTLogFilterInput* in, LTHD* lthd) {
  const bool trace = HTTRACE_ON(kTrace);
  if (f->statusTest && (in->status < f->lowStatus || in->status > f->highStatus)) {
    if (trace) {
      tfprintf(stderr, "Filter....... missed on status code (%u not in [%u-%u])\n", in->status, f->lowStatus,
               f->highStatus);
    }
    return false;
  }
  if (f->pathTest) {
    const char* path = in->path ? in->path : "";
    bool hit = matches(f->path, path, pathMode(lthd), lthd);
    if (trace) {
      tfprintf(stderr, "Filter....... %s on path (%s did %smatch %s)\n", hit ? "HIT" : "MISSED", path,
               hit ? "" : "not ", HTTemplate_pattern(f->path));
    }
    if (!hit) return false;
  }
  if (f->typeTest) {
    const char* want = HTToken_text(f->type);
    const char* have = in->contentType ? in->contentType : "";
    bool hit = HTAccept_matches(want, have) != 0;
    if (trace)
      tfprintf(stderr, hit ? "Filter....... hit on type (%s == %s)\n" : "Filter....... missed on type (%s != %s)\n",
               have, want);
    if (!hit) return false;
  }
  if (f->hostTest) {
    std::string host = lower(in->host);
    bool hit = matches(f->host, host.c_str(), HT_MATCH_CASE, lthd);
    if (trace) {
      tfprintf(stderr, "Filter....... %s on partner (%s did %smatch %s)\n", hit ? "HIT" : "MISSED", host.c_str(),
               hit ? "" : "not ", HTTemplate_pattern(f->host));
    }
    if (!hit) return false;
  }
  if (f->methodTest) {
    bool hit = in->method == f->method;
    if (trace) {
      tfprintf(stderr, hit ? "Filter....... hit on method (%u == %u)\n" : "Filter....... missed on method (%u != %u)\n",
               in->method, f->method);
    }
    if (!hit) return false;
  }
  if (f->agentTest) {
    const char* agent = in->userAgent ? in->userAgent : "";
    bool hit = matches(f->agent, agent, HT_MATCH_CASE, lthd);
    if (trace) {
      tfprintf(stderr, "Filter....... %s on UA (%s did %smatch %s)\n", hit ? "HIT" : "MISSED", agent, hit ? "" : "not ",
               HTTemplate_pattern(f->agent));
    }
    if (!hit) return false;
  }
  return true;
}

void freeFilter(HTLogFilter* f) {
  HTTemplate_free(f->path);
  HTTemplate_free(f->host);
  HTTemplate_free(f->agent);
  free(f);
}

}  // namespace

void HTLogConfig_init(HTConfigData* configuration) {
  HTLogSettings& log = configuration->log;
  HTLogFilter_freeAll(configuration, nullptr);
  log = HTLogSettings{};
  log.logByDefault = 1;
  markComponent();
}

void HTLogFilter_freeAll(HTConfigData* configuration, LTHD*) {
  HTLogSettings& log = configuration->log;
  if (log.filters) {
    HTList* cur = log.filters;
    while (auto* f = static_cast<HTLogFilter*>(HTList_nextObject(&cur))) freeFilter(f);
    HTList_delete(log.filters);
  }
  log.filters = nullptr;
  log.hasYesFilter = 0;
}

void HTLogFilter_add(int statusTest, int low, int high, int pathTest, const char* path, int typeTest, const char* type,
                     int hostTest, const char* host, int methodTest, int method, int agentTest, const char* agent,
                     int log, int console, int syslog, HTConfigData* configuration, LTHD*) {
  auto* f = static_cast<HTLogFilter*>(calloc(1, sizeof(HTLogFilter)));
  if (!f) HTMemory_outOfMemory("QTRWLOGF", "server/utils/htlogf", __LINE__, sizeof(HTLogFilter));
  f->statusTest = statusTest ? 1 : 0;
  f->lowStatus = low;
  f->highStatus = high;
  f->pathTest = pathTest && path ? 1 : 0;
  if (f->pathTest) f->path = HTTemplate_compile(path);
  f->typeTest = typeTest && type ? 1 : 0;
  if (f->typeTest) f->type = HTToken_for(type);
  f->hostTest = hostTest && host ? 1 : 0;
  if (f->hostTest) f->host = HTTemplate_compile(lower(host).c_str());
  f->methodTest = methodTest ? 1 : 0;
  f->method = method;
  f->agentTest = agentTest && agent ? 1 : 0;
  if (f->agentTest) f->agent = HTTemplate_compile(agent);
  f->log = log;
  f->console = console;
  f->syslog = syslog;
  traceFilter(f);
  HTLogSettings& s = configuration->log;
  if (log || console || syslog) s.hasYesFilter = 1;
  if (!s.filters) s.filters = HTList_new();
  HTList_append(s.filters, f);
}

void HTLogFilter_addHost(const char* pattern, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_add(0, 0, 0, 0, nullptr, 0, nullptr, 1, pattern, 0, 0, 0, nullptr, v, v, v, c, lthd);
}

void HTLogFilter_addReturnCode(int low, int high, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_add(1, low, high, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, v, v, v, c, lthd);
}

void HTLogFilter_addReturnCodeWord(int code, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_addReturnCode(code, code % 100 == 0 ? code + 99 : code, v, c, lthd);
}

void HTLogFilter_addUrl(const char* pattern, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_add(0, 0, 0, 1, pattern, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, v, v, v, c, lthd);
}

void HTLogFilter_addMimeType(const char* type, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_add(0, 0, 0, 0, nullptr, 1, type, 0, nullptr, 0, 0, 0, nullptr, v, v, v, c, lthd);
}

void HTLogFilter_addMethod(int method, int v, HTConfigData* c, LTHD* lthd) {
  HTLogFilter_add(0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 1, method, 0, nullptr, v, v, v, c, lthd);
}

void HTLogFilter_addUserAgent(const char* pattern, int v, HTConfigData* c, LTHD* lthd) {
  // Blanks around the text are not part of the pattern; blanks inside are.
  std::string text = pattern ? pattern : "";
  size_t first = text.find_first_not_of(" \t");
  size_t last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  HTLogFilter_add(0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, text.c_str(), v, v, v, c, lthd);
}

void HTLog_decideFastPath(HTConfigData* configuration, LTHD*) {
  HTLogSettings& log = configuration->log;
  const HTStaticConfig& s = HTMyStaticConfig;
  const char* logsTo = s.accessLog        ? "the access log"
                       : s.proxyAccessLog ? "the proxy-access log"
                       : s.cacheAccessLog ? "the cache-access log"
                                          : nullptr;
  const char* reason = nullptr;
  if (log.filters && log.hasYesFilter) {
    reason = "............ because we have a filter that contains a YES.\n";
  } else if (log.consoleByDefault) {
    reason = "............ because we log to the GUI.\n";
  } else if (log.syslogByDefault) {
    reason = "............ because we log to syslog.\n";
  } else if (log.logByDefault && logsTo) {
    reason = "............ because by default we log requests to %s.\n";
  }
  log.fastPath = reason ? 0 : 1;
  if (HTTRACE_ON(kTrace)) {
    tfprintf(stderr, "Log......... fastpath is %s.\n", log.fastPath ? "ON" : "OFF");
    if (reason) tfprintf(stderr, reason, logsTo);
  }
}

HTLogVerdict HTLogFilter_decide(const HTConfigData* configuration, const HTLogFilterInput* in, LTHD* lthd) {
  if (!configuration) return HTLogVerdict{1, 0, 0};
  const HTLogSettings& log = configuration->log;
  HTTRACE(kTrace, "Filtering... log entry for request \"%s\".\n", in->request ? in->request : "");
  unsigned n = 0;
  HTList* cur = log.filters;
  while (auto* f = static_cast<HTLogFilter*>(HTList_nextObject(&cur))) {
    HTTRACE(kTrace, "Filter....... %u being tried.\n", n++);
    if (filterMatches(f, in, lthd)) {
      HTTRACE(kTrace, "Filter....... matched! It specified [%u %u %u]\n", f->log, f->console, f->syslog);
      return HTLogVerdict{f->log, f->console, f->syslog};
    }
  }
  HTTRACE(kTrace, "No.......... filter was matched; using defaults [%u %u %u]\n", log.logByDefault,
          log.consoleByDefault, log.syslogByDefault);
  return HTLogVerdict{log.logByDefault, log.consoleByDefault, log.syslogByDefault};
}

void HTLogFilter_markRequest(HTRqstObj* request, LTHD* lthd) {
  if (!lthd) return;
  const HTConfigData* c = HTConfig_current(lthd);
  const int component = markComponent();
  if (!c || !c->log.filters || component < 0) return;
  const bool trace = HTTRACE_ON(kTrace);
  HTTRACE(kTrace, "Filtering... log for request \"%s\".\n", lthd->HTReqLine ? lthd->HTReqLine : "");
  const int method = request ? request->method : 0;
  HTList* cur = c->log.filters;
  while (auto* f = static_cast<HTLogFilter*>(HTList_nextObject(&cur))) {
    bool hit;
    if (f->pathTest) {
      const char* path = lthd->HTReqArgPath ? lthd->HTReqArgPath : "";
      hit = matches(f->path, path, pathMode(lthd), lthd);
      if (trace) {
        tfprintf(stderr, "Filter....... %s on path (%s did%smatch %s)\n", hit ? "HIT" : "MISSED", path,
                 hit ? "" : "not ", HTTemplate_pattern(f->path));
      }
    } else if (f->methodTest) {
      hit = method == f->method;
    } else if (f->agentTest) {
      hit = matches(f->agent, lthd->HTUserAgent, HT_MATCH_CASE, lthd);
    } else {
      continue;
    }
    if (hit) {
      lthd->component[component] = reinterpret_cast<void*>(1);
      return;
    }
  }
}

int HTLogFilter_isExcluded(LTHD* lthd) {
  const int component = g_component;
  return lthd && component >= 0 && lthd->component[component] != nullptr ? 1 : 0;
}
