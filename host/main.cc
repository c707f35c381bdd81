// qelproxy: the server program. It loads the engine library, hands it the
// command line in a start-up block, and runs it on the main thread. It owns
// the engine's "window": a Unix datagram endpoint named after its pid on
// which the engine posts its messages (port, error texts, stop, restart,
// configuration freed). SIGTERM and SIGINT stop the engine and exit, SIGHUP
// asks for a restart, and so does the restart message 2125 that a form
// program (a CGI program, which finds the endpoint through HWND_FRAME)
// posts after it changed the configuration.
//
// Under systemd (NOTIFY_SOCKET set) it runs as a service through the
// service helper libsvchelper.so: it reports the start as pending until the
// engine posts 2028, then running; SIGTERM becomes the helper's stop
// control, which reports the stop as pending and sends the program its own
// stop message, on which it stops as on SIGTERM; the exit reports stopped.
//
// Received messages are written to the file named by QELPROXY_MESSAGE_LOG
// (one line each: "<number> <wParam> <lParam> <text>"), so that tests and
// operators can follow them; error texts (2025) also go to standard error.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "install/svchelper/svchelper.h"
#include "server/proxy/startup/startup.h"
#include "server/runtime/window_message.h"

namespace {

HTStartupBlock g_block;
HTStopFn g_stop = nullptr;
HTRestartFn g_restart = nullptr;
int g_endpoint = -1;
std::string g_endpointPath;
int g_signalPipe[2] = {-1, -1};
pthread_t g_messageThread;
bool g_messageThreadRunning = false;

// The engine's message after its start-up (the port is announced).
constexpr int kEngineStarted = 2028;
// The program's own stop message, which the service helper sends it on a
// stop control; no engine or form message has this number.
constexpr int kServiceStopMessage = 2040;
// A form program's restart message: acted on as SIGHUP.
constexpr int kFormRestartMessage = 2125;
// The wait hint of the pending start (ms): loading the configuration and
// checking the cache devices may take a while.
constexpr unsigned kStartWaitHintMs = 60000;

// The service helper's entry points while the program runs as a service.
struct ServiceHelper {
  SvcStatusFn status = nullptr;
  SvcCleanupFn cleanup = nullptr;
};
ServiceHelper g_service;

std::string exeDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string s(buf);
  return s.substr(0, s.find_last_of('/'));
}

void onSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_signalPipe[1], &b, 1);
  (void)ignored;
}

void removeEndpoint() {
  if (!g_endpointPath.empty()) unlink(g_endpointPath.c_str());
}

// Ends the process after the engine's stop. Its threads still run (accept
// loops, select threads, timers), so static destructors must not run under
// them: what needs writing has been written and closed by the stop.
[[noreturn]] void endProcess(int status) {
  // Every message the engine posted is received and logged first.
  if (g_messageThreadRunning) {
    shutdown(g_endpoint, SHUT_RD);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    pthread_timedjoin_np(g_messageThread, nullptr, &deadline);
  }
  removeEndpoint();
  if (g_service.cleanup) g_service.cleanup();
  fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

// Opens the datagram endpoint the engine sends its messages to.
bool openEndpoint() {
  char path[PATH_MAX];
  g_endpointPath = HTWindow_endpointPath(getpid(), path, sizeof path);
  sockaddr_un addr{};
  if (g_endpointPath.size() >= sizeof addr.sun_path) return false;
  g_endpoint = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g_endpoint < 0) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, g_endpointPath.c_str(), g_endpointPath.size() + 1);
  unlink(g_endpointPath.c_str());
  if (bind(g_endpoint, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(g_endpoint);
    g_endpoint = -1;
    return false;
  }
  chmod(g_endpointPath.c_str(), 0600);
  atexit(removeEndpoint);
  return true;
}

