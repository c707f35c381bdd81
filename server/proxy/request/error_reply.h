// Error replies and error pages: one builder for every error reply of the
// engine (DetailedErr), handed to the runtime at start together with the
// 304 builder (HTErrorBuilders_register).
//
// An error reply goes: error log line, persistence decision, the Error
// plug-in step, then the configured error page of the request's error number
// (HTErrorInfo) when the request's configuration has one and it translates
// to a readable regular file, else the built-in page. The error-page table
// belongs to the configuration (HTConfigData errorPages): a request reads
// the table of the configuration it runs on, and a reload that drops an
// ErrorPage line drops the page.
//
// Everything the built-in page shows that came from the request or from a
// stored text is escaped for HTML, "&" and "'" included.
#pragma once
#include <stdint.h>

#include <string>

struct LTHD;
struct HTRqstObj;
struct HTRespStream;
struct HTConfigData;

// The error builder: 29999 (reply sent) or, after a configured error page,
// the negated status. A status outside 100 to 599 is answered as 500; the
// plug-in results -1 and -2 send nothing and close the connection.
int DetailedErr(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// The 304 builder: 29999.
int Gen304Reply(HTRqstObj* request, int64_t lastModified, LTHD* lthd);
void HTErrorBuilders_register(void);

// HTML escaping of an echoed URL: LF, CR, double quote, "<" and ">"; the
// text itself when nothing needs escaping.
char* HTEscapeHTML(const char* text, LTHD* lthd);
// Escaping of any text shown in a page: also "&" and "'". The text itself
// when nothing needs escaping.
char* HTEscapeHTMLText(const char* text, LTHD* lthd);
// The same appended to a string.
void HTEscapeHTMLText_append(std::string& out, const char* text);

// The header section of an error reply into the stream.
int HTErrorReply_headers(HTRqstObj* request, int status, HTRespStream* stream, LTHD* lthd);
// The built-in error page; 29999.
int HTErrorReply_page(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// Sends the configured error page HTReqTranslated names: -status, or the
// built-in page's result when the file cannot be sent.
int SendDetailedError(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// The environment of an error page that is a script: REDIRECT_URL,
// REDIRECT_STATUS and the request's CGI variables with "REDIRECT_" before
// them, into the extra list of the request's CGI environment.
void HTErrorPage_env(int status, LTHD* lthd);
// Writes a message to the error log (it can never be read as a format).
void HTErrorLog_message(const char* message, LTHD* lthd);
