// Marks of records that pass from module to module.
//
// A record that callers hand back to its owner (a thread's context, a
// session of the pool, a select thread's connection entry, an open cache
// file) carries a mark: its owner writes it when the record is made or
// handed out and changes it when the record is given back. Every entry
// point that takes such a record from a caller checks the mark first. A
// wrong mark means a stray, stale or twice-returned pointer, and working
// on it would corrupt whatever the memory now holds, so the check stays on
// in every build and ends the process at once, saying which record, where
// it lay, what was wrong and which check found it.
#pragma once

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Writes "Fatal: bad mark of <record> at <address>: <problem> (in <where>)"
// on standard error and aborts.
CORV_API void HTMark_fail(const char* record, const void* address, const char* problem, const char* where)
    __attribute__((noreturn, cold));

CORV_END_DECLS

#define HT_MARK_STR2(x) #x
#define HT_MARK_STR(x) HT_MARK_STR2(x)

// Ends the process through HTMark_fail unless `ok` holds; `where` names
// the entry point that checks (a function name, or HT_MARK_HERE).
#define HT_MARK_CHECK_AT(ok, record, address, problem, where)                     \
  do {                                                                            \
    if (__builtin_expect(!(ok), 0)) HTMark_fail(record, address, problem, where); \
  } while (0)
#define HT_MARK_HERE __FILE__ ":" HT_MARK_STR(__LINE__)
#define HT_MARK_CHECK(ok, record, address, problem) HT_MARK_CHECK_AT(ok, record, address, problem, HT_MARK_HERE)
