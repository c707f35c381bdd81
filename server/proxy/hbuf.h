// The request header buffer (HTHbuf of LTHD): the client's header lines in
// arrival order, each with its marks (HTHBUF_* of corvlib/request_fields.h),
// and a running total of (length + 3) over the lines.
//
// A new line gets HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN. Lines and
// their records are request-pool memory.
//
// Name matching: a line matches a name when it begins with the name followed
// by ":" (a ":" is added to a name that does not end in one), compared in
// any case.
#pragma once

struct LTHD;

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
// Removes every line of the name; the number removed.
int HTHbuf_deleteAll(const char* name, LTHD* lthd);
// Empties the buffer: head, tail and total become empty.
void HTHbuf_clear(LTHD* lthd);
