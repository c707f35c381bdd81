// Error replies and error pages: one builder for every error reply of the
// engine, handed to the runtime at start (HTErrorBuilders_register).
#pragma once
#include <stdint.h>

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// The error builder: 29999 (reply sent) or, after a configured error page,
// the negated status.
int DetailedErr(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// The 304 builder: 29999.
int Gen304Reply(HTRqstObj* request, int64_t lastModified, LTHD* lthd);
void HTErrorBuilders_register(void);

// HTML escaping of an echoed URL: LF, CR, double quote, "<" and ">"; the
// text itself when nothing needs escaping.
char* HTEscapeHTML(const char* text, LTHD* lthd);
// Escaping of any text shown in a page (also "&" and "'").
char* HTEscapeHTMLText(const char* text, LTHD* lthd);

// The header section of an error reply into the stream.
int HTErrorReply_headers(HTRqstObj* request, int status, HTRespStream* stream, LTHD* lthd);
// The built-in error page; 29999.
int HTErrorReply_page(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// Writes a message to the error log ("%" doubled first).
void HTErrorLog_message(const char* message, LTHD* lthd);
