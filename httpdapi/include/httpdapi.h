/*
 * httpdapi.h: the plug-in interface of the qelproxy engine.
 *
 * A plug-in is a shared library named in the server configuration by API
 * directives ("ServerInit", "PreExit", "Authentication", "NameTrans",
 * "Authorization", "ObjectType", "PostAuth", "Service", "Error", "Log",
 * "PostExit", "ServerTerm", "Transmogrifier", "DataFilter", "Enable" ...),
 * each naming "module:function". The engine calls the function at that step
 * of every request the directive applies to; the function reaches the
 * engine only through the HTTPD_ operations below, exported by
 * libhttpdapi.so. Build a plug-in with this header alone and link it with
 * -lhttpdapi:
 *
 *     cc -shared -fPIC -o myplug.so myplug.c -I<dir of httpdapi.h> -lhttpdapi
 *
 * and configure it, for example:
 *
 *     Service  /hello/x  /path/to/myplug.so:hello
 *
 * Ownership: texts and records the engine hands to a plug-in belong to the
 * engine and live until the end of the request; a plug-in copies what it
 * keeps and frees what it allocates before it returns (except where an
 * operation says that the caller frees a result).
 *
 * Threads: step functions run on the engine's request threads, many at
 * once. HTTPD_cache_lookup and HTTPD_cache_invalidate need no request and
 * may be called from threads of the plug-in's own.
 */
#ifndef HTTPDAPI_H
#define HTTPDAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HTTPD_API __attribute__((visibility("default")))
#else
#define HTTPD_API
#endif

/* The interface version handed to ServerInit functions. */
#define HTTPD_API_MAJOR 2
#define HTTPD_API_MINOR 0

/* The request's handle: the first argument of every step function. */
typedef void* HTTPD_HANDLE;

/* ---- Step functions ------------------------------------------------------
 *
 * A step function sets *rc before it returns:
 *   0        the plug-in declined; the engine goes on as without it
 *   200      the plug-in handled the step (for Service, PreExit, PostAuth
 *            and Error: it has sent the reply with HTTPD_send_data)
 *   301/302  with the LOCATION variable set: a redirection. A Location that
 *            begins with "/" (and has no "#") restarts the request on that
 *            path; any other Location is sent to the client.
 *   100-199, 204, 304  the engine writes the header section for the status
 *   -1       (NameTrans, Service) close the connection after the request
 *   another HTTP status: the engine sends the error reply for it
 * A ServerInit function that sets a code other than 0 or 200 disables every
 * class of its module; requests an Authentication or Authorization class of
 * that module would have decided are then answered with 503.
 */
typedef void (*HTTPD_step_function)(HTTPD_HANDLE h, long* rc);
typedef void (*HTTPD_init_function)(HTTPD_HANDLE h, long* major, long* minor, long* rc);

/* Transmogrifier functions ("Transmogrifier module:open:write:close:error")
 * and the DataFilter functions ("DataFilter module:open:write:close"): open
 * returns the plug-in's correlator for the response, handed to the others.
 * Write passes data on with HTTPD_send_data (to the next stream). */
typedef void* (*HTTPD_open_function)(HTTPD_HANDLE h, long* rc);
typedef void (*HTTPD_write_function)(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator,
                                     long* rc);
typedef void (*HTTPD_close_function)(HTTPD_HANDLE h, void* correlator, long* rc);

/* ---- Result codes of the HTTPD_ operations ------------------------------ */
#define HTTPD_SUCCESS 0
#define HTTPD_FAILURE 1          /* the operation failed */
#define HTTPD_UNSUPPORTED 2      /* not available in this engine or in this step */
#define HTTPD_PARAMETER_ERROR 3  /* a missing or malformed argument */
#define HTTPD_STATE_CHECK 4      /* not allowed in the step that is running */
#define HTTPD_READ_ONLY 5        /* the variable cannot be set */
#define HTTPD_BUFFER_TOO_SMALL 6 /* *size tells the size needed */
#define HTTPD_VARIABLE_NOT_FOUND 7
#define HTTPD_EOF 8              /* HTTPD_read_body: the last piece */
#define HTTPD_CONNECTION_LOST 9  /* the client went away */
#define HTTPD_CACHE_NOT_OWNER 35 /* another cache-array member owns the URL */

