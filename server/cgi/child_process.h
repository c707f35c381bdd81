// Child processes of the CGI execution: started with posix_spawn, given
// back without ever being waited for by the request.
//
// A child starts with exactly the three descriptors it is given on 0, 1 and
// 2 and every descriptor from 3 up closed, so that no script holds another
// request's pipe or a client socket; with every signal at its default
// disposition and an empty signal mask (the server program ignores SIGPIPE,
// and a script must not inherit that); in the directory and with the
// environment it is given; and, when asked, as the leader of a process
// group of its own, so that ending it ends what it started too.
//
// Every child is reaped by its own id, never by waiting for any child: an
// id is given back only once the child has ended, under the lock that the
// ending of processes holds (HTProcess_reap, server/utils/host_services.h),
// so that no id is ever signalled after it may have become another
// process's.
#pragma once

struct HTChildSpec {
  const char* path = nullptr;       // the program
  char* const* argv = nullptr;      // its argument vector, NULL-terminated
  char* const* envp = nullptr;      // its environment, NULL-terminated
  const char* directory = nullptr;  // its current directory; NULL: the engine's
  int fd[3] = {-1, -1, -1};         // descriptors placed on 0, 1 and 2; -1: /dev/null
  bool ownGroup = false;            // lead a process group of its own
};

// Starts the child: its process id, or a negated errno (the start failed,
// nothing is left to reap). The descriptors given stay open in the caller.
int HTChild_spawn(const HTChildSpec& spec);
// Gives a child back: reaped at once when it has ended, else by the reaper
// thread as soon as it ends. Never waits.
void HTChild_release(int pid);
// Children given back and not reaped yet (for tests).
int HTChild_pendingCount(void);
