// The binary contract between the engine and libhttpdapi.so: the callback
// table the engine hands to set_api_callbacks, the request's plug-in data
// record, and the forms of the engine operations that the library calls.
// Both sides include this header; plug-ins never do (they see httpdapi.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct LTHD;
struct HTRespStream;
struct HTRespHead;
struct HTRespStreamClass;

// ---- The callback table ---------------------------------------------------
//
// 175 slots: 0 to 170, the interface's own, 171 to 173, which this engine
// adds for the rating-rule handles of plug-ins, and 174 for the values of
// the label supplier step. A slot holds the
// address of an engine or runtime function, or a data value (texts as
// pointers to the process-wide identity texts, numbers as integers), or
// nothing (the empty slots). The table is built on the stack of the
// engine's library load, so the library copies it.
//
// One row per slot: API_SLOT(number, name). The names of the slots that the
// engine does not use itself ("runtime, not used by the engine") are the
// plug-in operations the library routes to the engine through them.
#define API_CALLBACK_SLOTS 175

#define API_SLOT_TABLE(API_SLOT)                 \
  API_SLOT(0, HTThreadCtx_key)                   \
  API_SLOT(1, HTStr_nextField)                   \
  API_SLOT(2, HTSession_closeSocket)             \
  API_SLOT(3, Empty3)                            \
  API_SLOT(4, HTStats_getActive)                 \
  API_SLOT(5, ApiGet304To200)                    \
  API_SLOT(6, HTStats_getRequests)               \
  API_SLOT(7, HTStats_getKBytes)                 \
  API_SLOT(8, HTOutput_sendFile)                 \
  API_SLOT(9, HTCallScript)                      \
  API_SLOT(10, HTSACopy)                         \
  API_SLOT(11, HTSACat)                          \
  API_SLOT(12, HTStr_trim)                       \
  API_SLOT(13, strcasecomp)                      \
  API_SLOT(14, strncasecomp)                     \
  API_SLOT(15, tfprintf)                         \
  API_SLOT(16, HTInt_toText)                     \
  API_SLOT(17, HTReqArg_split)                   \
  API_SLOT(18, HTAA_checkAuth)                   \
  API_SLOT(19, HTMethodTab_name)                 \
  API_SLOT(20, HTMethodTab_number)               \
  API_SLOT(21, HTMethodTab_isEnabled)            \
  API_SLOT(22, HTLog_error)                      \
  API_SLOT(23, HTLogString)                      \
  API_SLOT(24, HTToken_for)                      \
  API_SLOT(25, HTReplyHeaders)                   \
  API_SLOT(26, HTAuthScheme_name)                \
  API_SLOT(27, HTAuthScheme_number)              \
  API_SLOT(28, HTHbuf_toString)                  \
  API_SLOT(29, HTHbuf_envList)                   \
  API_SLOT(30, ApiAsyncRequest)                  \
  API_SLOT(31, HTAttr_value)                     \
  API_SLOT(32, HTLib_isNph)                      \
  API_SLOT(33, HTAssoc_delete)                   \
  API_SLOT(34, ApiOp_getVariable)                \
  API_SLOT(35, HTThreadLib_sleep)                \
  API_SLOT(36, ApiClassExecute)                  \
  API_SLOT(37, DataProductTitle)                 \
  API_SLOT(38, DataVersion)                      \
  API_SLOT(39, DataProtocol)                     \
  API_SLOT(40, DataFullVersion)                  \
  API_SLOT(41, RequestRestart)                   \
  API_SLOT(42, HTSuffix_typeOf)                  \
  API_SLOT(43, HTRespStream_forType)             \
  API_SLOT(44, HTAA_checkCredentials)            \
  API_SLOT(45, HTInput_read)                     \
  API_SLOT(46, HTPool_alloc)                     \
  API_SLOT(47, ApiOp_setVariable)                \
  API_SLOT(48, HTPool_strdup)                    \
  API_SLOT(49, HTPool_strndup)                   \
  API_SLOT(50, HTPool_concat)                    \
  API_SLOT(51, HTPool_calloc)                    \
  API_SLOT(52, ApiOp_readBody)                   \
  API_SLOT(53, HTScriptClose)                    \
  API_SLOT(54, HTProxy)                          \
  API_SLOT(55, HTTrace_level)                    \
  API_SLOT(56, HTTrace_setLevel)                 \
  API_SLOT(57, HTGetParamValue)                  \
  API_SLOT(58, HTTime_httpNow)                   \
  API_SLOT(59, ApiOp_sendData)                   \
  API_SLOT(60, ApiOp_log)                        \
  API_SLOT(61, ApiOp_nextStream)                 \
  API_SLOT(62, ApiOp_cacheLookup)                \
  API_SLOT(63, HTBase64_decode)                  \
  API_SLOT(64, HTCachePeek)                      \
  API_SLOT(65, ApiOp_cacheInvalidate)            \
  API_SLOT(66, ApiOp_forwardRequest)             \
  API_SLOT(67, HTUnEscape)                       \
  API_SLOT(68, HTUrl_simplify)                   \
  API_SLOT(69, HTTemplate_match)                 \
  API_SLOT(70, HTTemplate_apply)                 \
  API_SLOT(71, HTFile_stat)                      \
  API_SLOT(72, HTUrl_part)                       \
  API_SLOT(73, ApiOp_requestCacheable)           \
  API_SLOT(74, HTParseInet)                      \
  API_SLOT(75, HTScriptEnv)                      \
  API_SLOT(76, HTPicsDBLabel_supply)             \
  API_SLOT(77, HTPrecond_etagMatches)            \
  API_SLOT(78, ApiOp_cacheInvalidateOwner)       \
  API_SLOT(79, HTAddr_clientText)                \
  API_SLOT(80, HTAddr_localText)                 \
  API_SLOT(81, parse_http_time)                  \
  API_SLOT(82, HTSSI_getVar)                     \
  API_SLOT(83, HTBTree_walk)                     \
  API_SLOT(84, HTList_new)                       \
  API_SLOT(85, HTList_append)                    \
  API_SLOT(86, HTList_findString)                \
  API_SLOT(87, HTErrorPage_code)                 \
  API_SLOT(88, HTErrorPage_keyword)              \
  API_SLOT(89, HTTrace_isOn)                     \
  API_SLOT(90, HTChar_upper)                     \
  API_SLOT(91, status_text)                      \
  API_SLOT(92, HTTime_logStamp)                  \
  API_SLOT(93, HTToken_text)                     \
  API_SLOT(94, HTReply100Continue)               \
  API_SLOT(95, ApiOp_rewriteUrls)                \
  API_SLOT(96, HTConfig_getServerRuleFile)       \
  API_SLOT(97, HTList_delete)                    \
  API_SLOT(98, ApiOp_registerRewriteTag)         \
  API_SLOT(99, ApiOp_canonicalUrl)               \
  API_SLOT(100, ApiOp_prepareOpen)               \
  API_SLOT(101, ApiOp_currentHandle)             \
  API_SLOT(102, Unused102)                       \
  API_SLOT(103, HTRespHeader_set)                \
  API_SLOT(104, Unused104)                       \
  API_SLOT(105, HTRespHeader_add)                \
  API_SLOT(106, ApiOp_apiData)                   \
  API_SLOT(107, Unused107)                       \
  API_SLOT(108, Api304To200Text)                 \
  API_SLOT(109, ApiSet304To200)                  \
  API_SLOT(110, HTRCA_totalTimeouts)             \
  API_SLOT(111, HTVariant_insert)                \
  API_SLOT(112, HTHostName)                      \
  API_SLOT(113, HTWarning_make)                  \
  API_SLOT(114, HTWarning_getTransmogrifyText)   \
  API_SLOT(115, Unused115)                       \
  API_SLOT(116, Unused116)                       \
  API_SLOT(117, HTHbuf_findNth)                  \
  API_SLOT(118, HTHbuf_deleteNth)                \
  API_SLOT(119, HTHbuf_replaceNth)               \
  API_SLOT(120, HTHbuf_deleteAll)                \
  API_SLOT(121, HTHbuf_replaceAll)               \
  API_SLOT(122, HTHbuf_set)                      \
  API_SLOT(123, HTHbuf_add)                      \
  API_SLOT(124, HTRespHeader_get)                \
  API_SLOT(125, HTVariant_lookup)                \
  API_SLOT(126, HTAdmit_IsCacheable)             \
  API_SLOT(127, Unused127)                       \
  API_SLOT(128, HTCache_disableCDF)              \
  API_SLOT(129, HTCache_enableCDF)               \
  API_SLOT(130, HTUriTransTable_isInitialized)   \
  API_SLOT(131, HTUriTransTable_revalidateUri)   \
  API_SLOT(132, HTUriTransTable_unregisterEntry) \
  API_SLOT(133, HTCFs_GetHandle)                 \
  API_SLOT(134, HTCFsOps_OpenRead)               \
  API_SLOT(135, HTCFsOps_Close)                  \
  API_SLOT(136, HTCFsOps_CreateFile)             \
  API_SLOT(137, HTCFsOps_OpenWrite)              \
  API_SLOT(138, HTCFsOps_WriteHeaders)           \
  API_SLOT(139, HTCFsOps_WriteData)              \
  API_SLOT(140, HTCFsOps_ReadHeaders)            \
  API_SLOT(141, HTCFsOps_ReadData)               \
  API_SLOT(142, HTCFsOps_DeleteFile)             \
  API_SLOT(143, HTCFsOps_OpenRevalidate)         \
  API_SLOT(144, HTCFsOps_ForceRevalidate)        \
  API_SLOT(145, HTCFsOps_GetAttr)                \
  API_SLOT(146, HTCFsOps_SetAttr)                \
  API_SLOT(147, HTCFsOps_NotSupported)           \
  API_SLOT(148, HTCFsOps_AddCDFFlag)             \
  API_SLOT(149, getFileUrlMapping)               \
  API_SLOT(150, dropFileUrlMappingCursor)        \
  API_SLOT(151, insertFileUrlMapping)            \
  API_SLOT(152, DataMaxActiveThreads)            \
  API_SLOT(153, HTRCA_invalidateUrl)             \
  API_SLOT(154, DataQualityOfService)            \
  API_SLOT(155, HTRCA_lookupOwnerAddress)        \
  API_SLOT(156, HTClientStart)                   \
  API_SLOT(157, HTReqRewrite_setUrl)             \
  API_SLOT(158, HTReqRewrite_getText)            \
  API_SLOT(159, rewriteplug_consume)             \
  API_SLOT(160, rwAddTagRule)                    \
  API_SLOT(161, rwRemoveTagRule)                 \
  API_SLOT(162, ModRewrite_setPrefix)            \
  API_SLOT(163, ModRewrite_getPrefix)            \
  API_SLOT(164, ModRewrite_setFlag)              \
  API_SLOT(165, ModRewrite_getFlag)              \
  API_SLOT(166, Empty166)                        \
  API_SLOT(167, Empty167)                        \
  API_SLOT(168, Empty168)                        \
  API_SLOT(169, HTInvTranslateRes)               \
  API_SLOT(170, Unused170)                       \
  API_SLOT(171, HTTPD_parse_rule)                \
  API_SLOT(172, HTTPD_supply_rule)               \
  API_SLOT(173, HTTPD_free_rule)                 \
  API_SLOT(174, HTPicsDBLookup_parameters)

