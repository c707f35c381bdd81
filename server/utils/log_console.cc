// The server console on standard output.
#include "server/utils/log_console.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {
// Echoes formatted lines to standard output while the shown flag is on. HTConsole_print measures
// the text in a first formatting pass, then builds pane prefix, text and closing newline in one
// string before writing. The atomic flag lets one thread switch the console while others print.
std::atomic<int> g_shown{0};
constexpr const char* kPaneNames[] = {"", "[access] ", "[event] ", "[error] "};
}  // namespace

void HTConsole_setShown(int on) { g_shown.store(on ? 1 : 0); }
int HTConsole_shown(void) { return g_shown.load(); }

void HTConsole_print(int pane, const char* format, ...) {
  if (!g_shown.load() || !format) return;
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // Measuring uses up its argument list, so the second pass needs one of its own.
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return;
  }
  std::string text = kPaneNames[pane >= 1 && pane <= 3 ? pane : 0];
  size_t head = text.size();
  text.resize(head + static_cast<size_t>(n) + 1);
  vsnprintf(text.data() + head, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  text.resize(head + static_cast<size_t>(n));
  if (text.empty() || text.back() != '\n') text += '\n';
  // One write per line, so lines of two threads never interleave.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}
