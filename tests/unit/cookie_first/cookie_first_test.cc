// The cookie transformer registered before the Vary transformer (a
// RegisterCacheIdTransformer Cookie line above SupportVaryHeader): the
// Vary transformer then works on a URI that already carries the cookie's
// value. The registration order is fixed for the life of a process, so
// this order has a test binary of its own.
#include "../variants/cache_id_fixture.h"

namespace {

using variantstest::CacheIdContext;

class CookieFirst : public CacheIdContext {
 protected:
  static void SetUpTestSuite() {
    CacheIdContext::SetUpTestSuite();
    ASSERT_EQ(HTCookieTrans_register("id"), 0);
    HTVary_registerTransformer();
    ASSERT_EQ(HTVary_isEnabled(), 1);
  }
};

// Everything after the cookie's marker is hidden: the cookie's value is
// not encoded, so the Vary part that follows it cannot be told from it.
TEST_F(CookieFirst, TracesShowNoCookieOrCredentialValues) {
  SecretTraces traces = traceSecretRequest();
  EXPECT_NE(traces.cacheUri.find("@EiKoOcYxOrP=SECRETCOOKIE@YrAvYxOrP@Authorization=Basic SECRETAUTH"),
            std::string::npos)
      << traces.cacheUri;
  EXPECT_EQ(traces.engine.find("SECRET"), std::string::npos) << traces.engine;
  EXPECT_NE(traces.engine.find("HTVary_generateVariantURI uri=HTTP://S.EXAMPLE/@EiKoOcYxOrP=(hidden)"),
            std::string::npos)
      << traces.engine;
  EXPECT_NE(traces.store.find("(translated)"), std::string::npos) << traces.store;
  EXPECT_EQ(traces.store.find("SECRET"), std::string::npos) << traces.store;
}

}  // namespace
