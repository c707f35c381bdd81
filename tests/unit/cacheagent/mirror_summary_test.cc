// The mirror tree below its root (a file that becomes a directory's index,
// names that would leave the root, a planted link) and the summary page
// (counts, the escaped hits table, one page per run, the rename at exit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_fixture.h"
#include "qel_server.h"
#include "server/cacheagent/mirror_file.h"
#include "server/cacheagent/summary_page.h"
#include "server/cacheagent/workers.h"

namespace {

using catest::AgentTest;
using qeltest::readFile;
namespace fs = std::filesystem;

class MirrorTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    root = dir.path() + "/mirror/";
    ASSERT_EQ(load("HostName 127.0.0.1\nSLR " + root + "\nSLF on\n"), 1);
  }
  // Mirrors a body for the URL; the file's path, "" when none was made.
  std::string mirror(const char* text, const std::string& body) {
    CAURL url(text);
    CAParseBinary writer(&url);
    std::string buffer = body + '\0';
    int done = 0, close = 0;
    writer.consume(buffer.data(), static_cast<int>(body.size()), &done, &close);
    return writer.path();
  }
  std::string root;
};

TEST_F(MirrorTest, AFileBecomesTheIndexOfItsDirectory) {
  EXPECT_EQ(mirror("http://h.example/dir", "the dir page"), root + "h.example/dir");
  EXPECT_EQ(mirror("http://h.example/dir/page.html", "the page"), root + "h.example/dir/page.html");
  EXPECT_EQ(readFile(root + "h.example/dir/index.html"), "the dir page");
  EXPECT_EQ(readFile(root + "h.example/dir/page.html"), "the page");
  EXPECT_EQ(mirror("http://h.example:8080/", "port page"), root + "h.example:8080/index.html");
  EXPECT_EQ(readFile(root + "h.example:8080/index.html"), "port page");
  // A directory made by another worker in the meantime counts as made.
  EXPECT_EQ(mirror("http://h.example/dir/other.html", "x"), root + "h.example/dir/other.html");
}

TEST_F(MirrorTest, NamesThatWouldLeaveTheRootAreNotMirrored) {
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(root + "h.example");
  // A link planted where a directory or the file would go.
  fs::create_directory_symlink(outside, root + "h.example/planted");
  fs::create_symlink(outside + "/file", root + "h.example/file.html");
  const char* names[] = {
      "http://h.example/../../outside/x",  // the path keeps its climbs
      "http://../outside/x",               // a host of ".."
      "http://h.example/a\\..\\..\\x",     // backslashes
      "http://h.example/planted/x.html",
      "http://h.example/file.html",
  };
  for (const char* name : names) mirror(name, "escaped");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(outside + "/file"));
  EXPECT_TRUE(fs::is_symlink(root + "h.example/file.html"));
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) ADD_FAILURE() << "written: " << entry.path();
  }
}

class SummaryTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    const std::string locale = caConfig().localeName;
    reports = dir.path() + "/server_root/pub/" + locale + "/reports/";
    fs::create_directories(reports);
  }
  std::string reports;
};

TEST_F(SummaryTest, PagesCountsAndAnEscapedHitsTable) {
  dir.write("server_root/hitsfile.txt",
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "42 0.257 http://h.example/a?x=\"><script>alert(1)</script>\n"
            "7 0.50 javascript:alert('x')\n"
            "not a hits line at all\n"
            "#  number in hits table was 2\n");
  ASSERT_EQ(load("HostName 127.0.0.1\nServerRoot " + dir.path() +
                 "/server_root\nLoadURL http://h.example/one\n"
                 "LoadURL http://h.example/two\n"),
            1);
  EXPECT_NE(readFile(reports + "cacheagent.html").find("no data is available at this time"), std::string::npos);
  CAWorker first(0), second(1);
  first.loaded = 3;
  second.loaded = 2;
  CAWorker* workers[] = {&first, &second};
  CASummary(0, workers, 2);
  CASummary(0, workers, 2);  // a second run appends its page
  caConfig().close();
  EXPECT_FALSE(fs::exists(reports + "cacheagent.html.tmp"));
  const std::string page = readFile(reports + "cacheagent.html");
  EXPECT_EQ(page.rfind("<html>\n<head>\n   <title>Automatic Cache Refresh Summary</title>\n", 0), 0u) << page;
  size_t pages = 0;
  for (size_t at = page.find("<html>"); at != std::string::npos; at = page.find("<html>", at + 1)) ++pages;
  EXPECT_EQ(pages, 2u);
  EXPECT_NE(page.find("<td>URLs specified by admin for refresh:</td>\n <td align=right>2</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Total URLs loaded into cache:</td>\n<td align=right>5</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>URLs not processed:</td>\n<td align=right>2</td>"), std::string::npos);
  const std::string escaped = "http://h.example/a?x=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;";
  EXPECT_NE(page.find("<tr><td>42<td>25<td><a href=\"" + escaped + "\">" + escaped + "</a></tr>\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td>7<td>50<td>javascript:alert(&#39;x&#39;)</tr>\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("not a hits line"), std::string::npos);
  EXPECT_NE(page.find("bordercolor=\"#HTML_BORDER_COLOR\""), std::string::npos);
}

TEST_F(SummaryTest, NoHitsFileAndNoRunKeepThePlaceholder) {
  ASSERT_EQ(load("HostName 127.0.0.1\nServerRoot " + dir.path() + "/server_root\n"), 1);
  CASummary(0, nullptr, 0);
  caConfig().close();
  const std::string page = readFile(reports + "cacheagent.html");
  EXPECT_NE(page.find("Unable to get info...<br>\n"), std::string::npos) << page;

  // A configuration that never ran a page leaves the placeholder.
  caConfig().reset();
  ASSERT_EQ(load("HostName 127.0.0.1\nServerRoot " + dir.path() + "/server_root\n"), 1);
  caConfig().close();
  EXPECT_NE(readFile(reports + "cacheagent.html").find("no data is available at this time"), std::string::npos);
  EXPECT_FALSE(fs::exists(reports + "cacheagent.html.tmp"));
}

}  // namespace
