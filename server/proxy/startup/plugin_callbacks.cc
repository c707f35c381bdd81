// The callback table the engine hands to the plug-in API library: one slot
// per engine or runtime operation (httpdapi/api_abi.h numbers them), the
// data slots filled with their values at the time of the call. A slot whose
// operation this engine does not carry gets a function that fails with an
// error result; only the empty slots hold nothing.
#include <stdint.h>
#include <string.h>

#include "corvlib/assoc.h"
#include "corvlib/btree.h"
#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/threadlib.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/auth/authorize.h"
#include "server/cdist/cdist_mapping.h"
#include "server/cgi/script_env.h"
#include "server/cgi/script_run.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/pics/label_lookup.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_serve.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/proxy/cache_road/variant_entries.h"
#include "server/proxy/connections/listeners.h"
#include "server/proxy/driver/request_driver.h"
#include "server/proxy/plugins/internal_client.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/plugins/plugin_ops.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/startup/plugin_library.h"
#include "server/proxy/startup/startup.h"
#include "server/sorvel/rule_handles.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"
#include "server/utils/log.h"
#include "server/utils/req_rewrite.h"
#include "server/utils/server_stats.h"
#include "server/utils/status_text.h"
#include "server/utils/time_parsers.h"

namespace {

// The operation of a slot whose function this engine does not carry.
long unavailable(void) { return -1; }

// Turns a function of any signature into the one pointer type the table can hold. The signature is
// lost here, so the compiler can't check that the library calls a slot with the arguments its
// function expects: changing the parameters or result of an engine function listed below means
// changing the library's matching type too. Object and function pointers convert into each other
// on POSIX systems, where symbol lookup relies on the same thing.
template <typename Fn>
void* fn(Fn f) {
  return reinterpret_cast<void*>(f);
}

// The value itself travels in the pointer bits and is no address, so the reader must convert it
// back to an integer and must not dereference it. Zero becomes a null pointer, which looks the
// same as an empty slot.
void* number(intptr_t v) { return reinterpret_cast<void*>(v); }

// The configured warning text of transformed replies comes with the
// response streams; until then there is none (the library's
// HTTransmogrify_makeWarning calls this slot and adds no Warning).
const char* noTransmogrifyText(LTHD*) { return nullptr; }

}  // namespace

