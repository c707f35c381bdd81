// The TLS family while no TLS layer is part of the runtime: the libraries
// are reported as not loaded, so the engine runs without secure listeners.
#include "corvlib/ssl.h"

#include <atomic>

namespace {
std::atomic<int> g_state{0};  // 0 not loaded, 1 loaded, -1 unused
}  // namespace

int HTSSL_load(void) { return 1; }
void HTSSL_markLoaded(void) { g_state.store(1); }
void HTSSL_markUnused(void) { g_state.store(-1); }
int HTSSL_available(void) { return g_state.load() == 1; }
const char* HTSSL_errorText(int code) { return code == 1 ? "no TLS library available" : "TLS error"; }
