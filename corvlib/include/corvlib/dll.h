// Loading shared libraries (plug-in modules, the plug-in API library, the
// compression library) by the names the configuration gives.
//
// Name rules, applied to the last path component:
//   - no suffix (no "." in it): ".so" is added;
//   - a ".dll" suffix (any case): it becomes ".so";
//   - anything else is kept as written.
// For each resulting name the loader also tries it with a "lib" prefix and,
// when it has capitals, in lower case (names written for case-insensitive
// file systems): "HTTPDAPI" is tried as HTTPDAPI.so, libHTTPDAPI.so,
// httpdapi.so, libhttpdapi.so.
// A name with a "/" is a path (absolute, or relative to the working
// directory) and is tried only there. Any other name is looked for in the
// search directories, the most recently added first and <exe>/../lib last,
// then through the dynamic loader's own search (LD_LIBRARY_PATH, ld.so.conf).
// Libraries are opened with RTLD_NOW | RTLD_LOCAL and stay loaded until
// HTDll_close.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// The library's handle, or NULL with the loader's error text in errbuf (at
// most errlen bytes including the terminator; errbuf may be NULL). When a
// file was found but could not be loaded, its error is the one reported;
// when nothing was found, the error for the first name tried.
CORV_API void* HTDll_load(const char* name, char* errbuf, size_t errlen);
// Address of a symbol, or NULL (a NULL handle or name gives NULL).
CORV_API void* HTDll_symbol(void* handle, const char* name);
// 0, or -1 when the handle is NULL or the loader refuses.
CORV_API int HTDll_close(void* handle);
// Puts a directory at the front of the search directories (the -libpath
// option's directory is searched first); a directory already in the list
// moves to the front. 0, or -1 for a NULL or empty directory.
CORV_API int HTDll_addSearchDir(const char* dir);

CORV_END_DECLS