// Writes into the caller's array in three passes: a default everywhere, then the empty slots, then
// the real entries. ApiLibraryLoad calls it just before loading the library and passes the result
// to set_api_callbacks. It returns early once the library's entry points are set, so a
// configuration reload doesn't build the table again and the data slots keep the values of the
// first successful load.
void ApiLibrary_buildTable(ApiCallbackTable t) {
  // This pass has to come first, because it overwrites every slot. It also covers omissions: a
  // slot with no assignment further down still holds a callable function that returns -1, not an
  // uninitialized pointer.
  for (int i = 0; i < API_CALLBACK_SLOTS; ++i) t[i] = fn(unavailable);
  // These four were given the failing function by the loop above, so they can be cleared only
  // after it.
  for (ApiSlot empty : {API_SLOT_Empty3, API_SLOT_Empty166, API_SLOT_Empty167, API_SLOT_Empty168}) {
    t[empty] = nullptr;
  }

  // From here on each slot is indexed by its own constant, so the order of the lines has no
  // effect. If a constant appeared twice, the later line would win. Without parentheses after the
  // name, the function's address is stored and nothing is called yet.
  t[API_SLOT_HTThreadCtx_key] = fn(HTThreadCtx_key);
  t[API_SLOT_HTStr_nextField] = fn(HTStr_nextField);
  // The client socket is closed by the driver of the connection's listener
  // kind.
  t[API_SLOT_HTSession_closeSocket] = fn(HTDaemon_closeClientSocket);
  t[API_SLOT_HTStats_getActive] = fn(HTStats_getActive);
  t[API_SLOT_ApiGet304To200] = fn(ApiGet304To200);
  t[API_SLOT_HTStats_getRequests] = fn(HTStats_getRequests);
  t[API_SLOT_HTStats_getKBytes] = fn(HTStats_getKBytes);
  t[API_SLOT_HTCallScript] = fn(HTCallScript);
  t[API_SLOT_HTScriptClose] = fn(HTScriptClose);
  t[API_SLOT_HTScriptEnv] = fn(HTScriptEnv);
  t[API_SLOT_HTSACopy] = fn(HTSACopy);
  t[API_SLOT_HTSACat] = fn(HTSACat);
  t[API_SLOT_HTStr_trim] = fn(HTStr_trim);
  t[API_SLOT_strcasecomp] = fn(strcasecomp);
  t[API_SLOT_strncasecomp] = fn(strncasecomp);
  // This function takes a variable argument list, as its calls in httpdmain show. The library has
  // to call it through a variadic type as well, since the calling convention can differ from that
  // of a fixed parameter list.
  t[API_SLOT_tfprintf] = fn(tfprintf);
  t[API_SLOT_HTInt_toText] = fn(HTInt_toText);
  t[API_SLOT_HTReqArg_split] = fn(HTReqArg_split);
  t[API_SLOT_HTAA_checkAuth] = fn(HTAA_checkAuth);
  t[API_SLOT_HTMethodTab_name] = fn(HTMethodTab_name);
  t[API_SLOT_HTMethodTab_number] = fn(HTMethodTab_number);
  t[API_SLOT_HTMethodTab_isEnabled] = fn(HTMethodTab_isEnabled);
  t[API_SLOT_HTLog_error] = fn(HTLog_error);
  t[API_SLOT_HTLogString] = fn(HTLogString);
  t[API_SLOT_HTToken_for] = fn(HTToken_for);
  t[API_SLOT_HTReplyHeaders] = fn(HTReplyHeaders);
  t[API_SLOT_HTAuthScheme_name] = fn(HTAuthScheme_name);
  t[API_SLOT_HTAuthScheme_number] = fn(HTAuthScheme_number);
  t[API_SLOT_ApiAsyncRequest] = fn(ApiAsyncRequest);
  t[API_SLOT_HTAssoc_delete] = fn(HTAssoc_delete);
  t[API_SLOT_ApiOp_getVariable] = fn(ApiOp_getVariable);
  t[API_SLOT_HTThreadLib_sleep] = fn(HTThreadLib_sleep);
  t[API_SLOT_ApiClassExecute] = fn(ApiClassExecute);
  // The data slots call their getter now and store the resulting text pointer, unlike the function
  // slots around them. The cast drops const only because the table holds plain void pointers; the
  // library must still treat the text as read-only. The identity and message texts therefore have
  // to be set up before the table is built, as httpdmain does early in the start-up.
  t[API_SLOT_DataProductTitle] = const_cast<char*>(HTServerIdentity_title());
  t[API_SLOT_DataVersion] = const_cast<char*>(HTServerVersion_get());
  // A string literal lives as long as the process, so this pointer stays valid after the function
  // returns.
  t[API_SLOT_DataProtocol] = const_cast<char*>("HTTP/1.1");
  t[API_SLOT_DataFullVersion] = const_cast<char*>(HTMsg(HT_MSG_SERVER_BUILD));
  t[API_SLOT_RequestRestart] = fn(RequestRestart);
  t[API_SLOT_HTInput_read] = fn(HTInput_read);
  t[API_SLOT_HTPool_alloc] = fn(HTPool_alloc);
  t[API_SLOT_ApiOp_setVariable] = fn(ApiOp_setVariable);
  t[API_SLOT_HTPool_strdup] = fn(HTPool_strdup);
  t[API_SLOT_HTPool_strndup] = fn(HTPool_strndup);
  t[API_SLOT_HTPool_concat] = fn(HTPool_concat);
  t[API_SLOT_HTPool_calloc] = fn(HTPool_calloc);
  t[API_SLOT_ApiOp_readBody] = fn(ApiOp_readBody);
  t[API_SLOT_HTProxy] = fn(HTProxy);
  // The trace level is handed out as a getter and a setter, not as a data slot, because it can
  // change while the server runs; a stored number would go stale.
  t[API_SLOT_HTTrace_level] = fn(HTTrace_level);
  t[API_SLOT_HTTrace_setLevel] = fn(HTTrace_setLevel);
  t[API_SLOT_HTGetParamValue] = fn(HTGetParamValue);
  t[API_SLOT_HTTime_httpNow] = fn(HTTime_httpNow);
  t[API_SLOT_ApiOp_sendData] = fn(ApiOp_sendData);
  t[API_SLOT_ApiOp_log] = fn(ApiOp_log);
  t[API_SLOT_ApiOp_nextStream] = fn(ApiOp_nextStream);
  t[API_SLOT_ApiOp_cacheLookup] = fn(ApiOp_cacheLookup);
  t[API_SLOT_ApiOp_cacheInvalidate] = fn(ApiOp_cacheInvalidate);
  t[API_SLOT_ApiOp_forwardRequest] = fn(ApiOp_forwardRequest);
  t[API_SLOT_HTUnEscape] = fn(HTUnEscape);
  t[API_SLOT_HTTemplate_match] = fn(HTTemplate_match);
  t[API_SLOT_HTTemplate_apply] = fn(HTTemplate_apply);
  t[API_SLOT_ApiOp_requestCacheable] = fn(ApiOp_requestCacheable);
  t[API_SLOT_HTParseInet] = fn(HTParseInet);
  t[API_SLOT_ApiOp_cacheInvalidateOwner] = fn(ApiOp_cacheInvalidateOwner);
  t[API_SLOT_HTAddr_clientText] = fn(HTAddr_clientText);
  t[API_SLOT_HTAddr_localText] = fn(HTAddr_localText);
  t[API_SLOT_parse_http_time] = fn(parse_http_time);
  t[API_SLOT_HTBTree_walk] = fn(HTBTree_walk);
  t[API_SLOT_HTList_new] = fn(HTList_new);
  t[API_SLOT_HTList_append] = fn(HTList_append);
  t[API_SLOT_HTList_findString] = fn(HTList_findString);
  t[API_SLOT_HTTrace_isOn] = fn(HTTrace_isOn);
  t[API_SLOT_HTChar_upper] = fn(HTChar_upper);
  t[API_SLOT_status_text] = fn(status_text);
  t[API_SLOT_HTTime_logStamp] = fn(HTTime_logStamp);
  t[API_SLOT_HTToken_text] = fn(HTToken_text);
  t[API_SLOT_HTReply100Continue] = fn(HTReply100Continue);
  t[API_SLOT_ApiOp_rewriteUrls] = fn(ApiOp_rewriteUrls);
  t[API_SLOT_HTConfig_getServerRuleFile] = fn(HTConfig_getServerRuleFile);
  t[API_SLOT_HTList_delete] = fn(HTList_delete);
  t[API_SLOT_ApiOp_registerRewriteTag] = fn(ApiOp_registerRewriteTag);
  t[API_SLOT_ApiOp_canonicalUrl] = fn(ApiOp_canonicalUrl);
  t[API_SLOT_ApiOp_prepareOpen] = fn(ApiOp_prepareOpen);
  t[API_SLOT_ApiOp_currentHandle] = fn(ApiOp_currentHandle);
  t[API_SLOT_HTRespHeader_set] = fn(HTRespHeader_set);
  t[API_SLOT_HTRespHeader_add] = fn(HTRespHeader_add);
  t[API_SLOT_ApiOp_apiData] = fn(ApiOp_apiData);
  t[API_SLOT_Api304To200Text] = fn(Api304To200Text);
  t[API_SLOT_ApiSet304To200] = fn(ApiSet304To200);
  t[API_SLOT_HTHostName] = fn(HTHostName);
  // The default function would be wrong here: its -1, read as a text pointer, is not null and
  // would be taken for a warning text. A null result is what tells the library that there is none.
  t[API_SLOT_HTWarning_getTransmogrifyText] = fn(noTransmogrifyText);
  t[API_SLOT_HTWarning_make] = fn(HTWarning_make);
  t[API_SLOT_HTHbuf_findNth] = fn(HTHbuf_findNth);
  t[API_SLOT_HTHbuf_deleteAll] = fn(HTHbuf_deleteAll);
  t[API_SLOT_HTRespHeader_get] = fn(HTRespHeader_get);
  t[API_SLOT_HTCachePeek] = fn(HTCachePeek);
  t[API_SLOT_HTVariant_insert] = fn(HTVariant_insert);
  t[API_SLOT_HTVariant_lookup] = fn(HTVariant_lookup);
  t[API_SLOT_HTCache_disableCDF] = fn(HTCache_disableCDF);
  t[API_SLOT_HTCache_enableCDF] = fn(HTCache_enableCDF);
  // The mapping slots are filled whatever cdfAware says, whereas HTDaemon_initFileUrlMapping sets
  // the mappings up only when it is on, and httpdmain calls that after its plug-in step.
  t[API_SLOT_getFileUrlMapping] = fn(getFileUrlMapping);
  t[API_SLOT_dropFileUrlMappingCursor] = fn(dropFileUrlMappingCursor);
  t[API_SLOT_insertFileUrlMapping] = fn(insertFileUrlMapping);
  t[API_SLOT_HTUriTransTable_isInitialized] = fn(HTUriTransTable_isInitialized);
  t[API_SLOT_HTUriTransTable_revalidateUri] = fn(HTUriTransTable_revalidateUri);
  t[API_SLOT_HTUriTransTable_unregisterEntry] = fn(HTUriTransTable_unregisterEntry);
  // A configured admin port adds exactly one thread to the count, whatever the port number. With
  // maxActiveThreads 40 and adminPort 8008 the slot holds 41; with adminPort 0 it holds 40. The
  // settings are read now, so the configuration must already be loaded.
  t[API_SLOT_DataMaxActiveThreads] = number(HTMyStaticConfig.maxActiveThreads + (HTMyStaticConfig.adminPort ? 1 : 0));
  // Any nonzero setting is reduced to 1, so the library sees only 0 or 1. When the setting is off
  // the slot is null, which here means the number 0 and not a missing entry.
  t[API_SLOT_DataQualityOfService] = number(HTMyStaticConfig.qualityOfService ? 1 : 0);
  t[API_SLOT_HTReqRewrite_setUrl] = fn(HTReqRewrite_setUrl);
  t[API_SLOT_HTReqRewrite_getText] = fn(HTReqRewrite_getText);
  t[API_SLOT_HTClientStart] = fn(HTClientStart);
  // Junction rewriting.
  t[API_SLOT_rewriteplug_consume] = fn(rewriteplug_consume);
  t[API_SLOT_rwAddTagRule] = fn(rwAddTagRule);
  t[API_SLOT_rwRemoveTagRule] = fn(rwRemoveTagRule);
  // Prefix and flag are reached through functions, so a plug-in's call runs engine code at that
  // moment and does not read a copy made when the table was built.
  t[API_SLOT_ModRewrite_setPrefix] = fn(ModRewrite_setPrefix);
  t[API_SLOT_ModRewrite_getPrefix] = fn(ModRewrite_getPrefix);
  t[API_SLOT_ModRewrite_setFlag] = fn(ModRewrite_setFlag);
  t[API_SLOT_ModRewrite_getFlag] = fn(ModRewrite_getFlag);
  // The engine's own slots: the rating rules of plug-ins.
  t[API_SLOT_HTTPD_parse_rule] = fn(HTTPD_parse_rule);
  t[API_SLOT_HTTPD_supply_rule] = fn(HTTPD_supply_rule);
  t[API_SLOT_HTPicsDBLabel_supply] = fn(HTPicsDBLabel_supply);
  t[API_SLOT_HTPicsDBLookup_parameters] = fn(HTPicsDBLookup_parameters);
  t[API_SLOT_HTTPD_free_rule] = fn(HTTPD_free_rule);
}