enum ApiSlot {
#define API_SLOT_ENUM(number, name) API_SLOT_##name = number,
  API_SLOT_TABLE(API_SLOT_ENUM)
#undef API_SLOT_ENUM
};

typedef void* ApiCallbackTable[API_CALLBACK_SLOTS];

// ---- The request's plug-in data -------------------------------------------
//
// Made by HTAPIdata_new for every request whose configuration has plug-in
// classes (and for a ServerInit call with an init string), freed by
// HTAPIdata_delete at the end of the request. The library allocates and
// frees the record itself; texts it points to live in the request pool of
// the thread that made it, so they die with the request.

// Flags word.
#define HT_APIDATA_HEADERS_SENT (1u << 2)  // the reply header section was handed out
#define HT_APIDATA_NPH (1u << 3)           // the plug-in writes its own status line and headers
#define HT_APIDATA_OUTPUT (1u << 4)        // the plug-in sent body data
#define HT_APIDATA_AUTH_RUNNING (1u << 5)  // the authentication step is running
#define HT_APIDATA_CLOSE (1u << 6)         // a NameTrans plug-in answered and closes the connection
#define HT_APIDATA_DNX_HEADERS (1u << 7)   // add the private forwarding headers (DNX_PRIV_HDRS)
#define HT_APIDATA_LENGTH_SET (1u << 8)    // the plug-in set the reply's length (CONTENT_LENGTH)
#define HT_APIDATA_TYPE_SET (1u << 9)      // the plug-in set the reply's content type (CONTENT_TYPE)

