// Line formats of the access, proxy and cache logs.
//
//   old:      "%24.24s %s %s" (asctime of the log time, host, request)
//   common:   [vhost ]host ident user [stamp] "request" status bytes[ vhost]
//   combined: common + ' "referer" "user agent"' (+ ' "cookie"' only with
//             "LogFormat combined withcookie")
// The virtual host leads the line with LogVirtualHostName beginning, ends it
// with end, and is merged into the request line's URL with merged.
#pragma once
#include <string>
#include <string_view>

struct LTHD;
struct HTRqstObj;
struct HTLogRecord;

// Builds the line of a request record (the record's line, a heap text).
void HTLog_formatLine(HTRqstObj* request, struct HTLogRecord* record, LTHD* lthd);
// Masks the password of an ftp:// URL in a request line with one "*" per
// character ("GET ftp://user:****@host/ HTTP/1.0").
void HTLog_hideFtpPassword(char* requestLine, LTHD* lthd);
// The request line with the virtual host merged into a URL that has no host
// part ("GET http://host:8080/a HTTP/1.1"); the line itself when it cannot be
// merged.
std::string HTLog_mergedRequest(const char* requestLine, const char* virtualHost, const char* hostPort, int secure);
// Client text as a log line may carry it: bytes below 0x20, 0x7f and above,
// '"' and '\\' are written as "\xHH", so that control sequences never reach
// an operator's terminal and a quoted field cannot be closed early.
std::string HTLog_escaped(std::string_view text);
