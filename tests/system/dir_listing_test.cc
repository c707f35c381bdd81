// Directory listings: a Pass rule onto a directory without a welcome page
// lists it, and each Directories and Icons setting changes the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_request.h"
#include "qel_server.h"

namespace qeltest {
namespace {

// Starts a fresh server for each combination of settings, writes a small file tree under its root,
// fetches the listing page and looks for exact pieces of HTML in it. One table drives the first
// test: a row adds its directives to the base configuration and names the text that must and must
// not appear. Each row has a server and file tree of its own, so no row depends on another. The
// second test covers the cases where no listing may be sent.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A directory with an HTML page, a name with markup, a hidden file, a
// picture, a sub-directory and a file of 3000 bytes.
void fill(const QelServer& s) {
  // The double space and the line break in the title must each come out as one space: the titles
  // row expects "The first page".
  s.dir().write("docs/list/a.html", "<html><head><title>The  first\npage</title></head></html>\n");
  s.dir().write("docs/list/<b>&x.txt", "x\n");
  s.dir().write("docs/list/.hidden", "h\n");
  s.dir().write("docs/list/Pic.gif", "g\n");
  // 3000 bytes is just under 3 times 1024, so the size column shows 3K by default and 3000 with
  // DirShowBytes on.
  s.dir().write("docs/list/big.txt", std::string(3000, 'b'));
  s.dir().write("docs/list/sub/inner.txt", "i\n");
}

CurlReply listing(int port, const std::string& path = "/docs/list/") {
  CurlRequest r;
  r.path = path;
  return curlSend(port, r);
}

const std::string kBase = BaseConfig().text() + "Pass /docs/* @ROOT@/docs/*\n";

TEST(DirListing, EachSettingChangesThePage) {
  // The name is more than a label: the loop picks the sort checks by it, so renaming the
  // "defaults" or "case-sensitive sort" row drops its check.
  struct Row {
    const char* name;
    std::string directives;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Length limits count the cut mark: with a limit of 5, "big.txt" becomes "big." plus a
  // greater-than sign, and "The first page" becomes "The " plus the same sign, which the page
  // holds in escaped form.
  const std::vector<Row> rows = {
      {"defaults",
       "",
       {"<TITLE>Index of /docs/list/</TITLE>", "<A HREF=\"/docs/list/a.html\">a.html</A>",
        "<A HREF=\"/docs/list/%3Cb%3E%26x.txt\">&lt;b&gt;&amp;x.txt</A>", "<A HREF=\"/docs/list/sub/\">sub/</A>",
        "<A HREF=\"/docs/\">Parent Directory</A>", "    3K", "  Description"},
       {".hidden", "<b>&x", "The first page", "3000"}},
      {"hidden files", "DirShowHidden on\n", {"<A HREF=\"/docs/list/.hidden\">.hidden</A>"}, {}},
      {"no size", "DirShowSize off\n", {}, {"    3K", "  Size"}},
      {"bytes", "DirShowBytes on\n", {" 3000"}, {"    3K"}},
      {"no date", "DirShowDate off\n", {}, {"Last modified"}},
      {"no description", "DirShowDescription off\n", {}, {"Description"}},
      {"titles", "DirShowHTMLTitles on\n", {"a.html</A>", "  The first page\n"}, {}},
      {"short titles", "DirShowHTMLTitles on\nDirShowMaxDescrLength 5\n", {"  The &gt;\n"}, {"The first"}},
      {"name column", "DirShowMaxLength 5\nDirShowMinLength 3\n", {">big.&gt;</A>"}, {">big.txt</A>"}},
      {"background", "DirBackgroundImage /img/back.gif\n", {"<BODY BACKGROUND=\"/img/back.gif\">"}, {}},
      {"icons",
       "AddIcon gif.gif Picture *.gif\nAddDirIcon dir.gif DIR\nAddParentIcon up.gif UP\nAddUnknownIcon what.gif ?\n"
       "AddBlankIcon blank.gif\n",
       {"<IMG SRC=\"/kxicons/gif.gif\" ALT=\"Picture\"> <A HREF=\"/docs/list/Pic.gif\">",
        "<IMG SRC=\"/kxicons/dir.gif\" ALT=\"DIR\"> <A HREF=\"/docs/list/sub/\">",
        "<IMG SRC=\"/kxicons/up.gif\" ALT=\"UP\"> <A HREF=\"/docs/\">",
        "<IMG SRC=\"/kxicons/what.gif\" ALT=\"?\"> <A HREF=\"/docs/list/big.txt\">",
        "<PRE><IMG SRC=\"/kxicons/blank.gif\""},
       {}},
      {"no icons", "AddIcon gif.gif Picture *.gif\nDirShowIcons off\n", {}, {"<IMG"}},
      {"brackets", "AddDirIcon dir.gif DIR\nDirShowBrackets on\n", {"ALT=\"[DIR]\""}, {}},
      {"case-sensitive sort", "DirShowCase on\n", {"Pic.gif</A>"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QelServer s(ServerOptions{kBase + row.directives});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    fill(s);
    CurlReply r = listing(s.port());
    // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(has(r.headers, "Content-Type: text/html")) << r.headers;
    for (const std::string& p : row.present) EXPECT_TRUE(has(r.body, p)) << p << "\n" << r.body;
    for (const std::string& a : row.absent) EXPECT_FALSE(has(r.body, a)) << a << "\n" << r.body;
    if (std::string(row.name) == "case-sensitive sort") {
      // Upper case sorts first when case counts; else by name alone.
      EXPECT_LT(r.body.find("Pic.gif</A>"), r.body.find("a.html</A>")) << r.body;
    } else if (std::string(row.name) == "defaults") {
      // In ASCII "P" (80) comes before "a" (97), so a.html can only come first if case is ignored.
      EXPECT_LT(r.body.find("a.html</A>"), r.body.find("Pic.gif</A>")) << r.body;
    }
  }
}

TEST(DirListing, AWelcomePageOrDirListingDisableKeepsTheListingAway) {
  QelServer off(ServerOptions{kBase + "DirListingDisable on\n"});
  ASSERT_TRUE(off.ready()) << off.stderrText();
  // The directory has to exist here, or the 404 would not show that the setting caused it.
  fill(off);
  EXPECT_EQ(listing(off.port()).status, 404);

  QelServer on(ServerOptions{kBase});
  ASSERT_TRUE(on.ready()) << on.stderrText();
  fill(on);
  // The directory had only inner.txt until now; the exact body comparison below shows that the
  // welcome page replaces the listing entirely.
  on.dir().write("docs/list/sub/index.html", "welcome\n");
  CurlReply welcome = listing(on.port(), "/docs/list/sub/");
  EXPECT_EQ(welcome.status, 200);
  EXPECT_EQ(welcome.body, "welcome\n");
}

}  // namespace
}  // namespace qeltest
