// Message catalogs: numbered texts keyed by (catalog, set, number), read from
// POSIX message catalogs with the built-in English text as the fallback.
//
// Catalog files are "<dir>/<locale>/qelproxy<N>.cat"; the directory is
// <exe>/../share/qelproxy/nls unless HTCatalog_setDirectory or the
// environment variable QELPROXY_NLS says otherwise; the locale is the one set
// with HTCatalog_setLocale, falling back to "en_US".
//
// The built-in texts of each catalog are a table generated from the same
// source as the shipped catalog files (catalogs/*.def), registered once by
// the program that uses them, so code can ask for a message by number alone.
#pragma once
#include "corvlib/export.h"

struct HTCatalogEntry {
  int set;
  int number;
  const char* text;
};

CORV_BEGIN_DECLS

// Opens a catalog (the second argument is reserved, pass 0). Non-zero when
// the catalog file opened; opening an open catalog is cheap.
CORV_API int HTCatalog_open(int catalog, int flags);
// The catalog's text, or `builtin` when the catalog is not open or has no
// such message. The text stays valid for the life of the process.
CORV_API const char* HTCatalog_text(int catalog, int set, int number, const char* builtin);
// Same, with the registered built-in text as the fallback ("" when none).
CORV_API const char* HTCatalog_message(int catalog, int set, int number);
// The registered built-in text, or NULL.
CORV_API const char* HTCatalog_builtin(int catalog, int set, int number);
// Registers a built-in table for a catalog (sorted by set and number, or
// not: it is sorted on registration). The table must outlive the process.
CORV_API void HTCatalog_registerBuiltins(int catalog, const HTCatalogEntry* table, int count);

CORV_API void HTCatalog_setDirectory(const char* directory);
CORV_API void HTCatalog_setLocale(const char* locale);
// Closes every open catalog (the next text opens them again).
CORV_API void HTCatalog_closeAll(void);

CORV_END_DECLS
