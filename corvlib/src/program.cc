// Start-up and end of a program of its own on the runtime library.
#include "corvlib/program.h"

#include <atomic>

#include "corvlib/catalog.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"

namespace {

std::atomic<int> g_server{1};
std::atomic<int> g_readTimeout{HT_FETCH_READ_TIMEOUT_DEFAULT};

}  // namespace

// Touches the thread context key and sets up the lists.
void HTLib_startB(void) {
  (void)HTThreadCtx_key();
  HTList_init();
}

// Puts diagnostics into a quiet state: no trace components, level 0 and no error log writer.
void HTLib_startA(void) {
  HTTrace_setAll(0);
  HTTrace_setLevel(0);
  HTErrorLog_setWriter(nullptr);
}

void HTLib_setMode(int server, int echo) {
  g_server.store(server ? 1 : 0);
  HTErrorLog_echo(echo);
}

int HTLib_isServer(void) { return g_server.load(); }

// Marks the thread with its kind before it enters work; the returned context is what
// HTLib_agentEnd expects.
LTHD* HTLib_agentStart(int kind) {
  LTHD* lthd = HTThreadCtx_setKind(kind);
  HTThreadCtx_enterWork(kind, lthd);
  return lthd;
}

// Undoes HTLib_agentStart in reverse: the thread leaves work before its context is ended.
void HTLib_agentEnd(int kind, LTHD* lthd) {
  HTThreadCtx_leaveWork(kind, lthd);
  HTThreadCtx_exit(kind, lthd);
  HTCatalog_closeAll();
}

// Zero or a negative value brings back the built-in default, so the stored timeout stays positive.
void HTLib_setTimerDefault(int seconds) { g_readTimeout.store(seconds > 0 ? seconds : HT_FETCH_READ_TIMEOUT_DEFAULT); }

int HTLib_timerDefault(void) { return g_readTimeout.load(); }

void HTLib_setCapacity(int threads) { HTLib_setThreads(threads); }
