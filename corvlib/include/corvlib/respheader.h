// Extra reply header lines of a request: header lines that request
// processing (plug-ins, filters, the request parser) asks to be sent with
// the reply, kept in arrival order in the request pool and written by the
// reply-header builder after its own lines. The list starts empty at every
// request (it is a request field of LTHD) and dies with the request pool.
//
// Names and values that hold a CR or LF are refused, so that no caller can
// put a line break (and so a header or a body of its own) into the reply.
#pragma once

#include "corvlib/export.h"

struct LTHD;

struct HTRespHeaderLine {
  HTRespHeaderLine* next;
  char* name;   // without the colon
  char* value;  // may be empty
};

// Modes of HTRespHeader_set.
#define HT_RESPHEADER_IF_ABSENT 0  // add only when no line of the name exists
#define HT_RESPHEADER_REPLACE 1    // every line of the name is replaced by one
#define HT_RESPHEADER_APPEND 2     // add another line (Set-Cookie, Warning)

CORV_BEGIN_DECLS

// Sets a reply header (names compared in any case; name and value copied).
// A name with a trailing colon is taken without it. 0 when the list holds
// the line afterwards (also when mode 0 found one), -1 for a NULL or empty
// name, a NULL value, a name with a blank or colon inside, or a CR or LF
// in either text.
CORV_API int HTRespHeader_set(const char* name, const char* value, int mode, LTHD* lthd);
// HTRespHeader_set with HT_RESPHEADER_APPEND.
CORV_API int HTRespHeader_add(const char* name, const char* value, LTHD* lthd);
// The value of the first line of the name, NULL when there is none.
CORV_API const char* HTRespHeader_get(const char* name, LTHD* lthd);
// Removes every line of the name; the number removed.
CORV_API int HTRespHeader_remove(const char* name, LTHD* lthd);
// Drops every line.
CORV_API void HTRespHeader_clear(LTHD* lthd);
// The first line (walk with ->next), NULL when there is none.
CORV_API const HTRespHeaderLine* HTRespHeader_first(LTHD* lthd);

CORV_END_DECLS
