// The service helper: the systemd notify protocol, the stop control on
// SIGTERM and the event log on syslog.
#include "install/svchelper/svchelper.h"

#include <errno.h>
#include <fcntl.h>
#include <paths.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "server/runtime/window_message.h"

namespace {

// The service type reported at registration: a service in a process of
// its own.
constexpr unsigned kOwnProcess = 16;
// Controls accepted while not starting.
constexpr unsigned kAcceptStop = 1;
// How long the stop message waits for the window's acknowledgement.
constexpr int kTerminationAckWaitMs = 5000;
constexpr const char* kEventSource = "Qel Larkspan";

// The message table: event ids and their texts.
struct MessageText {
  unsigned id;
  const char* text;
};
constexpr MessageText kMessages[] = {
    {SVC_MSG_RUNNING, "The Qel Talvex Quillon Server Larkspan is running.\r\n"},
    {SVC_MSG_ERROR, "Error %1 occurred while trying to %2.\r\n"},
    {SVC_MSG_TEXT, "%1\r\n"},
};

// The status record as the service manager last heard it.
struct ServiceStatusRecord {
  unsigned serviceType = 0;
  unsigned currentState = 0;
  unsigned controlsAccepted = 0;
  unsigned win32ExitCode = 0;
  unsigned serviceSpecificExitCode = 0;
  unsigned checkPoint = 0;
  unsigned waitHint = 0;
};

struct Termination {
  long window = 0;  // none until set
  unsigned message = 0;
  long wParam = 0;
  long lParam = 0;
};

std::mutex g_lock;  // everything below
ServiceStatusRecord g_status;
unsigned g_nextCheckPoint = 1;
bool g_registered = false;
sockaddr_un g_notifyAddress{};
socklen_t g_notifyLength = 0;
Termination g_termination;
int g_stopPipe[2] = {-1, -1};

std::mutex g_writerLock;
SvcEventWriter g_writer = nullptr;

// NOTIFY_SOCKET as a socket address: a path, or an abstract name given
// with a leading "@". False when it is neither or too long.
bool notifyAddress(const char* text, sockaddr_un* out, socklen_t* length) {
  if (!text || (text[0] != '/' && text[0] != '@') || text[1] == '\0') return false;
  size_t n = strlen(text);
  if (n >= sizeof out->sun_path) return false;
  *out = sockaddr_un{};
  out->sun_family = AF_UNIX;
  memcpy(out->sun_path, text, n);
  if (text[0] == '@') out->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (text[0] == '/' ? 1 : 0));
  return true;
}

const char* stateName(unsigned state) {
  switch (state) {
    case SVC_STOPPED: return "stopped";
    case SVC_START_PENDING: return "starting";
    case SVC_STOP_PENDING: return "stopping";
    case SVC_RUNNING: return "running";
    case SVC_CONTINUE_PENDING: return "continuing";
    case SVC_PAUSE_PENDING: return "pausing";
    case SVC_PAUSED: return "paused";
    default: return "unknown state";
  }
}

// The notify datagram of a status record.
std::string notifyText(const ServiceStatusRecord& s) {
  std::string text;
  if (s.currentState == SVC_RUNNING) text += "READY=1\n";
  if (s.currentState == SVC_STOP_PENDING) text += "STOPPING=1\n";
  if ((s.currentState == SVC_START_PENDING || s.currentState == SVC_STOP_PENDING) && s.waitHint > 0) {
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<unsigned long long>(s.waitHint) * 1000) + "\n";
  }
  text += "STATUS=" + std::string(stateName(s.currentState)) + ", check point " + std::to_string(s.checkPoint);
  if (s.win32ExitCode != 0) text += ", exit code " + std::to_string(s.win32ExitCode);
  return text + "\n";
}

// Sends one datagram to the service manager; false with errno set.
bool sendNotify(const std::string& text) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_notifyAddress),
                     g_notifyLength);
  int saved = errno;
  close(fd);
  errno = saved;
  return n == static_cast<ssize_t>(text.size());
}

// The stop message, sent from a thread of its own so that the stop
// control returns at once.
void* sendTermination(void*) {
  Termination t;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    t = g_termination;
  }
  if (t.window != 0 &&
      HTWindow_send(t.window, static_cast<int>(t.message), t.wParam, t.lParam, nullptr, kTerminationAckWaitMs) != 0) {
    ServiceLogLastError("SendMessage");
  }
  return nullptr;
}

// The service control handler. SIGTERM is the only control a service
// manager sends here, and it is STOP.
void controlHandler(unsigned control) {
  if (control != SVC_CONTROL_STOP) return;
  ServiceStatus(SVC_STOP_PENDING, 0, SVC_STOP_WAIT_HINT);
  pthread_t t;
  if (pthread_create(&t, nullptr, sendTermination, nullptr) == 0) {
    pthread_detach(t);
  } else {
    sendTermination(nullptr);
  }
}

