// The mapping tables: inserts, cursors, the reverse index and deletions
// through the cache store's delete notice. Each test uses CDN names of its
// own, since the tables live for the whole process.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/cdist/cdist_internal.h"
#include "server/cdist/cdist_mapping.h"
#include "tests/unit/cdist/cdist_test_util.h"

namespace {

StoreDigest digestOf(const std::string& url) { return storeDigest(url); }

// The references of the reverse index that name this CDN.
int referencesOf(const std::string& cdn) {
  std::vector<CdistRecord> all;
  htcdist_snapshot(&all);
  int n = 0;
  for (const CdistRecord& r : all) n += r.cdn == cdn;
  return n;
}

class CdistTables : public ::testing::Test {
 protected:
  void SetUp() override {
    htcdist_setRestartFile(1, nullptr);
    htcdist_startDeleter();
  }
};

TEST(CdistHash, MatchesTheLogAndTableDefinitions) {
  EXPECT_EQ(htcdist_crc16("123456789", 9), 0x2189);
  EXPECT_EQ(htcdist_crc16("", 0), 0);
  EXPECT_EQ(htcdist_hash("", 0), 1000003u);
  EXPECT_EQ(htcdist_strHash("a"), 1000003u * 5 + 'a');
  // Bytes above 127 count as negative.
  const unsigned char high[] = {0xFF};
  EXPECT_EQ(htcdist_hash(high, 1), 1000003u * 5 - 1);
  const unsigned char a[] = {1, 2, 0x80}, b[] = {1, 2, 0x01};
  EXPECT_EQ(htcdist_compareBytes(a, a, 3), 0);
  EXPECT_EQ(htcdist_compareBytes(a, b, 3), 0x7F);
  EXPECT_EQ(htcdist_compareBytes(b, a, 3), -0x7F);
}

TEST_F(CdistTables, DuplicateInsertKeepsOneUrlAndOneReference) {
  for (int i = 0; i < 2; ++i) insertFileUrlMapping("dupcdn", "f.bin", "http://o/dup");
  EXPECT_EQ(urlsOf("dupcdn", "f.bin"), std::vector<std::string>{"http://o/dup"});
  EXPECT_EQ(referencesOf("dupcdn"), 1);
  EXPECT_EQ(isInMapping("http://o/dup"), 1);
  EXPECT_EQ(isInMapping("http://o/never"), 0);
  EXPECT_EQ(isInMapping(nullptr), 0);
}

TEST_F(CdistTables, ListStaysInDigestOrderWhateverTheInsertOrder) {
  std::set<std::string> urls;
  for (int i = 0; i < 40; ++i) {
    std::string url = "http://o/order/" + std::to_string(i);
    urls.insert(url);
    insertFileUrlMapping("ordercdn", "f", url.c_str());
  }
  UrlListNode* list = getFileUrlMapping("ordercdn", "f");
  ASSERT_NE(list, nullptr);
  std::set<std::string> seen;
  for (UrlListNode* u = list; u; u = u->next) {
    seen.insert(u->url);
    EXPECT_EQ(memcmp(u->digest, digestOf(u->url).b, 20), 0);
    if (u->next) {
      EXPECT_LT(htcdist_compareBytes(u->digest, u->next->digest, 20), 0);
    }
  }
  dropFileUrlMappingCursor("ordercdn", "f");
  EXPECT_EQ(seen, urls);
}

TEST_F(CdistTables, UnknownNamesAndNullArgumentsGiveNothing) {
  insertFileUrlMapping("knowncdn", "known", "http://o/known");
  struct Case {
    const char* cdn;
    const char* file;
  } cases[] = {{"nocdn", "known"}, {"knowncdn", "nofile"}, {nullptr, "known"}, {"knowncdn", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(getFileUrlMapping(c.cdn, c.file), nullptr);
    dropFileUrlMappingCursor(c.cdn, c.file);
  }
  insertFileUrlMapping(nullptr, "f", "http://o/x");
  insertFileUrlMapping("knowncdn", "f", nullptr);
  EXPECT_EQ(getFileUrlMapping("knowncdn", "f"), nullptr);
  // No cursor was taken: a deletion frees the entry at once.
  htcdist_fileDeleted(digestOf("http://o/known").b);
  htcdist_waitDeletions();
  EXPECT_EQ(getFileUrlMapping("knowncdn", "known"), nullptr);
}

TEST_F(CdistTables, DeletedFileEndsEveryPairThatListedItAndTheirOtherUrls) {
  insertFileUrlMapping("twoA", "fa", "http://o/shared");
  insertFileUrlMapping("twoA", "fa", "http://o/onlyA");
  insertFileUrlMapping("twoB", "fb", "http://o/shared");
  insertFileUrlMapping("twoB", "fb", "http://o/onlyB");
  insertFileUrlMapping("twoB", "keep", "http://o/onlyB");
  EXPECT_EQ(referencesOf("twoA") + referencesOf("twoB"), 5);

  htcdist_fileDeleted(digestOf("http://o/shared").b);
  htcdist_waitDeletions();
  EXPECT_TRUE(urlsOf("twoA", "fa").empty());
  EXPECT_TRUE(urlsOf("twoB", "fb").empty());
  EXPECT_EQ(isInMapping("http://o/shared"), 0);
  EXPECT_EQ(isInMapping("http://o/onlyA"), 0);
  // Still published under a pair that did not list the deleted URL.
  EXPECT_EQ(isInMapping("http://o/onlyB"), 1);
  EXPECT_EQ(urlsOf("twoB", "keep"), std::vector<std::string>{"http://o/onlyB"});
  EXPECT_EQ(referencesOf("twoA") + referencesOf("twoB"), 1);
}

TEST_F(CdistTables, DeletionUnderACursorCompletesAtTheDropWhileOthersGoOn) {
  insertFileUrlMapping("curcdn", "held", "http://o/held1");
  insertFileUrlMapping("curcdn", "held", "http://o/held2");
  insertFileUrlMapping("curcdn", "other", "http://o/other");
  UrlListNode* list = getFileUrlMapping("curcdn", "held");
  ASSERT_NE(list, nullptr);

  htcdist_fileDeleted(digestOf("http://o/held1").b);
  htcdist_fileDeleted(digestOf("http://o/other").b);
  htcdist_waitDeletions();  // does not wait for the cursor
  EXPECT_TRUE(urlsOf("curcdn", "other").empty());
  EXPECT_EQ(getFileUrlMapping("curcdn", "held"), nullptr);
  EXPECT_EQ(isInMapping("http://o/held2"), 0);
  // The held list is still whole for its walker.
  std::set<std::string> walked;
  for (UrlListNode* u = list; u; u = u->next) walked.insert(u->url);
  EXPECT_EQ(walked, (std::set<std::string>{"http://o/held1", "http://o/held2"}));

  // An insert meanwhile starts a fresh entry; the drop frees the old one.
  insertFileUrlMapping("curcdn", "held", "http://o/held3");
  dropFileUrlMappingCursor("curcdn", "held");
  EXPECT_EQ(urlsOf("curcdn", "held"), std::vector<std::string>{"http://o/held3"});
  EXPECT_EQ(isInMapping("http://o/held3"), 1);
}

// A refresh: the old copy's delete notice, then the new copy's announcement
// of the same URL, with the deleter running only after both. The pair's
// earlier URLs go; the URL announced after the notice stays published, also
// when a plug-in holds a cursor on the entry meanwhile.
TEST_F(CdistTables, AnnouncementAfterTheNoticeOutlivesALateDeleter) {
  for (bool cursor : {false, true}) {
    const std::string cdn = cursor ? "lateheld" : "late";
    insertFileUrlMapping(cdn.c_str(), "f", "http://o/late/a");
    insertFileUrlMapping(cdn.c_str(), "f", "http://o/late/b");
    if (cursor) {
      ASSERT_NE(getFileUrlMapping(cdn.c_str(), "f"), nullptr);
    }
    htcdist_holdDeleter(1);
    htcdist_fileDeleted(digestOf("http://o/late/b").b);
    insertFileUrlMapping(cdn.c_str(), "f", "http://o/late/b");
    htcdist_holdDeleter(0);
    htcdist_waitDeletions();
    EXPECT_EQ(urlsOf(cdn.c_str(), "f"), std::vector<std::string>{"http://o/late/b"}) << cdn;
    EXPECT_EQ(referencesOf(cdn), 1) << cdn;
    EXPECT_EQ(isInMapping("http://o/late/b"), 1) << cdn;
    EXPECT_EQ(isInMapping("http://o/late/a"), 0) << cdn;
    if (cursor) dropFileUrlMappingCursor(cdn.c_str(), "f");
    EXPECT_EQ(urlsOf(cdn.c_str(), "f"), std::vector<std::string>{"http://o/late/b"}) << cdn;
    // A later notice ends the new publication as usual.
    htcdist_fileDeleted(digestOf("http://o/late/b").b);
    htcdist_waitDeletions();
    EXPECT_TRUE(urlsOf(cdn.c_str(), "f").empty()) << cdn;
    EXPECT_EQ(isInMapping("http://o/late/b"), 0) << cdn;
  }
}

}  // namespace
