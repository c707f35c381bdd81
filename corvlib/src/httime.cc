// Wall-clock time with a test seam, month names and UTC conversion.
#include "corvlib/httime.h"

#include <strings.h>
#include <sys/time.h>

#include <atomic>

namespace {
std::atomic<int64_t> g_offset{0};
std::atomic<HTTimeClockFn> g_clock{nullptr};

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
}  // namespace

void HTTime_ofDay(HTTimeOfDay* record, int) {
  if (!record) return;
  if (HTTimeClockFn fn = g_clock.load(std::memory_order_relaxed)) {
    int32_t us = 0;
    record->seconds = fn(&us);
    record->microseconds = us;
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  record->seconds = static_cast<int64_t>(ts.tv_sec) + g_offset.load(std::memory_order_relaxed);
  record->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int64_t HTTime_now(void) {
  HTTimeOfDay t;
  HTTime_ofDay(&t, 0);
  return t.seconds;
}

int64_t HTTime_monotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void HTTime_setOffset(int64_t seconds) { g_offset.store(seconds); }
void HTTime_setClock(HTTimeClockFn clock) { g_clock.store(clock); }

int HTTime_monthNumber(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(name, kMonths[i], 3) == 0) return i;
  }
  return -1;
}

int64_t HTTime_fromGmt(const struct tm* fields) {
  if (!fields) return -1;
  struct tm copy = *fields;
  return static_cast<int64_t>(timegm(&copy));
}
