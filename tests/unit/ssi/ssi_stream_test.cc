// The include stream on its own over a recording sink: a table of pages
// and the text they give, each page fed whole, split at every point and in
// random pieces (the output never depends on how the page was cut), and
// the stream's release rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "server/cgi/ssi_context.h"
#include "stream_fixture.h"

namespace {

// Pushes page text through a stream made by SSI_new and compares what the recording sink below it
// received. run() is the common path: it clears the record, makes a stream, feeds the pieces,
// frees the stream and returns the body, so what a page sets has to end with that free. The table
// holds pages with known output, while the random test takes the output of the uncut page as its
// reference. The other tests cover a directive of over 100 KB, date formats, and what a nested
// stream shares with the one around it.
const std::string kErr = "[an error occurred while processing this directive] ";
// Default text before whatever a directive had left over. A page can replace it with config
// cmntmsg, just as config errmsg replaces kErr.
const std::string kExtra = "[the following was extra text in the directive]";

// One table row. The name goes into the failure trace; the two texts are std::string because many
// expected values are joined from kErr and kExtra.
struct Page {
  const char* name;
  std::string text;
  std::string expected;
};

// Must stay below kErr and kExtra: objects in one source file are initialised in order of
// definition, and the rows copy both texts. An error row expects one comment with kErr and the
// message, then a newline; what the directive had left follows in a second comment. For exec
// cmd="ls" the error names CMD, in capitals, and the second comment holds the rest from the equals
// sign on.
const Page kPages[] = {
    {"plain text passes", "no markup at all\n", "no markup at all\n"},
    {"lone openers pass", "a<b <!x <!-x <s <Serve x <servlet> <<b", "a<b <!x <!-x <s <Serve x <servlet> <<b"},
    {"comments pass whole, a directive inside one is text", "<!-- c <!--#echo var=\"NONE\" --> -- x - -->",
     "<!-- c <!--#echo var=\"NONE\" --> -- x - -->"},
    {"a directive after a doubled opener", "<<!--#echo var=\"NONE\" -->", "<(None)"},
    {"set and echo, names in any case", "<!--#SET Var=\"x\" VALUE=\"v\" --><!--#Echo var=\"X\" -->", "v"},
    {"unquoted text ended by a blank", "<!--#set var=a value=1 --><!--#echo var=a -->", "1"},
    {"unquoted text running into the end is dropped", "<!--#set var=a value=1 -->[<!--#echo var=a-->]", "[]"},
    {"an undefined variable echoes NONE", "<!--#echo var=\"nothing\" -->", "(None)"},
    {"escapes inside a quoted text", "<!--#set var=\"q\" value=\"a\\\"b\\nc\\\\d\" --><!--#echo var=\"q\" -->",
     "a&quot;b\nc\\d"},
    {"single and double dashes inside texts", "<!--#set var=\"d\" value=\"a-b--c\" --><!--#echo var=\"d\" -->",
     "a-b--c"},
    {"references expand, undefined ones to nothing",
     "<!--#set var=\"a\" value=\"1\" --><!--#set var=\"b\" value=\"[&a;|&zz;|&a.]\" --><!--#echo var=\"b\" -->",
     "[1||1]"},
    {"extra text becomes one comment", "<!--#echo var=\"NONE\" junk  here -->",
     "(None)<!-- " + kExtra + "  junk  here  -->"},
    {"an unknown directive", "a<!--#bogus -->b",
     "a<!--" + kErr + "The directive is not valid: &quot;BOGUS&quot;-->\nb"},
    {"an empty directive name", "<!--# -->", "<!--" + kErr + "The directive is not valid: &quot;&quot;-->\n"},
    {"set without its value", "<!--#set var=\"a\" -->",
     "<!--" + kErr + "Expected &quot;VALUE&quot; but found &quot;&quot;-->\n"},
    {"echo without a blank after the name", "<!--#echo-->tail<!-- x -->after",
     "<!--" + kErr + "Expected &quot;VAR&quot; but found &quot;&quot;-->\n<!-- " + kExtra + " ->tail<!-- x  -->after"},
    {"exec cmd is not supported", "<!--#exec cmd=\"ls\" -->",
     "<!--" + kErr + "The directive is not supported: &quot;CMD&quot;-->\n<!-- " + kExtra + " =\"ls\"  -->"},
    {"a quote inside an unquoted text", "<!--#echo var=a\"b -->",
     "<!--" + kErr + "The directive text is not valid: &quot;a&quot;-->\n<!-- " + kExtra + " \"b  -->"},
    {"a bad escape inside a text", "<!--#echo var=\"a\\qb\" -->",
     "<!--" + kErr + "The directive text is not valid: &quot;a\\q&quot;-->\n<!-- " + kExtra + " qb\"  -->"},
    {"a quote inside a reference", "<!--#echo var=\"&a\"\" -->",
     "<!--" + kErr + "VARREF text is not valid: &quot;&amp;a&quot;&quot;-->\n<!-- " + kExtra + " \"  -->"},
    {"config errmsg and cmntmsg",
     "<!--#config errmsg=\"E!\" --><!--#config cmntmsg=\"C:\" --><!--#bad --><!--#echo var=\"NONE\" x -->",
     "<!--E! The directive is not valid: &quot;BAD&quot;-->\n(None)<!-- C:  x  -->"},
    {"set of a built-in name changes nothing", "<!--#set var=\"ERRMSG\" value=\"no\" --><!--#bad -->",
     "<!--" + kErr + "The directive is not valid: &quot;BAD&quot;-->\n"},
    {"a bad sizefmt", "<!--#config sizefmt=\"huge\" -->",
     "<!--" + kErr + "SIZEFMT failed: var = &quot;huge&quot;, value = &quot;&quot;-->\n"},
    {"empty paths write their directive back",
     "<!--#include file=\"\" --><!--#fsize virtual=\"\" --><!--#exec cgi=\"\" -->",
     "<!--#include file=\"\" --><!--#fsize virtual=\"\" --><!--#exec cgi=\"\" -->"},
    {"echoed markup is escaped", "<!--#set var=\"m\" value=\"<b>\\&'x'</b>\" --><!--#echo var=\"m\" -->",
     "&lt;b&gt;&amp;&#39;x&#39;&lt;/b&gt;"},
    {"an unfinished opener is written at the end", "text<!-", "text<!-"},
    {"an unfinished servlet opener is written at the end", "text<servl", "text<servl"},
    {"an unfinished directive is dropped", "text<!--#echo var=\"x", "text"},
    {"a servlet tag without a servlet step is dropped", "a<SERVLET code=\"x.class\">b<param name=p value=1></Servlet>c",
     "ac"},
    {"a bare servlet tag name passes", "<servlet>x", "<servlet>x"},
};

class SsiStream : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    cfg->imbeds = 1;
    // The page text comes through putBlock, so this path serves as a name. ReleaseRules expects
    // its last part, page.shtml, as ssi_file.
    t->HTReqTranslated = HTPool_strdup((dir + "/page.shtml").c_str(), t);
  }

  // The page fed in the given pieces; the text that reached the sink.
  std::string run(const std::string& page, const std::vector<size_t>& cuts) {
    // Starts a new record, so the frees count and the body below belong to this pass alone.
    rec = SinkRecord{};
    HTRespStream* s = SSI_new(request, sink, t);
    // Cuts are ascending offsets into the page, not lengths: 4000, 4097, 8200 give pieces of 4000,
    // 97 and 4103 bytes and then the rest.
    size_t at = 0;
    for (size_t cut : cuts) {
      HTRespStream_putBlock(s, page.data() + at, static_cast<int>(cut - at));
      at = cut;
    }
    HTRespStream_putBlock(s, page.data() + at, static_cast<int>(page.size() - at));
    // The body is complete only after the free, because an opener left unfinished at the end of a
    // page is written at that point.
    HTRespStream_free(s);
    EXPECT_EQ(rec.frees, 1);
    return rec.body;
  }

  std::string dir = std::filesystem::temp_directory_path().string();
};

