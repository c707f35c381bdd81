// The STHD of a thread: the word of the "HTDaemon" component in its LTHD.
#include "server/utils/sthd.h"

#include <atomic>

#include "corvlib/lthd.h"

namespace {

std::atomic<int> g_component{-1};

}  // namespace

void HTSthd_bind(int component) { g_component.store(component, std::memory_order_release); }

STHD* HTSthd(LTHD* lthd) {
  int c = g_component.load(std::memory_order_acquire);
  if (!lthd || c < 0) return nullptr;
  return static_cast<STHD*>(lthd->component[c]);
}
