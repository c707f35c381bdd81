// The method table: HTTP method names and numbers, whether each is enabled,
// and its flags; and the authentication scheme names.
//
// Numbers 1 HEAD, 2 GET, 3 POST, 4 PUT, 5 DELETE, 6 OPTIONS, 7 TRACE and
// 8 CONNECT are built in; Enable directives define higher numbers, in the
// order they are met. 0 is "no method" (a name the table does not know).
//
// There is one process-wide default table. Each function comes in two forms:
// one that takes the table explicitly (the "In" forms, or a table argument
// where NULL means the calling thread's table) and one that uses the calling
// thread's table, which is the default table until the thread installs
// another with HTMethodTab_setCurrent. That lets each configuration carry a
// table of its own and each request thread use its configuration's table.
//
// Reading a table is lock-free; defining a method takes the table's lock and
// publishes the new entry only when it is complete, so readers on other
// threads see a method either whole or not at all.
#pragma once

#include "corvlib/export.h"

struct HTList;
struct HTMethodTab;

// Built-in method numbers.
enum HTMethodNumber {
  HT_METHOD_UNKNOWN = 0,
  HT_METHOD_HEAD = 1,
  HT_METHOD_GET = 2,
  HT_METHOD_POST = 3,
  HT_METHOD_PUT = 4,
  HT_METHOD_DELETE = 5,
  HT_METHOD_OPTIONS = 6,
  HT_METHOD_TRACE = 7,
  HT_METHOD_CONNECT = 8,
};

// Most methods one table holds (numbers 1 to HT_METHOD_MAX - 1).
#define HT_METHOD_MAX 64

// Method flags (HTMethodTab_setFlags / HTMethodTab_define).
#define HT_METHOD_WITH_BODY 1u           // the request carries a body
#define HT_METHOD_RESPONSE_BUFFERING 2u  // the reply is buffered before it is sent

// Results of HTMethodTab_isEnabled.
#define HT_METHOD_IS_ENABLED 0
#define HT_METHOD_IS_DISABLED 1
#define HT_METHOD_IS_UNKNOWN 2

// Authentication schemes: 0 "None", 1 "Anonymous", 2 "Basic", 3 "New" (a
// scheme that a plug-in handles).
#define HT_AUTH_NONE 0
#define HT_AUTH_ANONYMOUS 1
#define HT_AUTH_BASIC 2
#define HT_AUTH_NEW 3
#define HT_AUTH_SCHEMES 4

CORV_BEGIN_DECLS

// ---- Tables ----

// The process-wide default table.
CORV_API HTMethodTab* HTMethodTab_default(void);
// A new table holding the built-in methods with the default settings
// (HEAD, GET, POST, OPTIONS and TRACE enabled; PUT, DELETE and CONNECT
// disabled; POST and PUT with a body). Free it with HTMethodTab_free.
CORV_API HTMethodTab* HTMethodTab_new(void);
// Frees a table made by HTMethodTab_new (the default table is never freed).
CORV_API void HTMethodTab_free(HTMethodTab* table);
// Installs the calling thread's table (NULL: the default table) and returns
// the previous one.
CORV_API HTMethodTab* HTMethodTab_setCurrent(HTMethodTab* table);
// The calling thread's table.
CORV_API HTMethodTab* HTMethodTab_current(void);

// ---- Explicit-table forms ----

// The number of a method name (exact, case-sensitive: HTTP method names are
// case-sensitive), 0 when the table does not know it or the name is NULL.
CORV_API int HTMethodTab_numberIn(const HTMethodTab* table, const char* name);
// The name of a method number, NULL when there is none.
CORV_API const char* HTMethodTab_nameIn(const HTMethodTab* table, int method);
// HT_METHOD_IS_ENABLED, HT_METHOD_IS_DISABLED, or HT_METHOD_IS_UNKNOWN.
CORV_API int HTMethodTab_isEnabledIn(const HTMethodTab* table, int method);
// One more than the highest method number, so that "for n = 1; n < count"
// visits every method.
CORV_API int HTMethodTab_countIn(const HTMethodTab* table);
// Defines a method (enabled, with the flags) and returns its number; a name
// the table knows gets the flags and stays at its number. 0 when the name
// is NULL, empty, holds a character that cannot be in a method name, or the
// table is full.
CORV_API int HTMethodTab_defineIn(HTMethodTab* table, const char* name, unsigned flags);
// The method's flags (0 for an unknown method).
CORV_API unsigned HTMethodTab_flagsIn(const HTMethodTab* table, int method);

// ---- Forms with a table argument (NULL = the calling thread's table) ----

// Enable or disable a known method: 0 done, -1 unknown method.
CORV_API int HTMethodTab_enable(int method, HTMethodTab* table);
CORV_API int HTMethodTab_disable(int method, HTMethodTab* table);
// Replaces the method's flags: 0 done, -1 unknown method.
CORV_API int HTMethodTab_setFlags(int method, HTMethodTab* table, unsigned flags);

// ---- Calling-thread forms ----

CORV_API int HTMethodTab_number(const char* name);
CORV_API const char* HTMethodTab_name(int method);
CORV_API int HTMethodTab_isEnabled(int method);
CORV_API int HTMethodTab_count(void);
CORV_API int HTMethodTab_define(const char* name, unsigned flags);
CORV_API unsigned HTMethodTab_flags(int method);

// ---- Authentication schemes ----

// The scheme number of a name (any case), -1 when the name is not a scheme.
CORV_API int HTAuthScheme_number(const char* name);
// The name of a scheme number, NULL outside 0 to 3.
CORV_API const char* HTAuthScheme_name(int scheme);
// Position (from 0) of a scheme in a scheme list, -1 when absent. The list
// holds scheme numbers stored as (void*)(intptr_t)number.
CORV_API int HTAuthScheme_find(const HTList* schemes, int scheme);

CORV_END_DECLS
