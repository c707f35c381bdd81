// Suffix tables and welcome files of a configuration's runtime record.
//
// The suffix tables say what a file name's suffixes mean: a content type
// (with the encoding and quality of that type), a content encoding, a
// language or a character set. A name may carry several suffixes
// ("a.html.de.gz"); each suffix after the first dot is looked up on its own
// and contributes what it names. Entries the configuration adds come first;
// a built-in table of common types answers the suffixes it does not name.
// The special suffixes "*.*" (any suffix no entry names) and "*" (no suffix
// at all) give the defaults; without them a name without a suffix is
// text/plain and an unknown suffix application/octet-stream.
//
// Welcome files are the names looked for in a directory that is asked for
// with a trailing "/", in the order added; an entry may be limited to one
// local address (an address template). Without any entry the built-in list
// "Welcome.html", "welcome.html", "index.html", "Frontpage.html" applies.
#pragma once
#include "corvlib/export.h"
#include "corvlib/token.h"

struct LTHD;
struct HTList;
struct HTRuntimeConfig;
typedef struct HTSuffixTable HTSuffixTable;

// What a name's suffixes give.
struct HTSuffixInfo {
  HTToken type;      // never NULL after HTSuffix_lookup
  HTToken encoding;  // NULL for none ("binary", "7bit" and "8bit" also mean none)
  HTToken language;
  HTToken charset;
  double quality;  // of the type entry, 1.0 by default
};

CORV_BEGIN_DECLS

CORV_API HTSuffixTable* HTSuffixTable_new(void);
CORV_API void HTSuffixTable_free(HTSuffixTable* table);

// Adding entries to the record's tables (made on first use). The suffix is
// taken as given ("." is part of it: ".html"; "*.*" and "*" are the
// defaults). 0 done, -1 for a missing suffix or value.
CORV_API int HTSuffix_addType(const char* suffix, const char* type, const char* encoding, double quality,
                              const char* extra, HTRuntimeConfig* runtime, LTHD* lthd);
CORV_API int HTSuffix_addEncoding(const char* suffix, const char* encoding, double quality, HTRuntimeConfig* runtime,
                                  LTHD* lthd);
CORV_API int HTSuffix_addLanguage(const char* suffix, const char* language, double quality, HTRuntimeConfig* runtime,
                                  LTHD* lthd);
CORV_API int HTSuffix_addCharset(const char* suffix, const char* charset, double quality, HTRuntimeConfig* runtime,
                                 LTHD* lthd);
// A client pattern (User-Agent template) with its value and quality.
CORV_API int HTSuffix_addClient(const char* pattern, const char* value, double quality, HTRuntimeConfig* runtime,
                                LTHD* lthd);
// 1 when the record's suffix tables hold any entry (SuffixCaseSense must
// come before them), else 0.
CORV_API int HTSuffix_inUse(const HTRuntimeConfig* runtime);

// Looks a path's suffixes up in the tables of `runtime` (NULL: the calling
// thread's configuration) and the built-in table; suffixes compare with
// regard to case when the record's suffixCaseSense is on.
CORV_API void HTSuffix_lookup(const char* path, const HTRuntimeConfig* runtime, HTSuffixInfo* out);
// The content type of a path for the calling thread's configuration; the
// encoding, language and charset go where the pointers are not NULL.
CORV_API HTToken HTSuffix_typeOf(const char* path, HTToken* encoding, HTToken* language, HTToken* charset, LTHD* lthd);

// Adds a welcome file name; `address` (may be NULL) limits it to a local
// address. 0 done, -1 for a missing name.
CORV_API int HTWelcome_add(const char* name, const char* address, HTRuntimeConfig* runtime, LTHD* lthd);
// The n-th welcome name (from 0) that applies to the local address (NULL:
// any), from the record or the built-in list; NULL after the last.
CORV_API const char* HTWelcome_name(const HTRuntimeConfig* runtime, int n, const char* localAddress);

CORV_END_DECLS
