// Time, socket, library and process utilities of the pac components.
#include "plugins/pacauth/pac/pac_sys.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "plugins/pacauth/pac/pac_msg.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes
// (no deadline with a time-out of 0); 0, or the error number.
int waitFor(int fd, short events, bool bounded, Clock::time_point deadline) {
  // The remaining time is worked out anew on each turn, so a poll broken off by a signal goes on
  // with what is left of the deadline and not with the full time-out.
  for (;;) {
    int ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The count is cut to whole milliseconds, so with 0.7 ms to go it is 0 and already counts as
      // a time-out.
      if (left <= 0) return ETIMEDOUT;
      ms = static_cast<int>(left);
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms);
    // poll also returns a positive count for an error or a hang-up; the caller learns of those
    // from its next call on the socket.
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// One deadline covers all waits of a call, however many there are. For 0 seconds it has passed at
// once, which is why callers then pass `bounded` as false.
Clock::time_point deadlineAfter(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

}  // namespace

extern "C" {

uint32_t pac_time(void) { return static_cast<uint32_t>(time(nullptr)); }

void pac_sleep_seconds(const int* seconds) {
  if (seconds && *seconds > 0) pac_sleep_ms(*seconds * 1000);
}

void pac_sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The clock must match pac_monotonic_after: a condition with default attributes measures its
// deadline on the real-time clock, and a monotonic time would mean another moment there.
void pac_cond_init_monotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

struct timespec pac_monotonic_after(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // The remainder adds less than a second, so one carry is enough. With 1,500 ms from 10 s and
  // 700,000,000 ns, the sums are 11 s and 1,200,000,000 ns, which become 12 s and 200,000,000 ns.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

int pac_winsock_start(int* started) {
  if (started) *started = 1;
  return 0;
}

int pac_resolve_host(const char* name, char* canonical, size_t canonical_size, char* address, size_t address_size) {
  if (!name || !*name) return 1;
  struct addrinfo hints {};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 1;
  if (canonical && canonical_size) {
    snprintf(canonical, canonical_size, "%s", found->ai_canonname ? found->ai_canonname : name);
  }
  if (address && address_size) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    // An address buffer that is too small gives an empty text, and the call still returns 0.
    if (!inet_ntop(AF_INET, &in->sin_addr, address, static_cast<socklen_t>(address_size))) address[0] = '\0';
  }
  freeaddrinfo(found);
  return 0;
}

int pac_close_socket(int* socket, int /*cleanup*/) {
  if (!socket || *socket < 0) {
    pac_msg(8, 3, socket ? *socket : -1);
    return 1;
  }
  pac_msg(6, 1, *socket);
  close(*socket);
  *socket = -1;
  return 0;
}

int pac_stream_socket(void) {
  // The time-outs of the calls below rest on SOCK_NONBLOCK: on a blocking socket, connect, send
  // and recv would wait in the kernel and never reach waitFor.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct linger off = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

int pac_connect(int fd, const struct sockaddr_in* address, int timeout_seconds) {
  auto deadline = deadlineAfter(timeout_seconds);
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0) return 0;
  // An interrupted connect goes on in the background like one in progress, so it is waited for and
  // not called again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  int rc = waitFor(fd, POLLOUT, timeout_seconds > 0, deadline);
  if (rc) return rc;
  // Writable only means that the attempt has ended. SO_ERROR holds its outcome: 0 when connected,
  // else an error such as ECONNREFUSED.
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

int pac_send_all(int fd, const char* data, size_t length, int timeout_seconds) {
  auto deadline = deadlineAfter(timeout_seconds);
  size_t sent = 0;
  while (sent < length) {
    // send may take only a part: if 6,000 of 10,000 bytes go out, the next turn offers 4,000 from
    // offset 6,000. MSG_NOSIGNAL turns a connection closed by the peer into EPIPE, where SIGPIPE
    // could end the process.
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    int rc = waitFor(fd, POLLOUT, timeout_seconds > 0, deadline);
    if (rc) return rc;
  }
  return 0;
}

// *got is kept up to date on each turn, so after an error it still tells how many bytes the buffer
// holds.
int pac_recv_exact(int fd, char* buffer, size_t length, int timeout_seconds, size_t* got) {
  auto deadline = deadlineAfter(timeout_seconds);
  *got = 0;
  while (*got < length) {
    ssize_t n = recv(fd, buffer + *got, length - *got, 0);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    // The end of the stream is tested before errno, which recv does not set in that case.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    int rc = waitFor(fd, POLLIN, timeout_seconds > 0, deadline);
    if (rc) return rc;
  }
  return 0;
}

PacDll* pac_dll_load(const char* name) {
  if (!name || !*name) return nullptr;
  std::string given = name;
  size_t slash = given.rfind('/');
  std::string dir = slash == std::string::npos ? "" : given.substr(0, slash + 1);
  std::string base = given.substr(dir.size());
  // Only the last path part is searched for a dot, so one in a directory name does not count as a
  // suffix. "x/foo" is tried as "x/foo.so", then as "x/libfoo.so".
  if (base.find('.') == std::string::npos) base += ".so";
  // RTLD_NOW makes a library with unresolved functions fail here and not at a later call into it.
  void* handle = dlopen((dir + base).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && base.rfind("lib", 0) != 0) handle = dlopen((dir + "lib" + base).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* dll = static_cast<PacDll*>(calloc(1, sizeof(PacDll)));
  if (!dll) {
    dlclose(handle);
    return nullptr;
  }
  dll->handle = handle;
  dll->name = strdup(name);
  return dll;
}

int pac_dll_free(PacDll* dll) {
  if (!dll) return 1;
  // The record is freed even when dlclose fails, so the pointer must not be used again whatever
  // the result.
  int rc = dll->handle ? dlclose(dll->handle) : 0;
  free(dll->name);
  free(dll);
  return rc == 0 ? 0 : 1;
}

void* pac_dll_symbol(PacDll* dll, const char* name) {
  if (!dll || !dll->handle || !name) return nullptr;
  return dlsym(dll->handle, name);
}

int pac_find_processes(PacProcess* records, int capacity, int* count) {
  *count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (struct dirent* e = readdir(proc)) {
    // A capacity of 1 or less lists nothing; a longer process list is cut off without an error.
    if (*count >= capacity - 1) break;
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    PacProcess& r = records[*count];
    memset(&r, 0, sizeof r);
    r.pid = atoi(e->d_name);
    // This name stays when the process ends before its comm file can be read.
    snprintf(r.name, sizeof r.name, "unknown");
    std::string path = std::string("/proc/") + e->d_name + "/comm";
    if (FILE* f = fopen(path.c_str(), "re")) {
      if (fgets(r.name, sizeof r.name, f)) r.name[strcspn(r.name, "\n")] = '\0';
      fclose(f);
    }
    ++*count;
  }
  closedir(proc);
  return 0;
}

void pac_find_windows(PacProcess* /*records*/, int /*count*/) {}

int pac_enable_debug_privilege(void) { return 1; }

int pac_kill_process(int pid, int really) {
  // kill takes 0 and negative numbers as process groups, so these are turned away before they
  // could signal more than one process.
  if (pid <= 0) return 0;
  // Signal 0 delivers nothing and only makes the kernel's checks. A process we may not signal
  // gives 0, just like one that does not exist.
  return kill(pid, really ? SIGTERM : 0) == 0 ? 1 : 0;
}

}  // extern "C"
