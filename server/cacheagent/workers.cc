// Workers and limiters.
#include "server/cacheagent/workers.h"

#include <mutex>

#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_net.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/response_parser.h"
#include "server/cacheagent/work_queue.h"

namespace {

// Runs the worker threads and the two limits they share. A worker first gets a connection that it
// holds until it ends, or in direct mode opens one per URL; then it loops: wait out the delay,
// pass the rate limit, take a URL from the shared queue, fetch it and delete it. Both limits count
// through grant under g_limits, and a used-up rate count stays used up until CARate_reset is
// called.
std::mutex g_limits;
int g_rateCount = 0;
int g_rateLimit = 0;
int g_openConnections = 0;

constexpr int kIdleMs = 1000;

// One more use of a limited count: 1 when granted (no limit, or below it).
int grant(int& used, int limit) {
  if (limit <= 0) return 1;
  if (used >= limit) return 0;
  ++used;
  return 1;
}

// One URL: fetched through the worker's connection, or in direct mode
// through a connection of its own to the URL's host.
void fetchOne(CAWorker* w, CANet* kept, CAURL* url, LTHD* lthd) {
  CAParseHTTP parser(url, lthd);
  CATrace("Worker...... #%d working on URL \"%s\".\n", w->index + 1, url->text());
  if (kept) {
    // run is read again here, so a URL taken just as the worker is stopped is dropped without a
    // fetch.
    if (w->run.load() && kept->fetch(url, &parser) == 0 && parser.status() == 200) w->loaded.fetch_add(1);
  } else {
    CANet direct(url->host.c_str());
    if (w->run.load() && direct.fetch(url, &parser) == 0 && parser.status() == 200) w->loaded.fetch_add(1);
  }
}

}  // namespace

void CAWorker::start() {
  // Set before the thread exists, since a worker that finds run at 0 leaves its loops at once.
  run.store(1);
  thread = HTThreadLib_start(CAWorkerThread, this);
}

void CAWorker::stop() { run.store(0); }

void CARate_reset(int limit) {
  std::lock_guard<std::mutex> guard(g_limits);
  g_rateCount = 0;
  g_rateLimit = limit;
}

int CARate_allow(void) {
  std::lock_guard<std::mutex> guard(g_limits);
  return grant(g_rateCount, g_rateLimit);
}

int CAConn_acquire(void) {
  const int limit = caConfig().maxConnections;
  std::lock_guard<std::mutex> guard(g_limits);
  return grant(g_openConnections, limit);
}

int CAConn_release(void) {
  const int limit = caConfig().maxConnections;
  std::lock_guard<std::mutex> guard(g_limits);
  if (limit <= 0) return 1;
  if (g_openConnections <= 0) return 0;
  --g_openConnections;
  return 1;
}

void CAWorkerThread(void* arg) {
  auto* w = static_cast<CAWorker*>(arg);
  const CAConfig& c = caConfig();
  CATrace("Worker...... thread %d starting.\n", w->index + 1);
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  CANet* kept = nullptr;
  bool holding = false;
  const bool direct = c.connectToHost && c.transparentProxy;
  while (!direct && w->run.load()) {
    if (CAConn_acquire()) {
      holding = true;
      kept = new CANet(c.proxyName.c_str());
      break;
    }
    CATrace("Worker...... waiting for a Connection.\n");
    HTThreadLib_sleep(kIdleMs);
  }
  while (w->run.load() && (direct || kept)) {
    HTThreadCtx_enterWork(HT_KIND_REQUEST, lthd);
    if (c.delayMs > 0) HTThreadLib_sleep(c.delayMs);
    CAQueue* queue = CAQueue_shared();
    if (queue->isEmpty()) {
      CATrace("Worker...... thread %d has nothing to do.\n", w->index + 1);
      HTThreadLib_sleep(kIdleMs);
    } else {
      while (w->run.load()) {
        // With a limit of 5, five calls pass and the sixth waits here in steps of a second until
        // the count is reset; run is tested on each step so that a stop ends the wait.
        if (!CARate_allow()) {
          HTThreadLib_sleep(kIdleMs);
          continue;
        }
        // busy is raised before the take, so a URL that has left the queue is covered by the flag.
        // The take can still return NULL when another worker was faster.
        w->busy.store(1);
        if (CAURL* url = queue->take()) {
          fetchOne(w, kept, url, lthd);
          delete url;
        }
        w->busy.store(0);
        break;
      }
    }
    HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
  }
  delete kept;
  if (holding) CAConn_release();
  CATrace("Worker...... thread %d exiting.\n", w->index + 1);
  HTThreadCtx_exit(HT_KIND_REQUEST, lthd);
  // This is the thread's last touch of the record, which may be deleted once alive is 0.
  w->alive.store(0);
}
