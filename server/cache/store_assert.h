// Checks of invariants whose violation would corrupt a device: they stay on
// in release builds and end the process with the place of the failure.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#define HTC_ASSERT(condition)                                                                       \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      fprintf(stderr, "%s:%d: cache store invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                                      \
    }                                                                                               \
  } while (0)
