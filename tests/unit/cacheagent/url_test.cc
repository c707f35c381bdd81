// URL records joined with their base, refresh modes, the admission test,
// and the order in which the queue deals its URLs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/work_queue.h"

namespace {

using catest::AgentTest;

// Checks how a URL travels through the agent: a link is joined with its base into a CAURL,
// isWanted() decides whether it may be fetched, and CAQueue deals the admitted ones out. Joining,
// refresh modes and the queue are tested on plain objects, while the admission test needs a loaded
// configuration. That test also builds on shared state, the visited URLs and the hits per host, so
// its steps must stay in order.
TEST(CAURLs, LinksJoinedWithTheirBase) {
  // An empty base stands for a link taken on its own. For "../up/c.html" the base loses its last
  // segment, giving /dir/sub/, then ".." removes sub, giving /dir/up/c.html. The base query
  // "q=a/b" holds a slash that must not be taken for a directory, so the result stays in /dir/. A
  // ".." with no segment left to remove is kept as it stands.
  struct {
    const char *link, *base, *text;
  } cases[] = {
      {"http://h.example:80/a", "", "http://h.example/a"},  // http's own port goes
      {"http://h.example:8080/a", "", "http://h.example:8080/a"},
      {"https://h.example:443/a", "", "https://h.example:443/a"},  // https keeps 443
      {"gopher://g.example:70/1", "", "gopher://g.example/1"},
      {"file://f.example:99/x", "", "file://f.example/x"},
      {"c.html", "http://h.example/dir/page.html", "http://h.example/dir/c.html"},
      {"../up/c.html", "http://h.example/dir/sub/page.html", "http://h.example/dir/up/c.html"},
      {"./c.html?x=1", "http://h.example/dir/p.html?q=a/b", "http://h.example/dir/c.html?x=1"},
      {"/root.html", "http://h.example/dir/page.html", "http://h.example/root.html"},
      {"c.html", "http://h.example/page.html", "http://h.example/c.html"},
      {"#top", "http://h.example/dir/page.html", "http://h.example/dir/page.html"},
      {"//other.example/x", "http://h.example/dir/page.html", "http://other.example/x"},
      {"http://other.example", "http://h.example/dir/page.html", "http://other.example/"},
      {"ftp://f.example/pub", "http://h.example/dir/page.html", "ftp://f.example/pub"},
      {"ftp:rel", "http://h.example/dir/page.html", "/rel"},  // another scheme takes nothing of the base
      {"/a/./b/../c", "", "/a/c"},                            // no scheme or host: the path alone
      {"/../../etc/passwd", "http://h.example/", "http://h.example/../../etc/passwd"},
  };
  for (const auto& c : cases) {
    CAURL base(c.base);
    CAURL link(c.link, base);
    EXPECT_EQ(std::string(link.text()), c.text) << c.link << " + " << c.base;
  }
  CAURL page("http://h.example/dir/page.html?x");
  EXPECT_EQ(std::string(page.pathText()), "/dir/page.html?x");
  // A joined URL takes depth and origin from its base. The depth stays 2, so the constructor does
  // not count a level; code that follows a link deeper has to raise it itself.
  page.depth = 2;
  page.origin = CA_ORIGIN_TOPN;
  CAURL found("a.html", page);
  EXPECT_EQ(found.depth, 2);
  EXPECT_EQ(found.origin, CA_ORIGIN_TOPN);
  EXPECT_EQ(found.hits, 1);
}

TEST(CAURLs, RefreshModes) {
  // Words match in any case, several words share a mode, and a word that is not known falls back
  // to NEVER, the mode that fetches nothing.
  struct {
    const char* word;
    CARefreshMode mode;
  } cases[] = {
      {"never", CARefreshMode::NEVER},     {"No", CARefreshMode::NEVER},         {"OFF", CARefreshMode::NEVER},
      {"always", CARefreshMode::ALWAYS},   {"Yes", CARefreshMode::ALWAYS},       {"on", CARefreshMode::ALWAYS},
      {"true", CARefreshMode::ALWAYS},     {"Admin", CARefreshMode::ADMIN_ONLY}, {"TOPN", CARefreshMode::TOPN_ONLY},
      {"sometimes", CARefreshMode::NEVER},
  };
  for (const auto& c : cases) {
    // parseRefreshMode() gets a writable copy, as the words in the table are string literals and
    // must not be written to.
    std::string word = c.word;
    EXPECT_EQ(parseRefreshMode(word.data()), c.mode) << c.word;
  }
  EXPECT_STREQ(refreshModeName(CARefreshMode::TOPN_ONLY), "TOPN_ONLY");
  // A value outside the named modes is shown as NEVER, in line with the fallback for unknown
  // words.
  EXPECT_STREQ(refreshModeName(static_cast<CARefreshMode>(9)), "NEVER");
  EXPECT_EQ(refreshModeAllows(CARefreshMode::ADMIN_ONLY, CA_ORIGIN_ADMIN), 1);
  EXPECT_EQ(refreshModeAllows(CARefreshMode::ADMIN_ONLY, CA_ORIGIN_TOPN), 0);
  EXPECT_EQ(refreshModeAllows(CARefreshMode::TOPN_ONLY, CA_ORIGIN_TOPN), 1);
  EXPECT_EQ(refreshModeAllows(CARefreshMode::NEVER, CA_ORIGIN_ADMIN), 0);
  EXPECT_EQ(refreshModeAllows(CARefreshMode::ALWAYS, CA_ORIGIN_TOPN), 1);
}

TEST_F(AgentTest, AdmissionTestsInOrder) {
  ASSERT_EQ(load("HostName 127.0.0.1\nDelveDepth 1\nIgnoreURL */private/*\nOnlyURL http://h.example/*\n"
                 "OnlyURL http://other.example/*\nCacheQueries on http://h.example/search*\n"
                 "MaxHostURLs 2 h.example\nMaxHostURLs 0\n"),
            1);
  CAURL base("http://h.example/index.html");
  CAVisited_insert("http://h.example/seen.html");
  // The refused link on other.example matches the second OnlyURL pattern, so it fails for its host
  // and not for the patterns. The two query links differ in their path alone: CacheQueries covers
  // /search and not /list.
  struct {
    const char* link;
    int depth;
    int wanted;
  } cases[] = {
      {"a.html", 1, 1},
      {"deep.html", 2, 0},                    // deeper than DelveDepth
      {"private/p.html", 1, 0},               // ignored
      {"http://x.example/p.html", 1, 0},      // fails the only-patterns
      {"search?q=1", 1, 1},                   // a query that may be cached
      {"list?q=1", 1, 0},                     // one that may not
      {"http://other.example/p.html", 1, 0},  // another host
      {"seen.html", 1, 0},                    // already processed
  };
  for (const auto& c : cases) {
    CAURL link(c.link, base);
    link.depth = c.depth;
    EXPECT_EQ(link.isWanted(base), c.wanted) << c.link;
  }
  // The host limit: two hits for h.example, then no more.
  CAHosts().addHits("h.example", 2);
  // b.html is of the same kind as a.html, which was admitted above, so the 0 comes from the two
  // hits that use up the limit of 2 for h.example.
  CAURL full("b.html", base);
  EXPECT_EQ(full.isWanted(base), 0);
  caConfig().delveAcrossHosts = true;
  CAURL elsewhere("http://other.example/p.html", base);
  EXPECT_EQ(elsewhere.isWanted(base), 1);  // no limit for other hosts (MaxHostURLs 0)
}

TEST(Queue, DealsToTwentySubListsInTurn) {
  CAQueue queue(true);
  // With 20 sub-lists, URL i goes to list (i - 1) % 20, so /1 and /21 share the first one and each
  // list ends up with two.
  for (int i = 1; i <= 40; ++i) queue.add(new CAURL(("/" + std::to_string(i)).c_str()));
  EXPECT_EQ(queue.count(), 40);
  EXPECT_EQ(queue.total(), 40);
  std::vector<std::string> order;
  // take() hands the URL over to the caller, who must delete it, and gives null once the queue is
  // empty, which ends the loop.
  while (CAURL* u = queue.take()) {
    order.emplace_back(u->text());
    delete u;
  }
  ASSERT_EQ(order.size(), 40u);
  // A sub-list is emptied before the next one is begun: /1, /21, /2, /22 and so on up to /20, /40.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(order[2 * i], "/" + std::to_string(i + 1));
    EXPECT_EQ(order[2 * i + 1], "/" + std::to_string(i + 21));
  }
  EXPECT_TRUE(queue.isEmpty());
  // total() counts what was ever added, so taking URLs out does not lower it.
  EXPECT_EQ(queue.total(), 40);
  EXPECT_EQ(queue.take(), nullptr);
}

}  // namespace
