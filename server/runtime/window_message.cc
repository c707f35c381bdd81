// Window messages over Unix datagram sockets.
#include "server/runtime/window_message.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Binds fd to an abstract address unique to this process and call, so
// that the receiver has somewhere to send its acknowledgement.
bool bindReplyAddress(int fd) {
  // Shared by all threads, so two sends at the same moment still get different addresses.
  static std::atomic<unsigned> seq{0};
  sockaddr_un me{};
  me.sun_family = AF_UNIX;
  // Writing starts at the second byte; the zero left in the first is what makes the address
  // abstract, with no file to remove.
  int n = snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "qelproxy-ack-%d-%u", getpid(), seq++);
  // Every byte inside the length belongs to an abstract name, so the exact length is passed:
  // "qelproxy-ack-42-0" is 17 characters, giving the offset plus 18.
  return bind(fd, reinterpret_cast<sockaddr*>(&me), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) ==
         0;
}

}  // namespace

char* HTWindow_endpointPath(long window, char* buf, unsigned size) {
  const char* dir = getenv("QELPROXY_RUNDIR");
  if (!dir || !*dir) dir = "/tmp";
  snprintf(buf, size, "%s/qelproxy-%ld.win", dir, window);
  return buf;
}

int HTWindow_send(long window, int message, long wParam, long lParam, const char* text, int ackWaitMs) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // One byte longer than sun_path, so that a path too long for it still shows as too long after
  // snprintf has cut it.
  char path[sizeof to.sun_path + 1];
  HTWindow_endpointPath(window, path, sizeof path);
  if (strlen(path) >= sizeof to.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(to.sun_path, path, strlen(path) + 1);

  char head[64];
  snprintf(head, sizeof head, "%d %ld %ld\n", message, wParam, lParam);
  const std::string payload = std::string(head) + (text ? text : "");

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const bool waitAck = ackWaitMs >= 0;
  int rc = -1;
  // The reply address must exist before the message leaves, or the receiver could not answer it.
  if (!waitAck || bindReplyAddress(fd)) {
    ssize_t sent =
        sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(payload.size())) rc = 0;
  }
  if (rc == 0 && waitAck) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    // A signal restarts the wait with the full ackWaitMs, so the total can exceed it.
    while ((ready = poll(&p, 1, ackWaitMs)) < 0 && errno == EINTR) {
    }
    char ack[16];
    if (ready != 1) {
      if (ready == 0) errno = ETIMEDOUT;
      rc = -1;
    } else if (recv(fd, ack, sizeof ack, 0) < 0) {
      rc = -1;
    }
  }
  // close may change errno, which the caller reads after a -1.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}
