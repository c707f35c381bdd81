// The table of what the configuration asks of the folders above it.
#include "server/config/config_hooks.h"

#include <atomic>

namespace {

const HTConfigHooks kNone{};
std::atomic<const HTConfigHooks*> g_hooks{&kNone};

}  // namespace

void HTConfig_setHooks(const HTConfigHooks* hooks) { g_hooks.store(hooks ? hooks : &kNone, std::memory_order_release); }

const HTConfigHooks& HTConfig_hooks(void) { return *g_hooks.load(std::memory_order_acquire); }
