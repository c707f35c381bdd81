// Message formatting with positional arguments.
//
// A format whose every conversion is positional ("%2$s", "%1$d"; "%%" is
// allowed) and which has 1 to 31 of them, each numbered 1 to 32, is printed
// with the arguments reordered: "%2$s is %1$d" prints the second argument,
// the text between, then the first. A number may repeat or be skipped. Each
// argument is read with the type its conversion names (int, long, long long,
// size_t, intmax_t, ptrdiff_t, double, long double or a pointer); a skipped
// number is read as a pointer-sized integer, so it must not be a
// floating-point argument. Conversions with a '*' width or precision, and
// any other format, are printed as ordinary printf formats with the
// arguments in their order.
//
// Every function returns the number of characters produced (for the sized
// form: that the whole text needs, as snprintf), or -1 on an output error.
// A NULL format produces nothing and returns 0.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "server/runtime/rt_api.h"

// Destinations of nlsFormat.
#define NLS_TO_STDOUT 0
#define NLS_TO_BUFFER 1  // destination is a char buffer large enough for the text
#define NLS_TO_STREAM 2  // destination is a FILE*

// Positional conversions a format may have and still be reordered, and the
// highest argument number.
#define NLS_MAX_CONVERSIONS 31
#define NLS_MAX_ARGUMENT 32

CORV_BEGIN_DECLS

QEL_RT_API int nlsFormat(int kind, void* destination, const char* fmt, va_list args);

QEL_RT_API int nlsPrintf(const char* fmt, ...) CORV_PRINTF(1, 2);
QEL_RT_API int nlsFprintf(FILE* stream, const char* fmt, ...) CORV_PRINTF(2, 3);
// The buffer must be large enough for the text; prefer nlsSnprintf.
QEL_RT_API int nlsSprintf(char* buffer, const char* fmt, ...) CORV_PRINTF(2, 3);
// At most size - 1 characters and a NUL are written (nothing when size is 0).
QEL_RT_API int nlsSnprintf(char* buffer, size_t size, const char* fmt, ...) CORV_PRINTF(3, 4);

QEL_RT_API int nlsVprintf(const char* fmt, va_list args);
QEL_RT_API int nlsVfprintf(FILE* stream, const char* fmt, va_list args);
QEL_RT_API int nlsVsprintf(char* buffer, const char* fmt, va_list args);
QEL_RT_API int nlsVsnprintf(char* buffer, size_t size, const char* fmt, va_list args);

CORV_END_DECLS
