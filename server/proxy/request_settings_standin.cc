// The request parser's settings while no configuration objects exist: one
// process-wide record, all settings off until HTRqst_setSettings installs
// others.
#include <atomic>
#include <mutex>

#include "server/proxy/request_settings.h"

namespace {

std::mutex g_lock;
HTRqstSettings g_settings[2];
std::atomic<int> g_current{0};  // index of the record readers use

}  // namespace

const HTRqstSettings* HTRqst_settings(LTHD*) {
  return &g_settings[g_current.load(std::memory_order_acquire)];
}

void HTRqst_setSettings(const HTRqstSettings* settings) {
  // The record readers may be looking at stays untouched: the new settings
  // go into the other one, which then becomes current. Settings change while
  // no request runs (start-up, tests), so two records are enough.
  std::lock_guard<std::mutex> guard(g_lock);
  int next = 1 - g_current.load(std::memory_order_relaxed);
  g_settings[next] = settings ? *settings : HTRqstSettings{};
  g_current.store(next, std::memory_order_release);
}
