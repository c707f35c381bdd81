// Cache identities through the URI translation table: helpers that store a
// response as the caching stream does and ask for a request's cache URI,
// and a request carrying a cookie and credentials that are part of its
// cache identity, run with tracing on, so that each order of registering
// the two built-in transformers can check what the traces show.
#pragma once
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "corvlib/trace.h"
#include "server/cache/store_hooks.h"
#include "server/cache/uri_ids.h"
#include "variants_fixture.h"

namespace variantstest {

class CacheIdContext : public CacheContext {
 protected:
  // The response being stored varies by `vary` (NULL: no Vary header).
  void respVary(const char* vary) { t->HTRespVary = vary ? HTPool_strdup(vary, t) : nullptr; }

  std::string cacheUri(const std::string& uri) {
    std::string copy = uri;
    char* r = HTUriTransTable_Uri2CacheUri(copy.data(), t);
    return r ? r : "";
  }
  // The response of this request is stored as the caching stream stores
  // it: registered, written under the request's cache URI, instance
  // recorded. The cache URI it got.
  std::string cacheResponse(const std::string& uri, const char* vary, const std::string& body) {
    respVary(vary);
    std::string copy = uri;
    char* c = HTUriTransTable_registerUri(copy.data(), t);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(store(uri, {"Content-Length: " + std::to_string(body.size())}, body), 0);
    EXPECT_NE(HTUriTransTable_registerInstance(uri.c_str(), t), nullptr);
    return c ? c : "";
  }

  struct SecretTraces {
    std::string cacheUri;  // the cache URI of the stored response
    std::string engine;    // the table's and transformers' trace lines
    std::string store;     // the cache store's trace lines
  };
  // A request with the cookie "id" and credentials whose response varies
  // by Authorization and Accept-Language: stored, looked up, turned back
  // into its URI, revalidated and removed, with the traces of the table,
  // the transformers and the store on. The secret values all hold "SECRET".
  SecretTraces traceSecretRequest() {
    std::string path = std::string(QEL_BINARY_DIR) + "/tests/uritrans-trace-" + std::to_string(getpid()) + ".txt";
    unlink(path.c_str());
    EXPECT_EQ(HTTrace_setFile(path.c_str()), 0);
    HTTrace_setComponent(HT_TRACE_URITABLE, 1);
    HTTrace_setComponent(HT_TRACE_POOL, 1);
    HTCFs_SetTraceCallback(storePrinter);
    HTCFs_SetTraceBits(HTC_TRACE_FSOPS);
    headers({"Cookie: id=SECRETCOOKIE", "Authorization: Basic SECRETAUTH", "Accept-Language: en"});
    SecretTraces out;
    out.cacheUri = cacheResponse("http://s.example/", "Vary: Authorization, Accept-Language\r\n", "s");
    cacheUri("http://s.example/");
    std::string back = out.cacheUri;
    HTUriTransTable_CacheUri2Uri(back.data(), 0);
    HTUriTransTable_revalidateUri("http://s.example/", t);
    HTUriTransTable_unregisterEntry("http://s.example/", t);
    HTTrace_setAll(0);
    HTTrace_setFile(nullptr);
    HTCFs_ClearTraceBits(HTC_TRACE_FSOPS);
    HTCFs_SetTraceCallback(nullptr);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    unlink(path.c_str());
    out.engine = s.str();
    std::lock_guard<std::mutex> g(storeLock());
    out.store.swap(storeText());
    return out;
  }

 private:
  static std::mutex& storeLock() {
    static std::mutex m;
    return m;
  }
  static std::string& storeText() {
    static std::string text;
    return text;
  }
  static void storePrinter(const char* line) {
    std::lock_guard<std::mutex> g(storeLock());
    storeText() += line;
  }
};

}  // namespace variantstest
