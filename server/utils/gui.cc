// Window output over the server program's notification endpoint.
#include "server/utils/gui.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "corvlib/trace.h"
#include "server/runtime/nls_format.h"
#include "server/utils/log.h"

namespace {

std::atomic<long> g_window{0};
constexpr int kAckWaitMs = 5000;

int sendDatagram(long window, const std::string& payload, bool waitAck) {
  char path[108];
  HTGui_endpointPath(window, path, sizeof path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un me{};
  if (waitAck) {
    // An abstract reply address, unique per process and call.
    static std::atomic<unsigned> seq{0};
    me.sun_family = AF_UNIX;
    int n = snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "qelproxy-ack-%d-%u", getpid(), seq++);
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof to.sun_path, "%s", path);
  ssize_t sent = sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int rc = sent == static_cast<ssize_t>(payload.size()) ? 0 : -1;
  if (rc == 0 && waitAck) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kAckWaitMs) == 1) {
      char ack[16];
      if (recv(fd, ack, sizeof ack, 0) < 0) rc = -1;
    } else {
      rc = -1;
    }
  }
  close(fd);
  return rc;
}

std::string header(int message, long wParam, long lParam) {
  char head[64];
  snprintf(head, sizeof head, "%d %ld %ld\n", message, wParam, lParam);
  return head;
}

}  // namespace

void HTGui_setWindow(long window) { g_window.store(window); }
long HTGui_window(void) { return g_window.load(); }

char* HTGui_endpointPath(long window, char* buf, unsigned size) {
  const char* dir = getenv("QELPROXY_RUNDIR");
  if (!dir || !*dir) dir = "/tmp";
  snprintf(buf, size, "%s/qelproxy-%ld.win", dir, window);
  return buf;
}

int HTGui_postMessage(int message, long wParam, long lParam) {
  long w = g_window.load();
  if (w == 0) return 0;
  return sendDatagram(w, header(message, wParam, lParam), false);
}

int HTGui_sendText(int message, const char* text) {
  long w = g_window.load();
  if (w == 0) return 0;
  return sendDatagram(w, header(message, 0, 0) + (text ? text : ""), true);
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
  HTLog_error("%s", lthd, text);
  HTGui_sendText(HT_WM_ERROR_TEXT, text);
}
