// The cache-id transformers of one process: before any registration every
// operation of the URI translation table passes its input through and the
// cache store hashes URIs as given; registrations are kept once per cookie
// name, and the sixteenth slot is the last (a Vary transformer that comes
// later finds the table full).
#include <gtest/gtest.h>

#include <string>

#include "corvlib/lthd.h"
#include "server/cache/uri_ids.h"
#include "server/proxy/cache_road/uri_trans.h"

namespace {

TEST(CacheIdTransformers, NothingTransformsBeforeRegistration) {
  LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
  ASSERT_EQ(HTUriTransTable_isInitialized(), 0);
  char uri[] = "http://plain.example/a";
  EXPECT_EQ(HTUriTransTable_registerUri(uri, t), uri);
  EXPECT_EQ(HTUriTransTable_registerInstance(uri, t), nullptr);
  EXPECT_EQ(HTUriTransTable_Uri2CacheUri(uri, t), uri);
  EXPECT_EQ(HTUriTransTable_CacheUri2Uri(uri, 0), uri);
  EXPECT_EQ(HTUriTransTable_unregisterEntry(uri, t), 0);
  EXPECT_EQ(HTUriTransTable_revalidateUri(uri, t), 0);
  EXPECT_STREQ(uri, "http://plain.example/a");
  EXPECT_EQ(HTVary_isEnabled(), 0);
  EXPECT_EQ(HTCFsOps_GetUriTranslator(), nullptr);
}

TEST(CacheIdTransformers, OncePerCookieNameAndSixteenSlots) {
  EXPECT_EQ(HTCookieTrans_register(nullptr), -1);
  EXPECT_EQ(HTCookieTrans_register(""), -1);
  const int first = HTCookieTrans_register("session");
  ASSERT_GE(first, 0);
  EXPECT_EQ(HTUriTransTable_isInitialized(), 1);
  EXPECT_NE(HTCFsOps_GetUriTranslator(), nullptr);
  // A reload repeating the directive adds nothing.
  EXPECT_EQ(HTCookieTrans_register("session"), first);
  int last = first;
  for (int i = 0; last < HT_URITRANS_SLOTS - 1; ++i) {
    int index = HTCookieTrans_register(("c" + std::to_string(i)).c_str());
    ASSERT_EQ(index, last + 1);
    last = index;
  }
  EXPECT_EQ(HTCookieTrans_register("one-too-many"), -1);
  EXPECT_EQ(HTCookieTrans_register("session"), first);
  EXPECT_EQ(HTUriTransTable_registerTransformer(nullptr), -1);
  HTVary_registerTransformer();
  EXPECT_EQ(HTVary_isEnabled(), 0);
}

}  // namespace