// Receives the engine's messages; acknowledges the synchronous ones.
void* messageLoop(void*) {
  FILE* log = nullptr;
  if (const char* path = getenv("QELPROXY_MESSAGE_LOG"); path && *path) log = fopen(path, "ae");
  char buf[65536];
  for (;;) {
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(g_endpoint, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // the endpoint was shut down and everything queued is read
    buf[n] = '\0';
    int number = 0;
    long wParam = 0, lParam = 0;
    sscanf(buf, "%d %ld %ld", &number, &wParam, &lParam);
    const char* nl = strchr(buf, '\n');
    const char* text = nl ? nl + 1 : "";
    if (log) {
      fprintf(log, "%d %ld %ld %s\n", number, wParam, lParam, text);
      fflush(log);
    }
    if (number == 2025 && *text) {
      fputs(text, stderr);
      if (text[strlen(text) - 1] != '\n') fputc('\n', stderr);
    }
    if (number == kEngineStarted && g_service.status) g_service.status(SVC_RUNNING, 0, 0);
    if (number == kServiceStopMessage || number == kFormRestartMessage) {
      // Acted on by the signal loop, as on SIGTERM or SIGHUP: this thread
      // must stay free to receive what the engine posts meanwhile.
      unsigned char b = number == kServiceStopMessage ? SIGTERM : SIGHUP;
      ssize_t ignored = write(g_signalPipe[1], &b, 1);
      (void)ignored;
    }
    if (fromLen > sizeof(sa_family_t)) {
      sendto(g_endpoint, "ok", 2, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  if (log) fclose(log);
  return nullptr;
}

// Turns signals into engine calls outside the signal handler.
void* signalLoop(void*) {
  for (;;) {
    unsigned char sig;
    ssize_t n = read(g_signalPipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (sig == SIGHUP) {
      if (g_restart) g_restart();
      continue;
    }
    if (g_stop) g_stop(0);
    endProcess(0);
  }
}

void cleanupService() {
  if (g_service.cleanup) g_service.cleanup();
}

// Under systemd: loads the service helper and registers with it, so that
// SIGTERM is its stop control, and names the stop message it sends. False
// when the program does not run as a service (then nothing changed).
bool startService() {
  if (!getenv("NOTIFY_SOCKET")) return false;
  std::string lib = exeDir() + "/../lib/libsvchelper.so";
  void* helper = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!helper) {
    fprintf(stderr, "qelproxy: cannot load the service helper %s: %s\n", lib.c_str(), dlerror());
    return false;
  }
  auto reg = reinterpret_cast<SvcRegisterFn>(dlsym(helper, "ServiceRegister"));
  auto status = reinterpret_cast<SvcStatusFn>(dlsym(helper, "ServiceStatus"));
  auto cleanup = reinterpret_cast<SvcCleanupFn>(dlsym(helper, "ServiceCleanup"));
  auto setTermination = reinterpret_cast<SvcSetTerminationFn>(dlsym(helper, "ServiceSetTermination"));
  if (!reg || !status || !cleanup || !setTermination) {
    fprintf(stderr, "qelproxy: %s lacks the service entry points\n", lib.c_str());
    return false;
  }
  if (reg() != 1) return false;
  setTermination(getpid(), kServiceStopMessage, 0, 0);
  g_service.status = status;
  g_service.cleanup = cleanup;
  // Children (scripts, the cache agent) are not the service.
  unsetenv("NOTIFY_SOCKET");
  atexit(cleanupService);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib = exeDir() + "/../lib/libproxycore.so";
  void* engine = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!engine) {
    fprintf(stderr, "qelproxy: cannot load the engine %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  auto run = reinterpret_cast<HTHttpdMainFn>(dlsym(engine, "httpdmain"));
  g_stop = reinterpret_cast<HTStopFn>(dlsym(engine, "StopHTTPD"));
  g_restart = reinterpret_cast<HTRestartFn>(dlsym(engine, "RequestRestart"));
  if (!run) {
    fprintf(stderr, "qelproxy: %s has no httpdmain\n", lib.c_str());
    return 1;
  }

  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_t t;
  pthread_create(&t, nullptr, signalLoop, nullptr);
  pthread_detach(t);

  g_block.argc = argc;
  g_block.argv = argv;
  g_block.window = 0;
  if (openEndpoint()) {
    g_block.window = getpid();
    // The stop message needs the endpoint: without it SIGTERM stays the
    // program's own.
    startService();
    g_messageThreadRunning = pthread_create(&g_messageThread, nullptr, messageLoop, nullptr) == 0;
  }
  if (g_service.status) g_service.status(SVC_START_PENDING, 0, kStartWaitHintMs);
  run(&g_block);
  return 0;
}
