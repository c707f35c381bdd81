// The garbage collector of a cache instance: collector threads that free
// space by the instance's policy when the cache fills past its high water
// mark, and hand collected devices to the compactor.
//
// A collection takes a full device off the GC queue, values every file and
// variant in its full containers (gc_value.h), deletes the least valuable
// until their live data falls to the low water mark, marks the containers
// collected on the device and queues the device for the compactor. Policy
// 5 instead empties the oldest containers whole.
//
// The collector's callouts are those the instance was created with: the
// start-up callout runs in every collector thread when it starts, the
// shutdown callout when it ends, and the evaluation callout weighs in on
// every value.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct HTCFsHandle;

// Candidates valued before a selection is made, at most.
#define HTC_GC_MAX_CANDIDATES 65536u

CORV_BEGIN_DECLS

// Creates one collector thread (errors 24, 100000 + r, 200000 - r).
void HTCGc_StartThread(HTCFsHandle* fsHandle, int* error);
// Wakes every collector and waits until each has ended; the caller has set
// the instance's shutdown flag.
void HTCGc_StopThreads(HTCFsHandle* fsHandle);
// Instance mutex held: wakes the waiting collectors when a collection is
// due.
void HTCGc_Kick(HTCFsHandle* fsHandle);
// Instance mutex held: 1 when a collection is due, from the policy, the
// water marks and the device queues.
int HTCGc_ShouldRun(HTCFsHandle* fsHandle);

CORV_END_DECLS
