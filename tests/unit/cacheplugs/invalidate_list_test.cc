// The cacheinval list: the URLs of an "Invalidate-urls=" value, and which of
// them an origin owns.
#include "plugins/cacheinval/invalidate_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Urls = std::vector<std::string>;

// Checks the two steps of invalidation by header: invalidateUrls() cuts the value into URLs, and
// sameOrigin() tells whether an origin may speak for one of them. Both are tested as plain
// functions of their arguments, with tables of cases. The marker is matched with its exact case,
// while scheme and host are compared without regard to case.
TEST(InvalidateList, TheUrlsAfterTheMarker) {
  const std::string tooLong = "http://a/" + std::string(kInvalidateUrlMax, 'x');
  const std::string longest = "http://a/" + std::string(kInvalidateUrlMax - 9, 'x');
  struct Case {
    std::string value;
    Urls expected;
  } cases[] = {
      {"Invalidate-urls=http://a/1 http://a/2", {"http://a/1", "http://a/2"}},
      {"max-age=60, Invalidate-urls=http://a/1", {"http://a/1"}},
      {"max-age=60", {}},
      {"invalidate-urls=http://a/1", {}},
      {"Invalidate-urls=", {}},
      // Empty entries between blanks, and at the ends, are left out.
      {"Invalidate-urls= http://a/1   http://a/2 ", {"http://a/1", "http://a/2"}},
      // Lines joined into one value: the joining comma ends a list.
      {"max-age=600, Invalidate-urls=http://a/1, Invalidate-urls=http://a/2  http://a/3",
       {"http://a/1", "http://a/2", "http://a/3"}},
      {"Invalidate-urls=http://a/1,2", {"http://a/1,2"}},
      {"Invalidate-urls=" + tooLong + " " + longest, {longest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 80));
    EXPECT_EQ(invalidateUrls(c.value.c_str()), c.expected);
  }
  EXPECT_EQ(invalidateUrls(nullptr), Urls{});
}

TEST(InvalidateList, AnOriginOwnsItsSchemeHostAndPort) {
  const char* origin = "http://Www.Example.com/page.html";
  struct Case {
    const char* url;
    bool same;
  } cases[] = {
      {"http://www.example.com/other", true},
      {"HTTP://WWW.EXAMPLE.COM:80/other", true},
      {"http://user@www.example.com/x", true},
      {"http://www.example.com:8080/other", false},
      {"https://www.example.com/other", false},
      {"http://bank.example/account", false},
      {"http://www.example.com.evil.example/", false},
      {"/relative/path", false},
      {"www.example.com/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sameOrigin(c.url, origin), c.same);
  }
  EXPECT_TRUE(sameOrigin("https://h:443/a", "https://h/b"));
  // An origin that is null or just a local path owns no URL.
  EXPECT_FALSE(sameOrigin("http://h/a", nullptr));
  EXPECT_FALSE(sameOrigin("http://h/a", "/local/file"));
}

}  // namespace
