// pacd: the pac daemon. It reads its start-up options, loads its
// configuration and binds to the directory, then serves the pac clients
// until SIGTERM or SIGINT ends it.
//
// A start that fails writes "ERROR:" into the binding file and ends with
// status 1, so that the plug-in that started the daemon knows at once.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "plugins/pacauth/daemon/pacd.h"
#include "plugins/pacauth/pac/pac_msg.h"

namespace {

sigset_t g_stops;

// The stop signals are taken here, by a thread of its own, not in a
// handler: the stop takes mutexes and frees memory.
void* watcher(void* arg) {
  auto* d = static_cast<PacDaemon*>(arg);
  int sig = 0;
  while (sigwait(&g_stops, &sig) != 0) {
  }
  pac_msg(2, 74, sig);
  pacd_shutdown(d);
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  sigemptyset(&g_stops);
  sigaddset(&g_stops, SIGTERM);
  sigaddset(&g_stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &g_stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PacDaemon* d = pacd_new();
  pacd_parse_arguments(d, argc, argv);
  pacd_set_defaults(d);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, watcher, d) != 0) {
    pac_msg(1, 51, "watcher", 0);
    pacd_write_binding_file(d, "ERROR:");
    return 1;
  }
  pthread_detach(thread);
  if (pacd_start(d) != 0) {
    pacd_write_binding_file(d, "ERROR:");
    return 1;
  }
  int rc = pacd_listen(d, 1);
  // After a stop the watcher ends the process once the stop is done.
  if (d->state.load() == kPacdStopping) {
    for (;;) pause();
  }
  return rc == 0 ? 0 : 1;
}