/* ---- Request variables ---------------------------------------------------
 *
 * Read with HTTPD_get_variable / HTTPD_copy_variable / HTTPD_get_int_variable,
 * set with HTTPD_set_variable / HTTPD_store_variable / HTTPD_set_int_variable.
 * Names are compared without case. Settable ones are marked "set:".
 *
 *   INIT_STRING        the ServerInit directive's init string
 *   ORIGINAL_URL       the URL as the client sent it
 *   URL                the request URL (after a local redirect, the new one)
 *   REQUEST_METHOD     the method; set: the method to carry on with
 *   PATH               the path of the request, without the query
 *   QUERY_STRING       the text after "?"
 *   PATH_INFO, SCRIPT_NAME   of the rule that mapped the request
 *   PATH_TRANSLATED    the translated path; set (NameTrans): the file or
 *                      "scheme://" URL the request maps to
 *   SERVER_PROTOCOL    "HTTP/1.0", "HTTP/1.1"
 *   AUTH_TYPE          scheme of the Authorization header
 *   REMOTE_USER, PASSWORD   the user and password the client sent (Basic)
 *   REMOTE_ADDR, REMOTE_HOST   the client's address and host name
 *   SERVER_NAME, SERVER_ADDR, SERVER_PORT, SERVER_SOFTWARE
 *   RULE_FILE_PATH     the server configuration file
 *   TRACE              the engine's trace level: "MTV", "VV", "V" or "OFF"
 *   PROXY_ACCESS       "YES" for a proxy request, "NO" for a local service
 *   HTTP_STATUS        the reply status; set: the status of the plug-in's reply
 *   CONTENT_TYPE       the request body's type; set: the reply's content type
 *   CONTENT_LENGTH     the request body's length; set: the reply's length
 *   LOCATION           set: the Location of a 301/302 result
 *   CLIENT_RESPONSE_HEADERS  the reply header lines added so far
 *   USE_PROXY          set: "http://host:port" proxies the request through that host
 *   DNX_PRIV_HDRS      set "1": the private forwarding headers go to the origin
 *   PROXY_KQLV_ORIGIN_ENDPOINT  set: the origin endpoint of the translated URL
 *   SERVLET_NAME, SERVLET_CODE  the name and code (without ".class") of the
 *                      servlet tag an include page runs the Service step for
 *   SERVLET_ATTRIBUTES the tag's other attributes: name TAB value, pairs
 *                      joined by TAB
 *   SERVLET_PARAMETERS the tag's param tags as a query (name=value joined
 *                      by "&"), then "&" and the page's own query
 *   HTTP_<name>        request header <name> ("_" stands for "-"); occurrence n
 *                      picks the n-th line (0 the first); set: mode 1 replaces
 *                      every line of the name, mode 0 adds one
 *   PROXY_<name>       reply header <name> (the n-th line); set: as HTTP_
 *   _KZB_REWRITEPLUG_ENABLE  the request's rewrite flag, an integer (0 until
 *                      a plug-in sets it)
 *   _KZB_REWRITEPLUG_PREFIX  the request's junction prefix (absent: none); set:
 *                      another prefix ("" clears it)
 *   _KZB_REWRITEPLUG_TAGBUF, _KZB_REWRITEPLUG_TAGLEN  the unfinished tag that
 *                      HTTPD_rewrite_urls keeps for the next block, and its
 *                      length: a rewrite plug-in sends it at its close
 * Any other name is a variable of the plug-ins' own, kept for the request.
 * Single values come back for occurrence 0 and 1.
 */

/* Variable values. copy_variable copies into buffer (NUL added when it
 * fits); *size is the room on entry and the value's length on return, or
 * the size needed (with the NUL) together with HTTPD_BUFFER_TOO_SMALL. A
 * name length of 0 means the name is NUL-terminated. */
HTTPD_API void HTTPD_copy_variable(HTTPD_HANDLE h, const char* name, unsigned long* name_length, char* buffer,
                                   unsigned long* size, long* rc);
HTTPD_API void HTTPD_store_variable(HTTPD_HANDLE h, const char* name, unsigned long* name_length, const char* value,
                                    unsigned long* value_length, long* rc);
/* The value (owned by the engine, valid for the request), or NULL. */
HTTPD_API const char* HTTPD_get_variable(HTTPD_HANDLE h, const char* name, long* n);
/* mode 1 replaces, mode 0 adds (headers); the result code. */
HTTPD_API long HTTPD_set_variable(HTTPD_HANDLE h, const char* name, const char* value, long* mode);
/* Numeric forms: the result code. */
HTTPD_API long HTTPD_get_int_variable(HTTPD_HANDLE h, const char* name, long* value);
HTTPD_API long HTTPD_set_int_variable(HTTPD_HANDLE h, const char* name, long value);

