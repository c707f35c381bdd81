// HTHashTable: a table of values keyed by caller keys, with a bucket count
// fixed at creation (37 for the password files, 1009 for larger tables).
//
// Keys are compared and hashed by the functions given at creation; without
// them the keys are NUL-terminated texts compared byte for byte and hashed
// with HTStr_hash. Ownership: the table stores the key and value pointers it
// is given and copies nothing. The caller keeps each key alive while its
// entry is in the table (usually the key points into the value) and owns the
// values; HTHashTable_clear and HTHashTable_destroy hand each value to a free
// function when one is given.
//
// A table created with locking is safe for concurrent use: lookups and walks
// share a lock, changes take it alone. Callbacks run under that lock and must
// not call back into the same table. A table without locking is for one
// thread at a time (or the caller's own lock).
#pragma once

#include "corvlib/export.h"

typedef struct HTHashTable HTHashTable;
typedef struct HTHashWalk HTHashWalk;

// 0 when the two keys are the same key.
typedef int (*HTHashCompare)(const void* a, const void* b);
// A bucket number for the key; the table takes it modulo the bucket count.
typedef unsigned int (*HTHashFn)(const void* key, unsigned int buckets);
// Called for each entry of a walk; a non-zero result stops the walk.
typedef int (*HTHashWalkFn)(const void* key, void* value, void* argument);
// Frees one value.
typedef void (*HTHashFreeFn)(void* value);

CORV_BEGIN_DECLS

// A new table with `buckets` buckets (0 counts as 1). NULL compare and hash
// mean text keys. Non-zero `locking` makes the table safe for concurrent use.
CORV_API HTHashTable* HTHashTable_create(unsigned int buckets, HTHashCompare compare, HTHashFn hash, int locking);
// Frees the table; each value is first handed to freeValue when it is not
// NULL. NULL table is accepted.
CORV_API void HTHashTable_destroy(HTHashTable* table, HTHashFreeFn freeValue);
// Limits the number of entries (0 = no limit); entries already in the table
// stay.
CORV_API void HTHashTable_setLimit(HTHashTable* table, int limit);

// Adds an entry. Returns 1 when added, 0 when the table already holds the
// key (nothing changes, so two threads adding the same key cannot both win),
// -1 when the limit is reached or table, key or value is NULL.
CORV_API int HTHashTable_add(HTHashTable* table, const void* key, void* value);
// The value stored under the key, or NULL.
CORV_API void* HTHashTable_lookup(HTHashTable* table, const void* key);
// Takes the entry out and returns its value (NULL when there was none).
CORV_API void* HTHashTable_remove(HTHashTable* table, const void* key);
CORV_API int HTHashTable_count(HTHashTable* table);
// Removes every entry, handing each value to freeValue when it is not NULL.
CORV_API void HTHashTable_clear(HTHashTable* table, HTHashFreeFn freeValue);

// Calls fn for each entry, in no particular order, until it returns
// non-zero; returns how many entries were visited.
CORV_API int HTHashTable_walk(HTHashTable* table, HTHashWalkFn fn, void* argument);
// Step-by-step walk: walkStart takes the table's shared lock until walkEnd,
// walkNext gives the next value (and its key through *key when key is not
// NULL) or NULL after the last. Change the table only after walkEnd.
CORV_API HTHashWalk* HTHashTable_walkStart(HTHashTable* table);
CORV_API void* HTHashTable_walkNext(HTHashWalk* walk, const void** key);
CORV_API void HTHashTable_walkEnd(HTHashWalk* walk);

CORV_END_DECLS
