// The compactor of a cache instance: compactor threads that take the
// devices the garbage collector has collected and, container by container,
// move every object still alive in a collected container (the source) into
// another container (the destination): its header records, its data
// blocks, its hash entry and every link that points at it. The emptied
// source goes back to the device's empty containers, and the device back
// to the writers, or to the collector when it still has no empty
// container. A container that is 90 percent live or more is not worth the
// copy and goes back to the full ones as it is.
//
// Each compactor works on one device at a time. The instance mutex guards
// the device lists, queues and counts and is never held across device I/O.
// A moved object is held by its access stripe (written) with the header
// writer's lock (read), so that no file operation and no header write sees
// it half moved.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct HTCFsHandle;

// Live percentage from which a container is not compacted.
#define HTC_COMPACT_LIVE_PERCENT 90u

CORV_BEGIN_DECLS

// Creates one compactor thread (errors 24, 100000 + r, 200000 - r).
void HTCCompact_StartThread(HTCFsHandle* fsHandle, int* error);
// Wakes every compactor and waits until each has ended; the caller has set
// the instance's shutdown flag. A running compactor finishes its source.
void HTCCompact_StopThreads(HTCFsHandle* fsHandle);
// Instance mutex held: wakes one compactor when a device waits in the
// compact queue and a compactor is free.
void HTCCompact_Kick(HTCFsHandle* fsHandle);

CORV_END_DECLS