// A plug-in's own request variable (request pool).
struct ApiVariable {
  ApiVariable* next;
  char* name;
  char* value;
};

// The Transmogrifier or DataFilter stream whose plug-in function is running:
// what the plug-in sends goes to the stream below it.
struct ApiFilterState {
  HTRespStream* next;  // the stream below
  int nextOpen;        // HTTPD_open_next_stream was called
  HTRespHead* head;    // the head of the response passing through, once known
};

struct HTAPIdata {
  uint32_t eye;                  // HT_APIDATA_EYE while the record lives
  uint32_t flags;                // HT_APIDATA_*
  LTHD* lthd;                    // the thread that made it
  HTRespStream* responseStream;  // the stream the plug-in's output goes to (freed by the engine)
  void* runtimeHandle;           // asynchronous requests of the request (made on first use)
  int localRedirect;             // cleared on a local redirect
  int preconditionStatus;        // 412: send the precondition-failed reply
  const char* initString;        // the ServerInit class's init string
  const char* authScheme;        // the request's authentication scheme text
  int methodOverride;            // method number a plug-in asked for, 0 none
  int ruleKind;                  // operation of the mapping rule that decided (9 Service)
  const char* translatedPath;    // set by a NameTrans plug-in
  int64_t bodyLength;            // request body length a plug-in set, -1 none
  const char* host;              // host to send a plug-in set
  const char* contentType;       // request body content type a plug-in set
  const char* useProxy;          // USE_PROXY: "http://host:port"
  const char* originEndpoint;    // PROXY_KQLV_ORIGIN_ENDPOINT
  ApiVariable* variables;        // the plug-in's own variables
  ApiFilterState* filter;        // the Transmogrifier or DataFilter stream running now
};

