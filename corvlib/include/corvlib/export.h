// Visibility and linkage markers for the runtime library's public interface.
#pragma once

#define CORV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define CORV_BEGIN_DECLS extern "C" {
#define CORV_END_DECLS }
#else
#define CORV_BEGIN_DECLS
#define CORV_END_DECLS
#endif

// printf-style format checking for the tracing and formatting families.
#define CORV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
