// Cache peek over a memory cache instance: a usable copy stays open in the
// request's record until the handler takes it or the request ends (however
// it ends), a second peek of the same URL answers from the record, a peek
// of another URL closes the first copy, and requests or copies that cannot
// be served from the cache are not peeked (a stale copy is left as it was).
#include "variants_fixture.h"

namespace {

using variantstest::CacheContext;

class Peek : public CacheContext {
 protected:
  int peek(const std::string& url) {
    unsigned n = static_cast<unsigned>(url.size());
    return HTCachePeek(url.c_str(), &n, t);
  }
};

TEST_F(Peek, CopyStaysOpenUntilTheRequestEnds) {
  const std::string url = "http://peek.example/kept";
  ASSERT_EQ(store(url, {"Content-Length: 4"}, "kept"), 0);
  EXPECT_EQ(inUse(url), 0);
  EXPECT_EQ(peek(url), 1);
  HTCachePeekRecord* r = HTCachePeek_record(t);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->url, url.c_str());
  EXPECT_EQ(r->found, 1);
  EXPECT_EQ(inUse(url), 1);
  // The same URL again is answered from the record.
  HTCFileDesc* file = r->file;
  EXPECT_EQ(peek(url), 1);
  EXPECT_EQ(HTCachePeek_record(t), r);
  EXPECT_EQ(r->file, file);
  // A length that cuts the URL short names another URL.
  unsigned shorter = static_cast<unsigned>(url.size() - 1);
  EXPECT_EQ(HTCachePeek(url.c_str(), &shorter, t), 0);
  EXPECT_EQ(HTCachePeek_record(t), nullptr);
  EXPECT_EQ(inUse(url), 0);

  // Nobody takes the copy (a plug-in answered the request itself): the end
  // of the request closes it.
  EXPECT_EQ(peek(url), 1);
  end();
  begin();
  EXPECT_EQ(HTCachePeek_record(t), nullptr);
  EXPECT_EQ(inUse(url), 0);
}

TEST_F(Peek, AnotherUrlReplacesTheRecord) {
  const std::string a = "http://peek.example/a", b = "http://peek.example/b";
  ASSERT_EQ(store(a, {"Content-Length: 1"}, "a"), 0);
  ASSERT_EQ(store(b, {"Content-Length: 1"}, "b"), 0);
  EXPECT_EQ(peek(a), 1);
  EXPECT_EQ(peek(b), 1);
  EXPECT_EQ(inUse(a), 0);
  EXPECT_EQ(inUse(b), 1);
  EXPECT_STREQ(HTCachePeek_record(t)->url, b.c_str());
  // A peek that finds nothing leaves no record and no open file.
  EXPECT_EQ(peek("http://peek.example/missing"), 0);
  EXPECT_EQ(HTCachePeek_record(t), nullptr);
  EXPECT_EQ(inUse(b), 0);
}

TEST_F(Peek, HandlerTakesTheCopyOfItsUrlOnly) {
  const std::string url = "http://peek.example/take";
  ASSERT_EQ(store(url, {"Content-Length: 4"}, "take"), 0);
  HTCFileDesc* file = nullptr;
  int found = 0, variant = -1, created = -1;
  int64_t date = -1;
  char* owner = reinterpret_cast<char*>(1);
  ASSERT_EQ(peek(url), 1);
  EXPECT_EQ(HTCachePeek_take("http://peek.example/other", &file, &found, &variant, &created, &date, &owner, t), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(inUse(url), 0);  // closed: the handler looks the URL up itself

  ASSERT_EQ(peek(url), 1);
  ASSERT_EQ(HTCachePeek_take(url.c_str(), &file, &found, &variant, &created, &date, &owner, t), 1);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(variant, 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(HTCachePeek_record(t), nullptr);
  end();  // the file is the handler's now: the request end leaves it open
  begin();
  EXPECT_EQ(inUse(url), 1);
  int error = 0;
  HTCFsOps_Close(&file, &error);
  EXPECT_EQ(inUse(url), 0);
}

TEST_F(Peek, UnservableRequestsAndCopies) {
  const std::string fresh = "http://peek.example/fresh", stale = "http://peek.example/stale";
  ASSERT_EQ(store(fresh, {"Content-Length: 1"}, "f"), 0);
  ASSERT_EQ(store(stale, {"Content-Length: 1"}, "s", -60), 0);
  EXPECT_EQ(HTCachePeek(nullptr, nullptr, t), 0);
  // A stale copy is not peeked and stays as it was: still stale, not
  // being revalidated, and not held open.
  EXPECT_EQ(peek(stale), 0);
  EXPECT_EQ(inUse(stale), 0);
  EXPECT_EQ(read(stale).valid, 0);
  EXPECT_EQ(read(stale).body, "s");
  // Methods other than GET and HEAD.
  end();
  begin(HT_METHOD_POST);
  EXPECT_EQ(peek(fresh), 0);
  end();
  begin(HT_METHOD_HEAD);
  EXPECT_EQ(peek(fresh), 1);
  // A secure request while SSLCaching is off.
  end();
  begin();
  request->secure = 1;
  EXPECT_EQ(peek(fresh), 0);
}

TEST(CdfSwitch, OnAndOff) {
  int error = -1;
  EXPECT_EQ(HTCache_cdfSupport(), 0);
  HTCache_enableCDF(&error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(HTCache_cdfSupport(), 1);
  error = -1;
  HTCache_disableCDF(&error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(HTCache_cdfSupport(), 0);
  HTCache_enableCDF(nullptr);
  HTCache_disableCDF(nullptr);
}

}  // namespace
