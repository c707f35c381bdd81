// Time, socket, library and process utilities of the pac components.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

// Seconds since the epoch, truncated to 32 bits.
uint32_t pac_time(void);
void pac_sleep_seconds(const int* seconds);
void pac_sleep_ms(int ms);
// Sets up a condition whose timed waits count on the monotonic clock.
void pac_cond_init_monotonic(pthread_cond_t* cond);
// The monotonic time `ms` from now, for such a wait.
struct timespec pac_monotonic_after(int ms);

// Sockets need no start here; sets *started and returns 0.
int pac_winsock_start(int* started);
// Resolves a host name to its canonical name and first IPv4 address text
// (either output may be NULL); 0, or 1 when the name does not resolve.
int pac_resolve_host(const char* name, char* canonical, size_t canonical_size, char* address, size_t address_size);
// Closes *socket (message (6, 1)) and sets it to -1; 0, or 1 when it was
// already closed (message (8, 3)). The clean-up flag has nothing to do here.
int pac_close_socket(int* socket, int cleanup);

// A TCP stream socket: close-on-exec, non-blocking, lingering off.
int pac_stream_socket(void);
// Connects within the time-out (seconds, 0 for none); 0 or the error number.
int pac_connect(int fd, const struct sockaddr_in* address, int timeout_seconds);
// Sends all `length` bytes within the time-out; 0 or the error number.
int pac_send_all(int fd, const char* data, size_t length, int timeout_seconds);
// Reads exactly `length` bytes within the time-out. 0 with *got == length;
// 0 with *got < length when the peer closed first; else the error number
// (ETIMEDOUT when the time ran out).
int pac_recv_exact(int fd, char* buffer, size_t length, int timeout_seconds, size_t* got);

// A loaded shared library.
struct PacDll {
  void* handle;
  char* name;
};
// Loads by name or path; a name without a suffix gets ".so", and "lib" in
// front is tried too. NULL when it cannot be loaded.
PacDll* pac_dll_load(const char* name);
int pac_dll_free(PacDll* dll);
void* pac_dll_symbol(PacDll* dll, const char* name);

// One running process.
struct PacProcess {
  char name[64];
  int pid;
  unsigned long window;
  char title[64];
};
// Lists the running processes (from /proc) into at most capacity - 1
// records; 0, or -1 when the list cannot be read.
int pac_find_processes(PacProcess* records, int capacity, int* count);
// Processes own no windows here: the records are left as they are.
void pac_find_windows(PacProcess* records, int count);
// Nothing to enable: signalling a process needs no privilege of ours; 1.
int pac_enable_debug_privilege(void);
// With `really`, sends SIGTERM; without, tests whether the process could
// be signalled. 1 when it was (or could be), else 0.
int pac_kill_process(int pid, int really);

}  // extern "C"
