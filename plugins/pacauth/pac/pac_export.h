// The few pac routines that pacauth.so exports by name (the tools and a
// debugger reach them through the plug-in); everything else stays hidden.
#pragma once

#if defined(__GNUC__)
#define PAC_EXPORT __attribute__((visibility("default")))
#else
#define PAC_EXPORT
#endif
