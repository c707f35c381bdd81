// Variant entries of plug-ins over a memory cache instance: the stored
// header block a variant gets from its parent (length replaced, strong
// entity tag dropped, weak one kept, Vary and X-VQB-Variant added), its body
// copied from the content file, and the refusals that leave no variant
// behind (no parent, no-transform anywhere in Cache-Control, a missing
// content file, too many header bytes, a value that would split a line).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "server/proxy/cache_road/variant_entries.h"
#include "variants_fixture.h"

namespace {

using variantstest::CacheContext;

class Variants : public CacheContext {
 protected:
  void SetUp() override {
    CacheContext::SetUp();
    content = std::string(QEL_BINARY_DIR) + "/tests/variant-content-" + std::to_string(getpid());
  }
  void TearDown() override {
    unlink(content.c_str());
    CacheContext::TearDown();
  }
  void writeContent(const std::string& bytes) {
    std::ofstream out(content, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  int insert(const std::string& url, const std::string& dimension, const std::string& variant) {
    std::string d = dimension;
    return HTVariant_insert(url.c_str(), d.data(), variant.c_str(), content.c_str(), t);
  }
  std::string content;
};

TEST_F(Variants, HeaderBlockFromTheParent) {
  struct Row {
    std::string url;
    std::vector<std::string> parent;
    std::string dimension;
    std::vector<std::string> expected;  // the variant's stored lines
  };
  const std::vector<Row> rows = {
      {"http://var.example/strong",
       {"Content-Type: text/html", "ETag: \"abc\"", "Content-Length: 5", "Cache-Control: max-age=60"},
       "Accept-Language",
       {"Content-Type: text/html", "Cache-Control: max-age=60", "Content-Length: 10", "Vary: Accept-Language",
        "X-VQB-Variant: de"}},
      {"http://var.example/weak",
       {"ETag: W/\"abc\"", "Content-Length: 5"},
       "Accept-Language",
       {"ETag: W/\"abc\"", "Content-Length: 10", "Vary: Accept-Language", "X-VQB-Variant: de"}},
      // A whole header line stands for its name.
      {"http://var.example/line",
       {"Content-Length: 5", "etag: w/\"x\""},
       "Accept-Language: de, en",
       {"etag: w/\"x\"", "Content-Length: 10", "Vary: Accept-Language", "X-VQB-Variant: de"}},
  };
  writeContent("hallo welt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    ASSERT_EQ(store(row.url, row.parent, "hello"), 0);
    EXPECT_EQ(HTVariant_lookup(row.url.c_str(), "Accept-Language", "de", t), 0);
    ASSERT_EQ(insert(row.url, row.dimension, "de"), 0);
    EXPECT_EQ(HTVariant_lookup(row.url.c_str(), "Accept-Language", "de", t), 1);
    EXPECT_EQ(HTVariant_lookup(row.url.c_str(), "Accept-Language: de", "de", t), 1);
    EXPECT_EQ(HTVariant_lookup(row.url.c_str(), "Accept-Language", "fr", t), 0);

    Read v = read(row.url, {{"Accept-Language", "de"}});
    ASSERT_EQ(v.error, 0);
    EXPECT_EQ(v.varyFlag, 1);
    std::string expected = block(200, row.expected);
    expected.resize(1024, '\0');  // a variant's block fills its 1024 bytes
    EXPECT_EQ(v.headers, expected);
    EXPECT_EQ(v.body, "hallo welt");
    // The parent itself is unchanged.
    Read p = read(row.url);
    EXPECT_EQ(p.varyFlag, 0);
    EXPECT_EQ(p.body, "hello");
  }
}

TEST_F(Variants, RefusalsLeaveNoVariant) {
  struct Row {
    std::string url;
    std::vector<std::string> parent;  // empty: no parent is cached
    std::string variant;
    bool content;
  };
  const std::string longValue(960, 'x');
  const std::vector<Row> rows = {
      {"http://refuse.example/none", {}, "de", true},
      {"http://refuse.example/nt-first", {"Cache-Control: no-transform, max-age=60"}, "de", true},
      {"http://refuse.example/nt-later", {"Cache-Control: public, No-Transform"}, "de", true},
      {"http://refuse.example/nt-second-line", {"Cache-Control: public", "Cache-Control: no-transform"}, "de", true},
      {"http://refuse.example/no-content", {"Content-Length: 5"}, "de", false},
      {"http://refuse.example/too-long", {"X-Long: " + longValue}, "de", true},
      {"http://refuse.example/split", {"Content-Length: 5"}, "de\r\nSet-Cookie: a=b", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    if (!row.parent.empty()) {
      ASSERT_EQ(store(row.url, row.parent, "hello"), 0);
    }
    if (row.content) {
      writeContent("body");
    } else {
      unlink(content.c_str());
    }
    EXPECT_EQ(insert(row.url, "Accept-Language", row.variant), 1);
    EXPECT_EQ(HTVariant_lookup(row.url.c_str(), "Accept-Language", row.variant.c_str(), t), 0);
    if (!row.parent.empty()) {
      EXPECT_EQ(read(row.url).body, "hello");
    }
  }
  // A no-transform-like directive name is not no-transform.
  ASSERT_EQ(store("http://refuse.example/similar", {"Cache-Control: no-transformation"}, "hello"), 0);
  writeContent("body");
  EXPECT_EQ(insert("http://refuse.example/similar", "Accept-Language", "de"), 0);
}

}  // namespace
