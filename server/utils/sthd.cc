// The STHD of a thread: the word of the "HTDaemon" component in its LTHD.
#include "server/utils/sthd.h"

#include <string.h>

#include <atomic>

#include "corvlib/lthd.h"
#include "corvlib/marks.h"

namespace {

std::atomic<int> g_component{-1};

}  // namespace

// Pairs with the acquire load in HTSthd: a thread that sees the number also sees what was written
// before this store.
void HTSthd_bind(int component) { g_component.store(component, std::memory_order_release); }

STHD* HTSthd(LTHD* lthd) {
  int c = g_component.load(std::memory_order_acquire);
  if (!lthd || c < 0) return nullptr;
  HT_MARK_CHECK(HTThreadCtx_eyeOk(lthd), "LTHD", lthd, "eye-catcher overwritten");
  auto* s = static_cast<STHD*>(lthd->component[c]);
  if (s) {
    // The compare includes the terminating NUL, 7 letters plus 1 here and 9 plus 1 below, so a
    // change to that byte alone also fails.
    HT_MARK_CHECK(memcmp(s->eye1, kHTSthdEye1, sizeof kHTSthdEye1) == 0, "STHD", s, "first eye-catcher overwritten");
    HT_MARK_CHECK(memcmp(s->eye2, kHTSthdEye2, sizeof kHTSthdEye2) == 0, "STHD", s, "second eye-catcher overwritten");
  }
  return s;
}