#define HT_APIDATA_EYE 0x41504944u  // "APID"

// ---- Engine operations the library calls ----------------------------------
//
// Every operation takes the request's handle (its LTHD) where it has one and
// answers one of the HTTPD_ result codes of httpdapi.h.

// Variables (slots 34 and 47): the value of occurrence n, NULL when there is
// none; setting answers a result code.
typedef const char* (*ApiOp_getVariableFn)(LTHD* lthd, const char* name, long n);
typedef long (*ApiOp_setVariableFn)(LTHD* lthd, const char* name, const char* value, long mode);
// Request body (slot 52): reads at most *length bytes, *length gets the count.
typedef long (*ApiOp_readBodyFn)(LTHD* lthd, char* buffer, unsigned long* length);
// Output (slot 59): body data of the step's reply, or to the next stream of
// a Transmogrifier or DataFilter.
typedef long (*ApiOp_sendDataFn)(LTHD* lthd, const void* data, unsigned long length);
// Error-log (kind 0) and trace (kind 1) lines (slot 60).
typedef long (*ApiOp_logFn)(LTHD* lthd, int kind, const char* text, unsigned long length);
// Opens (open 1) or closes (open 0) the next stream of a filter (slot 61).
typedef long (*ApiOp_nextStreamFn)(LTHD* lthd, int open);
// The cache (slots 62, 65, 73, 78); may run on a thread the engine did not
// create, without a request.
typedef long (*ApiOp_cacheLookupFn)(const char* url, size_t length, long* cached);
typedef long (*ApiOp_cacheInvalidateFn)(const char* url, size_t length);
typedef long (*ApiOp_requestCacheableFn)(LTHD* lthd, const char* url, const char* method);
typedef long (*ApiOp_cacheInvalidateOwnerFn)(LTHD* lthd, const char* url);
// Cache peek (slot 64): 1 when a usable copy of url (length bytes) is held
// open for the request.
typedef int (*ApiCachePeekFn)(const char* url, const unsigned* length, LTHD* lthd);
// Variants of a cached URL (slots 111, 125): insert answers 0 on success,
// lookup 1 when the variant exists.
typedef int (*ApiVariantInsertFn)(const char* url, char* dimension, const char* variant, const char* contentPath,
                                  LTHD* lthd);
typedef int (*ApiVariantLookupFn)(const char* url, const char* dimension, const char* variant, LTHD* lthd);
// The CDF switch (slots 128, 129); error is set to 0.
typedef void (*ApiCdfSwitchFn)(int* error);
// Content-distribution mappings (slots 149 to 151). A file's URL list, as
// plug-ins walk it between getFileUrlMapping and dropFileUrlMappingCursor:
// ascending by the 20-byte file id of the URL.
typedef struct UrlListNode {
  unsigned char* digest;
  char* url;
  struct UrlListNode* next;
} UrlListNode;
typedef UrlListNode* (*ApiGetFileUrlMappingFn)(const char* cdn, const char* file);
typedef void (*ApiDropFileUrlMappingCursorFn)(const char* cdn, const char* file);
typedef void (*ApiInsertFileUrlMappingFn)(const char* cdn, const char* file, const char* url);
// The cache-identity table (slots 130 to 132).
typedef int (*ApiUriTransActiveFn)(void);
typedef int (*ApiUriTransUrlFn)(const char* url, LTHD* lthd);
// The request is proxied to an absolute URL (slot 66).
typedef long (*ApiOp_forwardRequestFn)(LTHD* lthd, const char* url, size_t length);
// URL rewriting (slots 95, 98): out is a malloc'ed buffer the caller frees.
typedef long (*ApiOp_rewriteUrlsFn)(LTHD* lthd, const char* data, size_t length, const char* prefix, char** out,
                                    unsigned long* outLength);
