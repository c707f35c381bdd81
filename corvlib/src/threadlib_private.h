// Internal hook between the worker pool and the thread library: pool threads
// report when they wait idle for work, so the thread counts can tell idle
// threads from working ones. Not exported.
#pragma once

namespace corv {
void threadLibPoolIdle(int delta);
}
