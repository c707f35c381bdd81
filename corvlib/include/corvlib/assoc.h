// HTAssoc: an ordered list of name/value pairs, such as the keys of a
// protection setup as written or the header lines of a reply.
//
// The list owns copies of every name and value; the pointers it hands out
// stay valid until that pair's value is replaced or the list is deleted.
// Names compare without regard to ASCII case. Several pairs may share a
// name; lookups give the first in list order. Not thread-safe: one owner at
// a time.
#pragma once

#include "corvlib/export.h"

typedef struct HTAssoc HTAssoc;

CORV_BEGIN_DECLS

CORV_API HTAssoc* HTAssoc_new(void);
// Frees the list, its names and values. NULL is accepted.
CORV_API void HTAssoc_delete(HTAssoc* list);

// Appends a pair (copies of both). A NULL value is kept as an empty text, so
// that a lookup result of NULL always means "no such name". A NULL list or
// name does nothing.
CORV_API void HTAssoc_add(HTAssoc* list, const char* name, const char* value);
// Gives the first pair with this name the new value; appends a pair when
// there is none.
CORV_API void HTAssoc_replace(HTAssoc* list, const char* name, const char* value);

// Exact lookup: the value of the first pair whose name equals name, ASCII
// case ignored; NULL when there is none.
CORV_API const char* HTAssoc_lookup(const HTAssoc* list, const char* name);
// Prefix lookup: the value of the first pair whose name BEGINS with prefix,
// ASCII case ignored, so "passw" finds "PasswdFile" and "server" finds
// "ServerId". It is the stored name that must be the longer one: "PasswdFile"
// does not find a pair named "passw". An empty or NULL prefix finds nothing.
CORV_API const char* HTAssoc_lookupPrefix(const HTAssoc* list, const char* prefix);

// Header lookup: the value of the first pair whose name is the given one,
// ASCII case ignored and a colon at the end of either name left out, so
// "Content-Length:" and "content-length" find a pair stored under either
// form. NULL when there is none.
CORV_API const char* HTAttr_value(const HTAssoc* list, const char* name);

// The pairs in list order: count, and name and value at a position from 0
// (NULL outside the list).
CORV_API int HTAssoc_count(const HTAssoc* list);
CORV_API const char* HTAssoc_name(const HTAssoc* list, int index);
CORV_API const char* HTAssoc_value(const HTAssoc* list, int index);

CORV_END_DECLS