typedef long (*ApiOp_registerRewriteTagFn)(LTHD* lthd, const char* tag, const char* const* attributes, int count);
// The canonical form of a URL, NULL when it has none (slot 99).
typedef const char* (*ApiOp_canonicalUrlFn)(LTHD* lthd, const char* url);
// The response head of a Transmogrifier's first open (slot 100).
typedef long (*ApiOp_prepareOpenFn)(LTHD* lthd);
// The calling thread's LTHD, made when the thread has none (slot 101).
typedef LTHD* (*ApiOp_currentHandleFn)(void);
// The plug-in data record of a request, NULL when it has none (slot 106).
typedef HTAPIdata* (*ApiOp_apiDataFn)(LTHD* lthd);

// Rating rules of plug-ins (slots 171 to 173): a rule text parsed into a
// numbered rule, the rule supplied to the calling thread's request, a
// number freed. Result codes 0 done, 1 not parsed or not found, 2 not
// stored or a handle that does not match, 3 an argument missing.
typedef void (*ApiRuleParseFn)(void* handle, const char* text, unsigned long* length, unsigned long* rule, long* rc);
typedef void (*ApiRuleHandleFn)(void* handle, unsigned long* rule, long* rc);
typedef void (*ApiSupplyLabelFn)(const char* text, LTHD* lthd);
typedef int (*ApiLabelParametersFn)(LTHD* lthd, const char** service, const char** site, const char** path);

// Request-pool allocation (slot 46) and the step runner (slot 36).
typedef void* (*ApiPoolAllocFn)(size_t size, LTHD* lthd);
typedef int (*ApiClassExecuteFn)(const char* step, LTHD* lthd);
// Asynchronous work (slot 30): work(context, &rc) runs on a thread of its own;
// when it has ended the engine calls the library's HTAPIAsyncReq_done.
typedef int (*ApiAsyncRequestFn)(void* work, void* context, void* done, LTHD* lthd);
// The request's "304 to 200" switch (slots 5 and 109): set, a reply that
// would be a 304 is sent as a 200 with the whole body.
typedef int (*ApiGet304To200Fn)(LTHD* lthd);
typedef int (*ApiSet304To200Fn)(int on, LTHD* lthd);

// The internal HTTP client (slot 156): the engine fetches a request given
// as HTTP text as a proxy request and puts the response into the caller's
// buffer, on a thread of its own. Seven words, in this order.
struct HTClientAsyncHandle {
  void* done;  // the plug-in's done function (HTTPD_done_function), or NULL
  void* context;
};
struct HTClientRequestBlock {
  char* request;                     // request line and header lines, each ended by CR LF (parsed in place)
  const char* body;                  // the body, when the text carries a Content-Length above 0
  char* buffer;                      // the response buffer
  int size;                          // its size in bytes
  HTClientAsyncHandle* asyncHandle;  // handed to HTAPIAsyncReq_done once the request has ended
  int* counter;                      // gets the response bytes added, stored or not
  int* failed;                       // 0 at the start, 1 when the request fails or does not fit
};
// 1 when the request thread has started (the done notice then comes once),
// 0 when it could not be started. The block and the handle are copied.
typedef int (*HTClientStartFn)(const HTClientRequestBlock* block, LTHD* lthd);

// ---- The library's entry points the engine binds by name ------------------

typedef int (*ApiSetCallbacksFn)(void* const* table);
typedef HTAPIdata* (*ApiDataNewFn)(LTHD* lthd);
typedef void (*ApiDataDeleteFn)(HTAPIdata* data);
// A Transmogrifier stream on head for the class's four functions.
typedef HTRespStream* (*ApiTransmogrifyNewFn)(HTRespStream* head, void* const* functions, LTHD* lthd);
// The DataFilter stream on head for its open, write and close functions.
typedef HTRespStream* (*ApiFilterstreamNewFn)(HTRespStream* head, void* open, void* write, void* close, LTHD* lthd);
// The Warning header line of a transformed reply (request pool), or NULL.
typedef const char* (*ApiTransmogrifyWarningFn)(LTHD* lthd);
// An asynchronous work item has ended with rc.
typedef void (*ApiAsyncDoneFn)(void* done, void* context, long rc);
