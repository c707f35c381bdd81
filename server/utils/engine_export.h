// Marks an engine function that other deliverables or plug-ins call: C
// linkage and default visibility in libproxycore.so.
#pragma once
#ifdef __cplusplus
#define HT_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define HT_EXPORT __attribute__((visibility("default")))
#endif