TEST_F(SsiStream, PagesGiveTheirTextHoweverTheyAreCut) {
  // A fixed seed gives the same cuts on every run, so a failing round can be repeated.
  std::mt19937 random(33);
  for (const Page& p : kPages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(run(p.text, {}), p.expected);
    // Runs from 1 to the size less 1, so neither piece is empty.
    for (size_t cut = 1; cut < p.text.size(); ++cut) {
      ASSERT_EQ(run(p.text, {cut}), p.expected) << "cut at " << cut;
    }
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      // The loop ends through the break; its condition just skips texts too short to cut. For 12
      // bytes and steps of 3, 5 and 4, the cuts are 3 and 8, and 12 ends the loop.
      for (size_t at = 0; p.text.size() > 1;) {
        at += 1 + random() % 5;
        if (at >= p.text.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(run(p.text, cuts), p.expected) << "round " << round;
    }
  }
}

// Pages of random pieces of the grammar and random bytes: whatever they
// hold, the output does not depend on where the page was cut.
TEST_F(SsiStream, RandomPagesGiveTheSameTextHoweverTheyAreCut) {
  // Fragments of the directive and servlet grammar. Random bytes alone would seldom open a
  // directive, so most of each page is drawn from here.
  const char* const pieces[] = {
      "<!--#",      "-->",    "--",   "-",      "<",        "!",       "echo",          "set",
      "config",     "global", "var=", "value=", "timefmt=", "errmsg=", "include file=", "\"",
      "&",          ";",      ".",    "\\",     " ",        "x",       "NONE",          "<servlet",
      "</servlet>", "<param", ">",    "name=",  "code="};
  // One generator serves all 300 pages. Adding or removing a draw changes the pages that come
  // after it.
  std::mt19937 random(4133);
  for (int page = 0; page < 300; ++page) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      if (random() % 6 == 0) {
        // About one draw in six is a raw byte, which may be zero. The page is passed with its
        // length, so a zero does not end it.
        text += static_cast<char>(random() % 256);
      } else {
        text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    SCOPED_TRACE(text);
    std::string whole = run(text, {});
    std::vector<size_t> cuts;
    // Starts at 1 to 3 and moves on by 1 to 7 bytes. A very short page may get no cut and is then
    // fed whole twice.
    for (size_t at = 1 + random() % 3; at < text.size(); at += 1 + random() % 7) cuts.push_back(at);
    ASSERT_EQ(run(text, cuts), whole);
  }
}

TEST_F(SsiStream, LongDirectivesAreHeldWhole) {
  std::string value(100 * 1024, 'v');
  // A lone dash could begin the end of the directive, so the scan must carry on with the value
  // after it.
  value[5000] = '-';
  std::string page = "<!--#set var=\"L\" value=\"" + value + "\" --><!--#echo var=\"L\" -->";
  EXPECT_EQ(run(page, {}), value);
  // The value starts at offset 24 of the page, so all three cuts fall inside it, and the dash at
  // 5024 lies in the third piece.
  EXPECT_EQ(run(page, {4000, 4097, 8200}), value);
}

TEST_F(SsiStream, DatesFollowTimefmt) {
  std::string year = run("<!--#config timefmt=\"%Y\" --><!--#echo var=\"date_gmt\" -->", {});
  ASSERT_EQ(year.size(), 4u);
  // A lower bound, since the year comes from the running clock.
  EXPECT_GE(std::atoi(year.c_str()), 2024);
  // An echo dates the page now; a reference reads the date as it stands.
  t->HTLastModified.seconds = 86400 * 365;
  EXPECT_EQ(run("<!--#config timefmt=\"%Y\" --><!--#set var=\"m\" value=\"&last_modified;\" -->"
                "<!--#echo var=\"m\" -->",
                {}),
            "1971");
}

TEST_F(SsiStream, ReleaseRules) {
  HTRespStream* top = SSI_new(request, sink, t);
  // Set by the first stream on t, which thereby becomes the outer one.
  EXPECT_EQ(t->HTSSIActive, 1);
  ASSERT_NE(HTSSI_pageVars(t), nullptr);
  EXPECT_STREQ(HTSSI_getVar(HTSSI_pageVars(t), "ssi_file"), "page.shtml");
  // A nested stream shares the lists and leaves the target open.
  HTRespStream* nested = SSI_new(request, sink, t);
  // Ends in an unfinished opener, so the free has something left to write.
  HTRespStream_putString(nested, "in<!");
  HTRespStream_free(nested);
  // The second free must do nothing: the body would otherwise hold the unfinished opener twice.
  HTRespStream_free(nested);
  EXPECT_EQ(rec.frees, 0);
  EXPECT_EQ(rec.body, "in<!");
  // The lists belong to the outer stream and outlive the nested one.
  EXPECT_NE(HTSSI_pageVars(t), nullptr);
  HTRespStream_abort(top);
  // After an abort the free passes nothing more to the sink: it has seen one abort and no free,
  // and the page variables are gone.
  HTRespStream_free(top);
  EXPECT_EQ(rec.aborts, 1);
  EXPECT_EQ(rec.frees, 0);
  EXPECT_EQ(HTSSI_pageVars(t), nullptr);
}

}  // namespace