/* The request body: *length is the room on entry and the bytes read on
 * return; rc HTTPD_SUCCESS when more follows, HTTPD_EOF with the last piece
 * (possibly empty). */
HTTPD_API void HTTPD_read_body(HTTPD_HANDLE h, char* buffer, unsigned long* length, long* rc);
/* Reply data. In a Service, PreExit, PostAuth or Error step the first call
 * sends the header section (HTTP_STATUS, CONTENT_TYPE, CONTENT_LENGTH and
 * the PROXY_ headers set so far) unless the plug-in set the variable
 * "NPH" to "1" and writes its own; inside a Transmogrifier or DataFilter
 * the data goes to the next stream. */
HTTPD_API void HTTPD_send_data(HTTPD_HANDLE h, const void* data, unsigned long* length, long* rc);
/* One line in the error log / the trace (a trailing NUL is not written). */
HTTPD_API void HTTPD_error_log(HTTPD_HANDLE h, const char* text, unsigned long* length, long* rc);
HTTPD_API void HTTPD_trace_log(HTTPD_HANDLE h, const char* text, unsigned long* length, long* rc);

/* Transmogrifiers and DataFilters: the next stream. prepare_open, the first
 * call of an open function, makes the response head known. */
HTTPD_API void HTTPD_open_next_stream(HTTPD_HANDLE h, long* rc);
HTTPD_API void HTTPD_close_next_stream(HTTPD_HANDLE h, long* rc);
HTTPD_API void HTTPD_prepare_open(HTTPD_HANDLE h, long* rc);

/* The cache. A length may count a trailing NUL. */
HTTPD_API void HTTPD_cache_lookup(const char* url, unsigned long* length, long* cached, long* rc);
HTTPD_API void HTTPD_cache_invalidate(const char* url, unsigned long* length, long* rc);
HTTPD_API void HTTPD_cache_invalidate_owner(HTTPD_HANDLE h, const char* url, long* rc);
/* rc HTTPD_SUCCESS when a response for url and method may be cached. */
HTTPD_API void HTTPD_request_cacheable(HTTPD_HANDLE h, const char* url, const char* method, long* rc);
/* Cache peek, before the proxy step: *found 1 when the cache holds a copy
 * of url that this request could be served from. The copy is kept open for
 * the request, and the proxy step serves that very copy when it proxies the
 * same URL; it is closed at the end of the request otherwise. */
HTTPD_API void HTTPD_cache_peek(HTTPD_HANDLE h, const char* url, unsigned long* length, long* found, long* rc);
/* Variants of a cached URL, named by a dimension (a header name; a whole
 * "Name: value" line stands for its name) and a variant value. Insert
 * stores the file at content_path as that variant, with the cached
 * object's headers (a new Content-Length, "Vary: <dimension>" and
 * "X-VQB-Variant: <variant>"); rc HTTPD_FAILURE when it cannot (no cached
 * object, an object marked no-transform, headers too long, a read error).
 * Lookup sets *exists to 1 when the variant is cached. */
HTTPD_API void HTTPD_variant_insert(HTTPD_HANDLE h, const char* url, const char* dimension, const char* variant,
                                    const char* content_path, long* rc);
HTTPD_API void HTTPD_variant_lookup(HTTPD_HANDLE h, const char* url, const char* dimension, const char* variant,
                                    long* exists, long* rc);
/* The engine's support of content-distribution objects: on (1) or off (0). */
HTTPD_API void HTTPD_set_cdf_support(long on, long* rc);
/* Cache identities (Vary and cookie variants of one URL): *active 1 when
 * the engine keeps them; revalidate marks every cached variant of url for
 * revalidation, remove deletes them. */
HTTPD_API void HTTPD_cache_ids_active(long* active, long* rc);
HTTPD_API void HTTPD_cache_ids_revalidate(HTTPD_HANDLE h, const char* url, long* rc);
HTTPD_API void HTTPD_cache_ids_remove(HTTPD_HANDLE h, const char* url, long* rc);
/* The request is proxied to an absolute URL; the two reserved arguments are 0. */
HTTPD_API void HTTPD_forward_request(HTTPD_HANDLE h, const char* url, unsigned long* length, void* reserved1,
                                     void* reserved2, long* rc);
/* The name under which the engine caches an absolute URL (owned by the
 * engine, valid for the request): the URL cut at the significant
 * terminators of the request's configuration. NULL for a text that is no
 * absolute URL. */
