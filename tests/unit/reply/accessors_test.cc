// The exported request field accessors: each reader against its field, each
// writer with its copy rule.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "reply_fixture.h"
#include "server/proxy/request/accessors.h"
#include "server/utils/credentials.h"
#include "server/utils/hbuf.h"
#include "server/utils/sthd.h"

namespace {

// These tests parse a request through the ReplyTest fixture and then work on its thread record t,
// which the accessors and the direct field checks share. Pointer readers are compared by address,
// so a copy would fail. Writers are read back through the matching reader, and the pool copies are
// checked by address too. request() comes first because it prepares the record that the accessors
// use.
TEST_F(ReplyTest, ReadersGiveTheRequestsFields) {
  ASSERT_TRUE(request(request11("Host: h\r\nUser-Agent: ua/1\r\nReferer: http://r/\r\n", "GET /a%20b?q=1 HTTP/1.1")));
  struct Case {
    const char* name;
    std::function<const void*()> reader;
    // Taken while the table is built, after request() has filled the record; the readers run
    // later, in the loop.
    const void* field;
  } cases[] = {
      {"request line", [&] { return HTReqLine_extract(t); }, t->HTReqLine},
      {"argument", [&] { return HTReqArg_extract(t); }, t->HTReqArg},
      {"argument path", [&] { return HTReqArgPath_extract(t); }, t->HTReqArgPath},
      {"user agent", [&] { return HTUserAgent_extract(t); }, t->HTUserAgent},
      {"referer", [&] { return HTReferer_extract(t); }, t->HTReferer},
      {"client protocol", [&] { return HTClientProtocol_extract(t); }, t->HTClientProtocol},
      {"socket", [&] { return HTSoc_extract(t); }, t->HTSoc},
      {"header buffer", [&] { return HTHbuf_extract(t); }, t->HTHbuf.head},
      {"the calling thread's own", [&] { return HTReqLine_extract(nullptr); }, t->HTReqLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two nulls would compare equal, so an unset field has to fail here.
    EXPECT_NE(c.field, nullptr);
    EXPECT_EQ(c.reader(), c.field);
  }
  // The path is decoded and loses its query: "/a%20b?q=1" gives "/a b".
  EXPECT_STREQ(HTReqArgPath_extract(t), "/a b");
  EXPECT_EQ(HTClientProtocolMajor_extract(t), 1);
  EXPECT_EQ(HTClientProtocolMinor_extract(t), 1);
  // No credentials were decoded.
  EXPECT_EQ(HTUser_extract(t), nullptr);
  // A null record gives a null name, so the result of HTUser_extract() can be passed on unchecked.
  EXPECT_EQ(HTUser_extractUsername(nullptr), nullptr);
}

TEST_F(ReplyTest, WritersAndTheirCopies) {
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  // Pool copies at another address.
  char text[] = "/translated/path";
  HTReqTranslated_set(text, t);
  EXPECT_STREQ(HTReqTranslated_extract(t), text);
  // text is a local array, so a stored pointer would dangle once the test returns.
  EXPECT_NE(HTReqTranslated_extract(t), text);
  HTLocation_set(text, t);
  EXPECT_STREQ(HTLocation_extract(t), text);
  EXPECT_NE(HTLocation_extract(t), text);

  // The protocol field keeps 15 characters.
  HTClientProtocol_set("HTTP/1.1-and-much-more", t);
  // "HTTP/1.1" is 8 characters and "-and-mu" is 7, which makes the 15.
  EXPECT_STREQ(HTClientProtocol_extract(t), "HTTP/1.1-and-mu");
  HTClientProtocolMajor_set(2, t);
  HTClientProtocolMinor_set(0, t);
  EXPECT_EQ(HTClientProtocolMajor_extract(t), 2);
  EXPECT_EQ(HTClientProtocolMinor_extract(t), 0);

  // Heap copy, replaced.
  HTWWWAuthenticate_set("WWW-Authenticate: Basic realm=\"a\"", t);
  HTWWWAuthenticate_set("WWW-Authenticate: Basic realm=\"b\"", t);
  EXPECT_STREQ(HTWWWAuthenticate_extract(t), "WWW-Authenticate: Basic realm=\"b\"");

  // Date records copied whole.
  HTDateStamp stamp;
  strcpy(stamp.text, "Sun, 06 Nov 1994 08:49:37 GMT");
  stamp.seconds = 784111777;
  HTLastModified_set(stamp, t);
  HTExpires_set(stamp, t);
  EXPECT_STREQ(HTLastModified_extract(t).text, stamp.text);
  EXPECT_EQ(HTExpires_extract(t).seconds, 784111777);

  // Words.
  HTReason_set(2, t);
  HTProxyAccess_set(1, t);
  HTCacheHit_set(1, t);
  EXPECT_EQ(HTReason_extract(t), 2);
  EXPECT_EQ(HTProxyAccess_extract(t), 1);
  EXPECT_EQ(HTCacheHit_extract(t), 1);

  // Bit 15 answers for HTApi_havePicsExtDB and bit 18 for HTApi_havePicsRuleSupplier. Each is set
  // alone, so readers with swapped bits would fail.
  cfg->apiSteps = 1u << 15;
  EXPECT_EQ(HTApi_havePicsExtDB(t), 1);
  EXPECT_EQ(HTApi_havePicsRuleSupplier(t), 0);
  cfg->apiSteps = 1u << 18;
  EXPECT_EQ(HTApi_havePicsExtDB(t), 0);
  EXPECT_EQ(HTApi_havePicsRuleSupplier(t), 1);
  cfg->apiSteps = 0;
}

TEST_F(ReplyTest, ScriptNameReadersShareOneField) {
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  t->HTScriptName = strdup("/cgi-bin/x");
  // Both readers return the field's own pointer, not a copy.
  EXPECT_EQ(HTReqScript_extract(t), t->HTScriptName);
  EXPECT_EQ(HTScriptName_extract(t), t->HTScriptName);
}

TEST_F(ReplyTest, UserRecordAndName) {
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  auto* cred = static_cast<HTAuthCredentials*>(calloc(1, sizeof(HTAuthCredentials)));
  cred->decoded = strdup("alice\0pw");
  // user points into decoded and is no allocation of its own; calloc leaves the remaining members
  // zero.
  cred->user = cred->decoded;
  sthd()->rq.credentials = cred;  // freed with the request
  EXPECT_EQ(HTUser_extract(t), cred);
  EXPECT_STREQ(HTUser_extractUsername(HTUser_extract(t)), "alice");
}

}  // namespace