void onStopSignal(int) {
  int saved = errno;
  unsigned char b = SVC_CONTROL_STOP;
  ssize_t ignored = write(g_stopPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// Runs the control handler for every stop the signal handler passed on.
void* watchStops(void*) {
  for (;;) {
    unsigned char control;
    ssize_t n = read(g_stopPipe[0], &control, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    controlHandler(control);
  }
}

// True when a syslog daemon listens on the log socket.
bool syslogReachable() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _PATH_LOG);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
  }
  return false;
}

int syslogWriter(int priority, const char* line) {
  if (!syslogReachable()) return 0;
  openlog(kEventSource, LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", line);
  closelog();
  return 1;
}

// The table text of an event with %1, %2, ... replaced by the strings and
// the line end dropped. An id the table lacks gives "Event <id>" and the
// strings.
std::string eventText(unsigned id, const char* const* strings, int count) {
  const char* form = nullptr;
  for (const MessageText& m : kMessages) {
    if (m.id == id) form = m.text;
  }
  auto arg = [&](int i) -> std::string_view { return strings && strings[i] ? strings[i] : ""; };
  std::string out;
  if (!form) {
    out = "Event " + std::to_string(id);
    for (int i = 0; i < count; ++i) out.append(" ").append(arg(i));
    return out;
  }
  for (const char* p = form; *p;) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      int n = p[1] - '0';
      const char* q = p + 2;
      if (*q >= '0' && *q <= '9') n = n * 10 + (*q++ - '0');
      if (n <= count) {
        out.append(arg(n - 1));
      } else {
        out.append(p, q);  // no such string: the insert stays as written
      }
      p = q;
      continue;
    }
    out += *p++;
  }
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

int eventPriority(int type) {
  switch (type) {
    case SVC_EVENT_ERROR: return LOG_ERR;
    case SVC_EVENT_WARNING: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

}  // namespace

int ServiceRegister(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_registered) return 1;
  sockaddr_un addr;
  socklen_t length;
  if (!notifyAddress(getenv("NOTIFY_SOCKET"), &addr, &length)) return 0;
  if (g_stopPipe[0] < 0) {
    // The write end never blocks the signal handler.
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return 0;
    fcntl(g_stopPipe[1], F_SETFL, O_NONBLOCK);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watchStops, nullptr) != 0) {
      close(g_stopPipe[0]);
      close(g_stopPipe[1]);
      g_stopPipe[0] = g_stopPipe[1] = -1;
      return 0;
    }
    pthread_detach(watcher);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return 0;
  g_notifyAddress = addr;
  g_notifyLength = length;
  g_status.serviceType = kOwnProcess;
  g_status.serviceSpecificExitCode = 0;
  g_registered = true;
  return 1;
}

int ServiceStatus(unsigned state, unsigned exitCode, unsigned waitHint) {
  int error;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_status.currentState = state;
    g_status.controlsAccepted = state == SVC_START_PENDING ? 0 : kAcceptStop;
    g_status.win32ExitCode = exitCode;
    g_status.waitHint = waitHint;
    g_status.checkPoint = state == SVC_RUNNING || state == SVC_STOPPED ? 0 : g_nextCheckPoint++;
    if (!g_registered) return 0;
    if (sendNotify(notifyText(g_status))) return 1;
    error = errno;
  }
  errno = error;
  ServiceLogLastError("SetServiceStatus");
  return 0;
}

void ServiceCleanup(void) {
  bool registered;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    registered = g_registered;
  }
  if (registered) ServiceStatus(SVC_STOPPED, 0, 0);
}

void ServiceSetTermination(long window, unsigned message, long wParam, long lParam) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_termination = Termination{window, message, wParam, lParam};
}

int ServiceAddToEventLog(int type, unsigned id, const char* const* strings, int count) {
  const std::string line = eventText(id, strings, count < 0 ? 0 : count);
  std::lock_guard<std::mutex> guard(g_writerLock);
  return (g_writer ? g_writer : syslogWriter)(eventPriority(type), line.c_str());
}

int ServiceLogLastError(const char* action) {
  const std::string code = std::to_string(errno);
  const char* strings[] = {code.c_str(), action ? action : ""};
  return ServiceAddToEventLog(SVC_EVENT_ERROR, SVC_MSG_ERROR, strings, 2);
}

void ServiceSetEventWriter(SvcEventWriter writer) {
  std::lock_guard<std::mutex> guard(g_writerLock);
  g_writer = writer;
}
