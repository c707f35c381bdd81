// The URI translation table with both built-in transformers over a memory
// cache instance: the Vary and cookie parts of cache URIs, variants of one
// URL kept apart in the store, an entry replaced by a response with another
// Vary value (its stored instances deleted), revalidation and removal of
// every instance, the monitor trimming the least recently used entries,
// concurrent use, and traces that show no cookie or credential values.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "cache_id_fixture.h"
#include "server/proxy/cache_road/cache_lookup.h"

namespace {

using variantstest::CacheIdContext;

std::string normal(const std::string& uri) {
  std::string out(uri.size() + 1, '\0');
  EXPECT_GT(HTCFsOps_UriCopy(out.data(), uri.c_str(), static_cast<int>(out.size())), 0);
  out.resize(uri.size());
  return out;
}

// Every test of this binary sees the same transformers: VARY TRANS in slot
// 0, COOKIE TRANS for "id" in slot 1.
class UriTrans : public CacheIdContext {
 protected:
  static void SetUpTestSuite() {
    CacheIdContext::SetUpTestSuite();
    HTVary_registerTransformer();
    ASSERT_EQ(HTCookieTrans_register("id"), 1);
  }

  // Reads the file of one cache URI directly.
  Read readInstance(const std::string& uri, const std::string& cache) {
    std::string c = cache;
    t->HTCacheUriOverride = c.data();
    Read r = read(uri);
    t->HTCacheUriOverride = nullptr;
    return r;
  }
  void nextRequest(const std::vector<std::string>& lines) {
    end();
    begin();
    headers(lines);
  }
};

TEST_F(UriTrans, VaryPartOfTheKey) {
  const std::string uri = "http://k.example/p";
  struct Row {
    const char* vary;
    std::vector<std::string> request;
    std::string suffix;
  };
  const std::vector<Row> rows = {
      {"Accept-Encoding, User-Agent",
       {"Accept-Encoding: gzip"},
       "@YrAvYxOrP@Accept-Encoding=gzip@User-Agent=NuLlVaLuE"},
      {"Vary: Accept-Language\r\n", {"Accept-Language: de, en;q=0.5"}, "@YrAvYxOrP@Accept-Language=de, en;q%3D0.5"},
      {"accept-language", {"Accept-Language:\tfr"}, "@YrAvYxOrP@accept-language=fr"},
      {"X-A", {"X-A:"}, "@YrAvYxOrP@X-A="},
      // Characters that could imitate the key's own structure are encoded.
      {"Accept-Encoding, User-Agent",
       {"Accept-Encoding: gzip@User-Agent=X"},
       "@YrAvYxOrP@Accept-Encoding=gzip%40User-Agent%3DX@User-Agent=NuLlVaLuE"},
      {"Accept-Encoding", {"Accept-Encoding: NuLlVaLuE"}, "@YrAvYxOrP@Accept-Encoding=%4EuLlVaLuE"},
      {"X-A", {"X-A: 100%\x01\x7f"}, "@YrAvYxOrP@X-A=100%25%01%7F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vary);
    headers(row.request);
    EXPECT_EQ(HTVary_generateVariantURI(uri.c_str(), row.vary, t), uri + row.suffix);
  }
  // The forged value does not reach the key of the pair it imitates.
  headers({"Accept-Encoding: gzip", "User-Agent: X"});
  std::string honest = HTVary_generateVariantURI(uri.c_str(), "Accept-Encoding, User-Agent", t);
  headers({"Accept-Encoding: gzip@User-Agent=X"});
  EXPECT_NE(HTVary_generateVariantURI(uri.c_str(), "Accept-Encoding, User-Agent", t), honest);
  // Without a Vary value or a request there is no part.
  EXPECT_STREQ(HTVary_generateVariantURI(uri.c_str(), nullptr, t), uri.c_str());
  EXPECT_STREQ(HTVary_generateVariantURI(uri.c_str(), "X-A", nullptr), uri.c_str());
}

// The lookup and the variant choice after a 304 hand the store the same
// names and values for the request's lines, odd ones included.
TEST_F(UriTrans, VaryInputsOfOddRequestLines) {
  struct Row {
    const char* line;
    const char* name;
    const char* value;
  };
  const Row rows[] = {
      {"Accept-Language: de", "Accept-Language", "de"},
      {"Accept-Language : de", "Accept-Language", "de"},  // blanks before the colon
      {"  X-A:\tv \t", "X-A", "v"},                       // leading and trailing blanks
      {"X-B:", "X-B", ""},
      {"X-C: a:b", "X-C", "a:b"},                       // only the first colon splits
      {"X-D: v\r\n", "X-D", "v"},                       // the line end is not part of it
      {"NoColon some value", "NoColon", "some value"},  // no colon: the text after the name
      {"Bare", "Bare", ""},
  };
  std::vector<std::string> lines;
  for (const Row& r : rows) lines.push_back(r.line);
  headers(lines);
  const char** names = nullptr;
  const char** values = nullptr;
  ASSERT_EQ(HTCache_varyInputs(t, &names, &values), static_cast<int>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].line);
    EXPECT_STREQ(names[i], rows[i].name);
    EXPECT_STREQ(values[i], rows[i].value);
  }
  headers({});
  EXPECT_EQ(HTCache_varyInputs(t, &names, &values), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(values, nullptr);
}

TEST_F(UriTrans, CookiePartMatchesWholeNames) {
  const std::string uri = "http://c.example/p";
  respVary(nullptr);
  std::string copy = uri;
  ASSERT_NE(HTUriTransTable_registerUri(copy.data(), t), nullptr);
  struct Row {
    std::vector<std::string> request;
    std::string suffix;
  };
  const std::vector<Row> rows = {
      {{"Cookie: sid=S1; id=I1"}, "@EiKoOcYxOrP=I1"},
      {{"Cookie: sid=S1"}, "@EiKoOcYxOrPNuLlVaLuE"},  // "id" inside "sid" is not the cookie
      {{"Cookie: xid=1; idx=2"}, "@EiKoOcYxOrPNuLlVaLuE"},
      {{"Cookie: id=", "Cookie: a=1; id=I2"}, "@EiKoOcYxOrP=I2"},  // an empty value: the next line
      {{"Cookie: a=1;id = I3 ; b=2"}, "@EiKoOcYxOrP=I3"},
      {{"Cookie: ID=upper"}, "@EiKoOcYxOrPNuLlVaLuE"},  // cookie names keep their case
      {{}, "@EiKoOcYxOrPNuLlVaLuE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.suffix);
    headers(row.request);
    EXPECT_EQ(cacheUri(uri), normal(uri) + row.suffix);
  }
  // Cut back at the markers, the cache URI gives the URI.
  headers({"Cookie: id=I1"});
  std::string c = cacheUri(uri);
  EXPECT_STREQ(HTUriTransTable_CacheUri2Uri(c.data(), 0), normal(uri).c_str());
  // The same cookie name registered again adds no transformer.
  EXPECT_EQ(HTCookieTrans_register("id"), 1);
  EXPECT_EQ(cacheUri(uri), normal(uri) + "@EiKoOcYxOrP=I1");
}

TEST_F(UriTrans, VariantsKeptApartThenReplacedAndRemoved) {
  const std::string uri = "http://v.example/page";
  const char* vary = "Vary: Accept-Language\r\n";
  long instances = HTUriTransTable_instanceCount();
  headers({"Accept-Language: en"});
  // Before its first stored response the URL is its own cache identity.
  EXPECT_EQ(cacheUri(uri), uri);
  std::string en = cacheResponse(uri, vary, "english");
  EXPECT_EQ(en, normal(uri) + "@YrAvYxOrP@Accept-Language=en@EiKoOcYxOrPNuLlVaLuE");

  nextRequest({"Accept-Language: de"});
  EXPECT_EQ(read(uri).error, HTC_E_NOT_FOUND);  // the English copy is not this client's
  std::string de = cacheResponse(uri, vary, "deutsch");
  EXPECT_EQ(HTUriTransTable_instanceCount(), instances + 2);

  for (auto [language, body] : {std::pair{"en", "english"}, std::pair{"de", "deutsch"}}) {
    nextRequest({std::string("Accept-Language: ") + language});
    Read r = read(uri);
    EXPECT_EQ(r.error, 0) << language;
    EXPECT_EQ(r.body, body);
  }
  nextRequest({});
  EXPECT_EQ(read(uri).error, HTC_E_NOT_FOUND);

  // A response that varies by another header replaces the entry: the
  // copies stored under the old identity are deleted.
  nextRequest({"Accept-Language: en", "Accept-Encoding: gzip"});
  std::string gz = cacheResponse(uri, "Vary: Accept-Encoding\r\n", "gzip body");
  EXPECT_EQ(gz, normal(uri) + "@YrAvYxOrP@Accept-Encoding=gzip@EiKoOcYxOrPNuLlVaLuE");
  EXPECT_EQ(readInstance(uri, en).error, HTC_E_NOT_FOUND);
  EXPECT_EQ(readInstance(uri, de).error, HTC_E_NOT_FOUND);
  EXPECT_EQ(read(uri).body, "gzip body");
  EXPECT_EQ(HTUriTransTable_instanceCount(), instances + 1);

  // Removing the entry removes its copies; the URL is its own identity again.
  EXPECT_EQ(HTUriTransTable_unregisterEntry(uri.c_str(), t), 0);
  EXPECT_EQ(readInstance(uri, gz).error, HTC_E_NOT_FOUND);
  EXPECT_EQ(cacheUri(uri), uri);
  EXPECT_EQ(HTUriTransTable_instanceCount(), instances);
}

TEST_F(UriTrans, RevalidationReachesEveryInstance) {
  const std::string uri = "http://r.example/doc";
  headers({"Accept-Language: en"});
  std::string en = cacheResponse(uri, "Accept-Language", "en");
  nextRequest({"Accept-Language: fr"});
  std::string fr = cacheResponse(uri, "Accept-Language", "fr");
  EXPECT_EQ(readInstance(uri, en).valid, 1);
  EXPECT_EQ(HTUriTransTable_revalidateUri(uri.c_str(), nullptr), 0);
  EXPECT_EQ(readInstance(uri, en).valid, 0);
  EXPECT_EQ(readInstance(uri, fr).valid, 0);

  // A URL without an entry: its own file.
  const std::string plain = "http://r.example/plain";
  ASSERT_EQ(store(plain, {"Content-Length: 1"}, "x"), 0);
  EXPECT_EQ(read(plain).valid, 1);
  EXPECT_EQ(HTUriTransTable_revalidateUri(plain.c_str(), t), 0);
  EXPECT_EQ(read(plain).valid, 0);
  EXPECT_EQ(t->HTCacheUriOverride, nullptr);
}

TEST_F(UriTrans, MonitorTrimsLeastRecentlyUsed) {
  respVary(nullptr);
  const int n = variantstest::kEntryLimit + 5;
  std::vector<std::string> uris;
  for (int i = 0; i < n; ++i) {
    uris.push_back("http://lru.example/" + std::to_string(i));
    std::string copy = uris.back();
    ASSERT_NE(HTUriTransTable_registerUri(copy.data(), t), nullptr);
  }
  // The first entry is used again and becomes the most recently used.
  EXPECT_NE(cacheUri(uris[0]), uris[0]);
  for (int i = 0; i < 500 && HTUriTransTable_entryCount() > variantstest::kEntryLimit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(HTUriTransTable_entryCount(), variantstest::kEntryLimit);
  EXPECT_NE(cacheUri(uris[0]), uris[0]);  // kept
  EXPECT_EQ(cacheUri(uris[1]), uris[1]);  // trimmed: no entry
  EXPECT_NE(cacheUri(uris[n - 1]), uris[n - 1]);
}

TEST_F(UriTrans, ConcurrentRegistrationTranslationAndRemoval) {
  std::atomic<int> failures{0};
  auto worker = [&](int seed) {
    LTHD* l = HTThreadCtx_setKind(HT_KIND_REQUEST);
    unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (int i = 0; i < 400; ++i) {
      HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, l);
      x = x * 1103515245u + 12345u;
      std::string uri = "http://race.example/" + std::to_string((x >> 8) % 12);
      HTHbuf_addLine((x & 1) ? "Accept-Language: en" : "Accept-Language: de", l);
      l->HTRespVary = HTPool_strdup((x & 2) ? "Accept-Language" : "Accept-Encoding", l);
      std::string copy = uri;
      char* c = HTUriTransTable_registerUri(copy.data(), l);
      if (!c || !l->HTCacheUri) failures.fetch_add(1);
      HTUriTransTable_registerInstance(uri.c_str(), l);
      if (!HTUriTransTable_Uri2CacheUri(copy.data(), l)) failures.fetch_add(1);
      if ((x >> 4) % 7 == 0) HTUriTransTable_unregisterEntry(uri.c_str(), l);
      if ((x >> 4) % 11 == 0) HTUriTransTable_revalidateUri(uri.c_str(), l);
      HTThreadCtx_endActivity(1, HT_CTX_REQUEST, l);
    }
    HTThreadCtx_exit(HT_KIND_REQUEST, l);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i + 1);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 12; ++i) {
    HTUriTransTable_unregisterEntry(("http://race.example/" + std::to_string(i)).c_str(), t);
  }
  EXPECT_GE(HTUriTransTable_entryCount(), 0);
  EXPECT_GE(HTUriTransTable_instanceCount(), 0);
}

TEST_F(UriTrans, TracesShowNoCookieOrCredentialValues) {
  SecretTraces traces = traceSecretRequest();
  EXPECT_NE(traces.cacheUri.find("SECRETCOOKIE"), std::string::npos);  // the key itself keeps the values
  EXPECT_EQ(traces.engine.find("SECRET"), std::string::npos) << traces.engine;
  EXPECT_NE(traces.engine.find("@Authorization=(hidden)@Accept-Language=en@EiKoOcYxOrP=(hidden)"), std::string::npos)
      << traces.engine;
  // Nor do the cache store's lines of the files it hashed for the request.
  EXPECT_NE(traces.store.find("(translated)"), std::string::npos) << traces.store;
  EXPECT_EQ(traces.store.find("SECRET"), std::string::npos) << traces.store;
}

}  // namespace
