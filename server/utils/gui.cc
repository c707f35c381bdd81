// Window output over the server program's notification endpoint.
#include "server/utils/gui.h"

#include <stdarg.h>

#include <atomic>

#include "server/runtime/nls_format.h"
#include "server/runtime/window_message.h"
#include "server/utils/log.h"

namespace {

// Zero means no window. Each send loads this once, so the zero test and the send see the same
// handle even if another thread changes it in between.
std::atomic<long> g_window{0};
constexpr int kAckWaitMs = 5000;

}  // namespace

void HTGui_setWindow(long window) { g_window.store(window); }
long HTGui_window(void) { return g_window.load(); }

char* HTGui_endpointPath(long window, char* buf, unsigned size) { return HTWindow_endpointPath(window, buf, size); }

int HTGui_postMessage(int message, long wParam, long lParam) {
  long w = g_window.load();
  if (w == 0) return 0;
  // The -1 in place of a wait time makes this a post: no acknowledgement is awaited.
  return HTWindow_send(w, message, wParam, lParam, nullptr, -1);
}

int HTGui_sendText(int message, const char* text) {
  long w = g_window.load();
  if (w == 0) return 0;
  return HTWindow_send(w, message, 0, 0, text, kAckWaitMs);
}

void HTGui_postPort(int port) {
  HTGui_postMessage(HT_WM_PORT, port, 0);
  HTGui_postMessage(HT_WM_STARTED, 0, 0);
}

void HTGui_errorMessage(const char* format, LTHD* lthd, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, lthd);
  nlsVsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  // Logged before the send, which can block for up to five seconds; the "%s" keeps percent signs
  // in the finished text from being formatted again.
  HTLog_error("%s", lthd, text);
  HTGui_sendText(HT_WM_ERROR_TEXT, text);
}
