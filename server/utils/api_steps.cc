// The running of a plug-in step, through the runner the plug-in manager
// installs.
#include "server/utils/api_steps.h"

#include <atomic>

namespace {

std::atomic<ApiStepRunnerFn> g_runner{nullptr};

}  // namespace

void ApiClassExecute_setRunner(ApiStepRunnerFn runner) { g_runner.store(runner, std::memory_order_release); }

int ApiClassExecute(const char* step, LTHD* lthd) {
  ApiStepRunnerFn runner = g_runner.load(std::memory_order_acquire);
  return runner ? runner(step, lthd) : 0;
}
