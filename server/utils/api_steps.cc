// The running of a plug-in step, through the runner the plug-in manager
// installs.
#include "server/utils/api_steps.h"

#include <atomic>

namespace {

std::atomic<ApiStepRunnerFn> g_runner{nullptr};

}  // namespace

void ApiStep_setRunner(ApiStepRunnerFn runner) { g_runner.store(runner, std::memory_order_release); }

int ApiStep_run(HTApiStep step, LTHD* lthd) {
  ApiStepRunnerFn runner = g_runner.load(std::memory_order_acquire);
  return runner ? runner(step, lthd) : 0;
}

int ApiClassExecute(const char* step, LTHD* lthd) {
  const HTApiStepRow* row = HTApiStep_find(step);
  return row ? ApiStep_run(row->id, lthd) : 0;
}
