// Thread-safe counters and running averages for the statistics pages, the
// management agent and the network monitor.
//
// A counter is one atomic 64-bit value; every update returns the value it
// produced, so a caller can keep a plain copy for readers (copies that are
// 32 bits wide wrap at 2^32 by truncation). The kind (0 counters, 1 gauges,
// as the callers name them) is kept but does not change the arithmetic.
//
// A running average is the mean of the last N samples; before the first
// sample it reports the initial value given at creation, and until N samples
// have been added it is the mean of those added so far. Means are truncated
// toward zero.
#pragma once

#include "corvlib/export.h"

struct HTCounter;
struct HTAverage;

CORV_BEGIN_DECLS

// A new counter at 0 (out of memory is fatal).
CORV_API HTCounter* HTCounter_create(int kind);
CORV_API int HTCounter_kind(const HTCounter* counter);
// Each returns the new value; a NULL counter gives 0 and changes nothing.
CORV_API long HTCounter_add(HTCounter* counter, long delta);
CORV_API long HTCounter_inc(HTCounter* counter);
CORV_API long HTCounter_dec(HTCounter* counter);
// Sets the value and returns the one it had.
CORV_API long HTCounter_set(HTCounter* counter, long value);
CORV_API long HTCounter_get(const HTCounter* counter);
CORV_API void HTCounter_free(HTCounter* counter);

// A running average over `samples` samples (1 or more; otherwise NULL).
CORV_API HTAverage* HTAverage_create(int kind, int samples, long init);
// Adds a sample and returns the new average (0 for a NULL average).
CORV_API long HTAverage_add(HTAverage* average, long sample);
CORV_API long HTAverage_get(HTAverage* average);
CORV_API void HTAverage_free(HTAverage* average);

CORV_END_DECLS