HTTPD_API const char* HTTPD_canonical_url(HTTPD_HANDLE h, const char* url);

/* Link rewriting: out gets a buffer the caller frees with free(). */
HTTPD_API void HTTPD_rewrite_urls(HTTPD_HANDLE h, const char* data, unsigned long* length, const char* prefix,
                                  char** out, unsigned long* out_length, long* rc);
/* A tag and its URL attributes, the list ended by NULL. */
HTTPD_API void HTTPD_register_rewrite_tag(HTTPD_HANDLE h, long* rc, const char* tag, ...);

/* Work that outlives the step: work(context, &rc) runs on a thread of its
 * own; done(context, rc), when given, is called once it has ended. */
typedef void (*HTTPD_work_function)(void* context, long* rc);
typedef void (*HTTPD_done_function)(void* context, long rc);
HTTPD_API void HTTPD_async_request(HTTPD_HANDLE h, HTTPD_work_function work, void* context, HTTPD_done_function done,
                                   long* rc);

/* The internal HTTP client: the engine fetches a request as a proxy request,
 * on a thread of its own, and puts the response (status line, header lines
 * and body, as a client would get them) into buffer, NUL-terminated: at most
 * size - 1 bytes. request holds the request line and header lines, each
 * ended by CR LF (a Host line is required; it is changed in place); body
 * the request body when the text carries a Content-Length above 0. *counter
 * gets the response's length added, also when it did not fit; *failed is
 * set to 0 at the start and to 1 when the request fails or the response
 * does not fit (nothing after the first block that does not fit is
 * stored). When rc is HTTPD_SUCCESS, done(context, rc) is called exactly
 * once after the request has ended (rc HTTPD_SUCCESS, or HTTPD_FAILURE
 * with *failed 1); until then request, body, buffer, counter and failed
 * must stay valid. h may be NULL (a thread of the plug-in's own). */
HTTPD_API void HTTPD_client_request(HTTPD_HANDLE h, char* request, const char* body, char* buffer, int size,
                                    int* counter, int* failed, HTTPD_done_function done, void* context, long* rc);

/* A reply that would be a 304 Not Modified is sent as a 200 with the whole
 * body instead: the request's conditions are not passed on to the origin.
 * The switch holds for the rest of this request only; *on tells whether it
 * is set. */
HTTPD_API void HTTPD_set_304_to_200(HTTPD_HANDLE h, long* rc);
HTTPD_API void HTTPD_get_304_to_200(HTTPD_HANDLE h, long* on, long* rc);

/* Rating rules. parse_rule reads a rating rule text (*length bytes; the
 * PICSRules dialect of the DefinePicsRule blocks) into a rule kept by the
 * engine and gives its number in *rule; supply_rule makes the rule numbered
 * *rule the one that rates this request (for a picsrulelookup step);
 * free_rule gives a number back. A request that a rule was supplied to
 * keeps it until the request ends, even when its number is freed meanwhile.
 * rc: 0 done, 1 the text does not parse or no rule has the number, 2 the
 * rule could not be kept or does not match the number, 3 an argument is
 * missing (a text shorter than 13 bytes counts as missing). */
HTTPD_API void HTTPD_parse_rule(HTTPD_HANDLE h, const char* text, unsigned long* length, unsigned long* rule, long* rc);
HTTPD_API void HTTPD_supply_rule(HTTPD_HANDLE h, unsigned long* rule, long* rc);
HTTPD_API void HTTPD_free_rule(HTTPD_HANDLE h, unsigned long* rule, long* rc);

/* The label supplier step (picsdblookup). label_parameters gives the
 * service URL whose labels are wanted, the site URL ("scheme://host[:port]",
 * NULL for a request to this server) and the path of the request; rc 0, or
 * 1 outside the step. supply_label gives the labels as PICS-1.1 label text,
 * or a preparsed label "PVX-PREPARSED1.0 #" followed by rating groups
 * "category min:max#"; the last text given during the step counts, and the
 * step's function returns 200 for it to be used. Both are this library's
 * own (slots 76 and 174 of the engine's table). */
HTTPD_API void HTTPD_label_parameters(HTTPD_HANDLE h, const char** service, const char** site, const char** path,
                                      long* rc);
HTTPD_API void HTTPD_supply_label(HTTPD_HANDLE h, const char* text, long* rc);

#ifdef __cplusplus
}
#endif

#endif /* HTTPDAPI_H */
