// What the request header buffer (server/utils/hbuf.h) gives: the
// plug-ins' and CGI programs' views of the client's header lines, and the
// header block of the outgoing request.
#pragma once

struct LTHD;
struct HTList;
struct HTAssoc;
struct HTRqstObj;

// The lines shown to plug-ins, each followed by CR LF, in order (a Host
// line without a port gets the request's port); "" when there are none.
char* HTHbuf_toString(LTHD* lthd);
// The plug-ins' variables: for every line shown to plug-ins, "HTTP_" and
// its name in upper case ("-" and any other character that is not a letter
// or digit become "_") with the values of that line and the later lines of
// the name joined by ", ". A heap list (HTAssoc_delete), never NULL.
HTAssoc* HTHbuf_envList(LTHD* lthd);
// The CGI "HTTP_" variables: one "NAME=value" pool text per header name of
// the lines still offered to CGI, the values of every such line of the name
// joined by ", " in header order; those lines are no longer offered
// afterwards. HTTP_AUTHORIZATION is left out when the engine authenticated
// the request's user, HTTP_PROXY_AUTHORIZATION unless the configuration
// forwards proxy credentials (ForwardProxyAuthHeader); a name that holds
// "_" gives no variable, and neither does "Proxy" (no HTTP_PROXY is ever
// made). A new list (nodes to HTList_delete), never NULL.
HTList* HTHbuf_cgiEnv(LTHD* lthd);
// The values of the given lines (the text after the colon, leading blanks
// and control characters skipped) joined with ", " after the prefix.
char* HTHbuf_joinValues(const char* prefix, const char* const* lines, int count, LTHD* lthd);

// The header block of the outgoing request: header lines each ended by CR
// LF, without the request line and the closing empty line. withConditions
// includes the client's conditional lines. Also kept in HTProxyHeaders with
// its length in HTProxyHeadersLen.
char* HTHbuf_buildProxyHeaders(HTRqstObj* request, int withConditions, LTHD* lthd);

// The cipher suite name sent for a connection's cipher text (a hexadecimal
// code): the SSL 3.0 names for the codes that have one, else the text.
const char* HTCipher_suiteName(const char* cipher);
