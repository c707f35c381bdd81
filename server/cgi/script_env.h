// The CGI environment: what a CGI program receives besides its standard
// input. The environment array of a request holds, in order, the variables
// inherited from the engine's own environment, the server-wide part
// (SERVER_ROOT, SERVER_SOFTWARE, SERVER_NAME, SERVER_PORT), and the request
// part: the CGI/1.1 variables, the request's header lines as HTTP_
// variables and the REDIRECT_ variables of an error-page script. At most
// 100 variables follow the server-wide part; a rebuild in the same request
// (an include page that runs several programs) keeps the inherited and
// server-wide parts and makes the request part afresh, with the whole limit
// again.
//
// The inherited part is prepared once, at the first configuration load,
// into a table of the engine's own: the process environment is never
// changed. InheritEnv items (a name, or name=value) choose what is
// inherited; without them every variable is, except the reserved names
// (CgiReservedEnvNames) and those the DisInheritEnv prefixes name.
//
// No HTTP_PROXY variable is ever made (a client's "Proxy:" header would
// become the outgoing proxy of many HTTP libraries), nor one from a header
// name that holds "_" (it would pass for the header a front proxy sets with
// "-"). REMOTE_USER and AUTH_TYPE name a user only when this server checked
// the credentials. The trace of the variables hides the values of
// HTTP_AUTHORIZATION, HTTP_PROXY_AUTHORIZATION and HTTP_COOKIE.
#pragma once

struct LTHD;
struct HTRqstObj;

// The 35 names never inherited, compared as prefixes of a whole name=value
// text, case-sensitive.
extern const char* const CgiReservedEnvNames[35];

// Builds (or rebuilds) the request's environment and returns the array,
// NULL-terminated. With a NULL request only the server-wide part is built;
// withScriptVariables adds GATEWAY_INTERFACE, PATH_INFO, PATH_TRANSLATED,
// QUERY_STRING, SERVER_ADDR and SCRIPT_NAME. Callback slot 75.
char** HTScriptEnv(HTRqstObj* request, int withScriptVariables, LTHD* lthd);
// The environment of a program an include page runs: the CGI/1.1 scheme,
// without the script variables.
char** HTScriptEnv_forSSI(HTRqstObj* request, LTHD* lthd);
// Adds name=value (a NULL value counts as empty) behind the last variable.
void HTPutScriptEnv(const char* name, const char* value, LTHD* lthd);
// Starts the request's environment with the inherited and server-wide
// parts, or empties the request part of one already built.
void HTInitScriptEnv(LTHD* lthd);
// The argument list of the request's script (request pool, NULL-terminated):
// the script's file name, then the words of the query (see the table in
// script_env.cc).
char** HTScriptArgv(HTRqstObj* request, LTHD* lthd);
// Prepares the inherited environment (once, at the first configuration load:
// later loads keep it) from the engine's environment and the
// first load's InheritEnv and DisInheritEnv items; always 0.
int HTEnvironmentPrepare(void);
// 1 when the text (a name or a name=value text) may not be inherited.
int HTEnvironment_isReserved(const char* text);
