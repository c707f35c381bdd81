// The request header buffer (HTHbuf of LTHD): the client's header lines in
// arrival order, each with its marks (HTHBUF_* of corvlib/request_fields.h),
// and a running total of (length + 3) over the lines. The request parser
// fills and marks it, plug-ins edit it, and it gives the header block of the
// outgoing request, the CGI "HTTP_" variables and the plug-ins' views
// (server/proxy/request/request_headers.h).
//
// A new line gets HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN. Lines and
// their records are request-pool memory.
//
// Name matching, always in any case over the name's length:
//  - find, delete-nth and delete-all match the name followed by ":" (a ":"
//    is added to a name that does not end in one);
//  - replace-nth and set match the name followed by ": " (": " is added to a
//    name without a colon, a blank to one whose colon is not followed by a
//    blank), so a line written without a blank after its colon is not found
//    by them.
// An edited or added line is that same "name: " text followed by the value.
// Edits whose name or value holds a CR or LF are refused (they would put a
// line of their own into the outgoing request): nothing changes.
#pragma once
#include <stddef.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTHbufLine;

// Appends a copy of the line (NULL or empty: ignored).
void HTHbuf_addLine(const char* line, LTHD* lthd);
// Marks of the last line added: not forwarded (clears FORWARD and
// CONDITIONAL); forwarded only with the client's conditions (clears FORWARD,
// sets CONDITIONAL); not offered to CGI programs as an "HTTP_" variable
// (clears CGI). Without lines they do nothing.
void HTHbuf_markLocal(LTHD* lthd);
void HTHbuf_markConditional(LTHD* lthd);
void HTHbuf_markNoEnv(LTHD* lthd);

// The n-th (from 0) line of the name as stored (the caller may change it in
// place), or NULL.
char* HTHbuf_findNth(const char* name, int n, LTHD* lthd);
// The n-th line of the name becomes "name: value" (its marks stay): 1 when
// it was there, else 0.
int HTHbuf_replaceNth(const char* name, const char* value, int n, LTHD* lthd);
// Removes the n-th line of the name: 1 when it was there, else 0.
int HTHbuf_deleteNth(const char* name, int n, LTHD* lthd);
// Removes every line of the name; the number removed.
int HTHbuf_deleteAll(const char* name, LTHD* lthd);
// Removes every line of the name, then appends one "name: value"; the
// number removed (-1 when the edit was refused).
int HTHbuf_replaceAll(const char* name, const char* value, LTHD* lthd);
// Replaces the first line of the name or appends one: 1 replaced, 0
// appended, -1 refused.
int HTHbuf_set(const char* name, const char* value, LTHD* lthd);
// Appends "name: value": 0, or -1 when refused.
int HTHbuf_add(const char* name, const char* value, LTHD* lthd);
// Empties the buffer: head, tail and total become empty.
void HTHbuf_clear(LTHD* lthd);

// The first line record of the buffer (plug-in export).
HT_EXPORT HTHbufLine* HTHbuf_extract(LTHD* lthd);
