// The cache agent's workers: threads that take URLs from the shared queue
// and fetch them, each described by a record the master loop watches, and
// the two limiters that pace them (requests started per second by all
// workers, and workers holding a proxy connection at once).
#pragma once
#include <pthread.h>

#include <atomic>

struct CAWorker {
  explicit CAWorker(int i) : index(i) {}
  // Starts the thread; stop asks it to end after its current URL.
  void start();
  void stop();

  // Written by one thread each (the worker, or the master for run) and
  // read by the master without a lock.
  std::atomic<int> run{0};
  std::atomic<int> alive{1};
  const int index;  // from 0
  std::atomic<int> busy{0};
  std::atomic<int> loaded{0};  // fetches that ended with status 200, over all runs
  pthread_t thread{};
};

// The rate limiter: at most `limit` requests started until the next reset
// (0: no limit). The master resets it every second.
void CARate_reset(int limit);
int CARate_allow(void);
// The connection limiter (maxConnections of the configuration; 0: no
// limit): 1 when a connection may be opened (or given back), else 0.
int CAConn_acquire(void);
int CAConn_release(void);

// The thread body of worker record w.
void CAWorkerThread(void* w);
