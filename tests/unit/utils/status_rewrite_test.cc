// Status reason texts and the request rewrite record.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "corvlib/lthd.h"
#include "server/utils/req_rewrite.h"
#include "server/utils/status_text.h"

namespace {

// The texts are the table's own wording, capitals included. A status without an entry gives
// "Unknown error" and not null, be it a plausible number such as 418 or one out of range such as
// -1.
TEST(StatusText, ReasonsAndTheUnknownText) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {200, "OK"},           {204, "No response"},      {304, "Not modified"},
      {401, "Unauthorized"}, {402, "Payment required"}, {407, "Proxy-Authorization required"},
      {404, "Not found"},    {501, "Not implemented"},  {418, "Unknown error"},
      {0, "Unknown error"},  {-1, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(status_text(c.status), c.text) << c.status;
}

// The record belongs to the thread and outlives a test, so it is reset before and after each one;
// otherwise a URL set in one test would still be there in the next.
class ReqRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    lthd = HTThreadCtx_current();
    HTReqRewrite_reset(lthd);
  }
  void TearDown() override { HTReqRewrite_reset(lthd); }
  LTHD* lthd = nullptr;
};

TEST_F(ReqRewrite, SetUrlPrefixesBareTexts) {
  struct Case {
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {"backend:443", "https://backend:443"},  {"backend:9443", "https://backend:9443"},
      {"backend:4430", "http://backend:4430"}, {"backend:443/x", "http://backend:443/x"},
      {"backend", "http://backend"},           {"https://a.b/c", "https://a.b/c"},
      {"ftp://files/", "ftp://files/"},
  };
  for (const Case& c : cases) {
    HTReqRewrite_reset(lthd);
    EXPECT_EQ(HTReqRewrite_isSet(lthd), 0);
    EXPECT_EQ(HTReqRewrite_getText(lthd), nullptr);
    EXPECT_EQ(HTReqRewrite_setUrl(lthd, c.text), nullptr);
    EXPECT_EQ(HTReqRewrite_isSet(lthd), 1);
    char* text = HTReqRewrite_getText(lthd);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.url);
    EXPECT_NE(text, HTReqRewrite_record(lthd)->url);  // a copy
  }
  HTReqRewrite_reset(lthd);
  HTReqRewrite_setUrl(lthd, nullptr);
  HTReqRewrite_setUrl(lthd, "");
  EXPECT_EQ(HTReqRewrite_isSet(lthd), 0);
}

// Each call cuts the stored text in place after one token and keeps the place for the next call,
// so the order of the calls matters. Runs of blanks and tabs count as one separator.
TEST_F(ReqRewrite, TokensAndTheRawCopy) {
  EXPECT_EQ(HTReqRewrite_firstToken(lthd), nullptr);  // nothing set
  HTReqRewrite_setUrl(lthd, "http://a  b\tc ");
  EXPECT_STREQ(HTReqRewrite_firstToken(lthd), "http://a");
  EXPECT_STREQ(HTReqRewrite_firstToken(lthd), "b");
  EXPECT_STREQ(HTReqRewrite_firstToken(lthd), "c");
  // The blank after "c" does not lead to an empty fourth token: with the last token taken, the
  // rest pointer is already null.
  EXPECT_EQ(HTReqRewrite_record(lthd)->data, nullptr);
  EXPECT_EQ(HTReqRewrite_firstToken(lthd), nullptr);
  // The cuts end the plain copy at the first token; the raw copy has the
  // whole text with blanks where the cuts are.
  EXPECT_STREQ(HTReqRewrite_getText(lthd), "http://a");
  // The tab before "c" comes back as a blank, since a cut overwrites the character and the raw
  // copy fills in blanks.
  HTReqRewrite_setRaw(lthd);
  EXPECT_STREQ(HTReqRewrite_getText(lthd), "http://a  b c ");

  // A text without separators is one token, and setting a new URL after a reset starts the token
  // walk anew.
  HTReqRewrite_reset(lthd);
  HTReqRewrite_setUrl(lthd, "http://one");
  EXPECT_STREQ(HTReqRewrite_firstToken(lthd), "http://one");
  EXPECT_EQ(HTReqRewrite_firstToken(lthd), nullptr);
}

TEST_F(ReqRewrite, ClearedAtEveryRequestAndKeptPerThread) {
  HTReqRewrite_deferHost(lthd, 1);
  EXPECT_EQ(HTReqRewrite_record(lthd)->deferHost, 1);
  HTReqRewrite_reset(lthd);
  EXPECT_EQ(HTReqRewrite_record(lthd)->deferHost, 0);

  // A request's rewrite ends with the request, before its pool goes.
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  HTReqRewrite_setUrl(lthd, "origin:8080");
  HTReqRewrite_deferHost(lthd, 1);
  EXPECT_EQ(HTReqRewrite_isSet(lthd), 1);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  // The record itself stays readable after the request has ended. Its pointers must be null by
  // then, because text from the request's pool would be gone.
  const HTReqRewrite* r = HTReqRewrite_record(lthd);
  EXPECT_EQ(r->set, 0);
  EXPECT_EQ(r->url, nullptr);
  EXPECT_EQ(r->data, nullptr);
  EXPECT_EQ(r->deferHost, 0);
  EXPECT_EQ(HTReqRewrite_getText(lthd), nullptr);

  // A rewrite set outside a request is gone when the next one starts.
  HTReqRewrite_setUrl(lthd, "stale");
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  // The start of a request clears the record too, so "stale" cannot be taken for this request's
  // rewrite.
  EXPECT_EQ(HTReqRewrite_isSet(lthd), 0);
  HTReqRewrite_setUrl(lthd, "mine");

  // Another thread has a record of its own.
  int otherSet = -1;
  // The new thread makes its own context and must leave it with HTThreadCtx_exit. The join comes
  // before otherSet is read, so the two threads do not race on it.
  std::thread([&] {
    LTHD* t = HTThreadCtx_current();
    otherSet = HTReqRewrite_isSet(t);
    HTReqRewrite_setUrl(t, "theirs");
    HTThreadCtx_exit(-1, t);
  }).join();
  // The start value -1 tells a thread that found an unset record (0) from one that did not get
  // that far.
  EXPECT_EQ(otherSet, 0);
  EXPECT_STREQ(HTReqRewrite_getText(lthd), "http://mine");
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
}

}  // namespace
