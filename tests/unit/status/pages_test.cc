// The status-page registry and the formatting pieces of the Usage pages:
// the registry's look-up and its growth under readers, dates with catalog
// names and the up-since text in a locale of its own, hit rates in a
// comma locale, the FindURL argument, the configuration page's masking and
// the trace form's effects.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/trace.h"
#include "server/proxy/status/cache_pages.h"
#include "server/proxy/status/status_pages.h"
#include "server/proxy/status/trace_page.h"
#include "server/proxy/status/usage_pages.h"

// newlocale keeps the LOCPATH list it splits for the life of the process
// (a glibc cache, not a leak of ours).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name and reads one suppression per line; "leak:"
  // is followed by a pattern matched against the functions in the allocation's stack.
  return "leak:__argz_add_sep\n";
}

namespace {

// The two generators do nothing; they are separate functions so that a test can tell by address
// which one the registry kept.
void pageA(LTHD*) {}
void pageB(LTHD*) {}

class Registry : public testing::Test {
 protected:
  // Runs once for the suite. The registry outlives each test and entries added by one test remain
  // for the next, so tests use paths of their own.
  static void SetUpTestSuite() { HTStatus_registerPages(nullptr); }
};

// An entry matches when its whole path starts the segment, ignoring case: "/Listing" begins with
// "/List" and is found, while "/Lis" is too short to contain it and gives null.
TEST_F(Registry, APageIsFoundByTheStartOfTheLastSegmentInAnyCase) {
  const struct {
    const char* segment;
    const char* page;  // nullptr: none
  } cases[] = {
      {"/list", "/List"},        {"/LIST", "/List"},
      {"/Listing", "/List"},     {"/initial", "/Initial"},
      {"/InitialX", "/Initial"}, {"/eventlog", "/eventlog"},
      {"/FINDURL", "/FindURL"},  {"/", nullptr},
      {"/Lis", nullptr},         {"", nullptr},
  };
  for (const auto& c : cases) {
    const HTStatusPage* e = HTStatus_findPage(c.segment);
    if (!c.page) {
      EXPECT_EQ(e, nullptr) << c.segment;
    } else {
      ASSERT_NE(e, nullptr) << c.segment;
      EXPECT_STREQ(e->path, c.page) << c.segment;
    }
  }
}

TEST_F(Registry, ARegisteredPathKeepsItsFirstEntry) {
  add_status_page("/TestFirst", pageA, "first", 0, 1, 0, 1);
  // Counts are compared with this value and not with a fixed number, since other tests may have
  // added pages already.
  const int n = HTStatus_pageCount();
  add_status_page("/TestFirst", pageB, "second", 0, 0, 1, 0);
  EXPECT_EQ(HTStatus_pageCount(), n);
  // Looked up before "/testfirst" is added: look-up ignores case, so afterwards both entries would
  // fit this segment.
  const HTStatusPage* e = HTStatus_findPage("/TestFirst");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->generator, pageA);
  EXPECT_STREQ(e->title, "first");
  // Paths are told apart by case when they are registered.
  add_status_page("/testfirst", pageB, "other", 0, 0, 0, 0);
  EXPECT_EQ(HTStatus_pageCount(), n + 1);
}

TEST_F(Registry, ReadersSeeWholeEntriesWhilePagesAreAdded) {
  // All paths are built before the first c_str() is taken, because growing the vector would move
  // the strings, and short ones may keep their characters inside the object. Being static, they
  // also outlive the test, as the registry does.
  static std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back("/Grow" + std::to_string(i));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The count is read first, and each index below it must then give a finished entry, even
      // while the main thread is adding more.
      const int n = HTStatus_pageCount();
      for (int i = 0; i < n; ++i) {
        const HTStatusPage* e = HTStatus_page(i);
        // The reader only counts bad entries; the main thread does the expecting after the join.
        if (!e || !e->path || e->pathLength != static_cast<int>(strlen(e->path))) ++bad;
      }
    }
  });
  for (const std::string& p : paths) add_status_page(p.c_str(), pageA, nullptr, 0, 0, 0, 0);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_NE(HTStatus_findPage("/Grow599"), nullptr);
}

TEST(Dates, WeekdayAndMonthComeFromTheCatalogNames) {
  // tm counts years from 1900 and months from 0, so 126 and 0 mean January 2026. The weekday is
  // set by hand, as formatting takes it from tm_wday and does not work it out from the date.
  struct tm t {};
  t.tm_year = 126;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_wday = 1;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  char buf[256];
  HTDate_format(buf, sizeof buf, "%A, %B %d %Y at %H:%M:%S", &t);
  EXPECT_STREQ(buf, "Monday, January 05 2026 at 07:08:09");
  // "%%" yields one percent sign and the A after it is plain text, so the first part stays "%A"
  // while the second becomes the weekday.
  HTDate_format(buf, sizeof buf, "%%A is %A%%", &t);
  EXPECT_STREQ(buf, "%A is Monday%");
  EXPECT_EQ(HTDate_format(buf, sizeof buf, "", &t), 0u);
}

// The up-since text of the four locales comes from the system's locale
// data; the test builds pl_PL with localedef into a directory of its own.
TEST(Dates, UpSinceTextOfALocaleUsesItsOwnNamesOrTheBuiltInFormat) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/qellocXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cmd = "localedef -i pl_PL -f UTF-8 " + dir + "/pl_PL.UTF-8 >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << "localedef could not build pl_PL (package locales)";
  // glibc searches LOCPATH for locale data, so it must be set before the first format call. With
  // TZ at UTC the expected hour does not depend on the machine.
  setenv("LOCPATH", dir.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t when = 1767596889;  // Monday, 5 January 2026, 07:08:09 UTC
  std::string polish = HTStatus_formatUpSince(when, "pl_PL");
  // LOCPATH names a directory holding only pl_PL, so hu_HU cannot load and the built-in English
  // format is used.
  std::string fallback = HTStatus_formatUpSince(when, "hu_HU");  // not built here
  std::string english = HTStatus_formatUpSince(when, "en_US");
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(english, "Monday, January 05 2026 at 07:08:09");
  EXPECT_EQ(fallback, english);
  // "stycz" begins both the nominative and the genitive of the Polish month name, so the check
  // holds whichever form the locale data supplies.
  EXPECT_NE(polish.find("stycz"), std::string::npos) << polish;
  EXPECT_NE(polish.find("2026 at 07:08:09"), std::string::npos) << polish;
}

// Rates have one decimal place, so 33.333 becomes 33.3; only the separator changes with the
// locale.
TEST(CachePage, RatesUseTheDecimalSeparatorOfTheLocale) {
  const struct {
    double rate;
    const char* locale;
    const char* text;
  } cases[] = {
      {12.5, "en_US", "12.5%"},   {12.5, "de_DE", "12,5%"},   {0.0, "en_US", "0.0%"},
      {100.0, "fr_FR", "100,0%"}, {33.333, "ja_JP", "33.3%"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTCachePage_rate(c.rate, c.locale), c.text) << c.locale;
}

// The field name is not checked: "x=1=2&y" gives "1=2", as only the first equals sign splits. Plus
// signs and %20 both decode to spaces, and a query with no equals sign gives an empty URL.
TEST(FindUrlPage, TheUrlRunsFromTheFirstEqualsToTheNextAmpersandOrTheEnd) {
  const struct {
    const char* query;
    const char* url;
  } cases[] = {
      {"url=http%3A%2F%2Fa.example%2Fx%3Fq", "http://a.example/x?q"},
      {"url=http://a/b&submit=Look+Up", "http://a/b"},
      {"url=", ""},
      {"nothing", ""},
      {"url=a+b%20c", "a b c"},
      {"x=1=2&y", "1=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTCachePage_findUrlArg(c.query), c.url) << c.query;
  EXPECT_EQ(HTCachePage_findUrlArg(nullptr), "");
}

// Names match without regard to case, dashes or underscores. The mask is eight stars whatever the
// secret's length and covers the rest of the line, so "pass phrase" becomes one mask. For
// SSLCRLLDAPServer the host, port and name stay readable, and directives that merely name a file
// are shown whole.
TEST(ConfigPage, SecretsAreMaskedInDirectivesAndCommentedOutDirectives) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"SNMPCommunity s3cret", "SNMPCommunity ********"},
      {"  snmp-community  public private", "  snmp-community  ********"},
      {"SSLCRLLDAPServer ldap.example 389 cn=admin pass phrase", "SSLCRLLDAPServer ldap.example 389 cn=admin ********"},
      {"SSL_X500_Password hunter2", "SSL_X500_Password ********"},
      {"PasswdFile /etc/qel/passwd", "PasswdFile /etc/qel/passwd"},
      {"KeyRingStash /etc/qel/key.sth", "KeyRingStash /etc/qel/key.sth"},
      // Commented-out directives keep their secrets hidden; other comments
      // are shown as they are.
      {"# SNMPCommunity old-s3cret", "# SNMPCommunity ********"},
      {"  ##\tPKCS11TokenPassword  hunter2 ", "  ##\tPKCS11TokenPassword  ********"},
      {"#SSLCRLLDAPServer ldap.example 389 cn=admin pw", "#SSLCRLLDAPServer ldap.example 389 cn=admin ********"},
      {"# The community string goes below.", "# The community string goes below."},
      {"#", "#"},
      {"# ", "# "},
      {"SNMPCommunity", "SNMPCommunity"},
      {"Port 8080", "Port 8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTCachePage_maskLine(c.line), c.shown) << c.line;
}

// 4294967295 has exactly ten digits and so needs no padding. 10 * 1024 + 100 bytes drops the odd
// 100 and gives 10, while the rate keeps two decimals: 512 / 1024 = 0.50.
TEST(Counts, CountsFillTenCharactersAndKilobytesAreWhole) {
  EXPECT_EQ(HTNumber_formatCount(0), "         0");
  EXPECT_EQ(HTNumber_formatCount(4294967295u), "4294967295");
  EXPECT_EQ(HTNumber_formatKilobytes(10 * 1024 + 100), "10");
  EXPECT_EQ(HTNumber_formatKilobyteRate(512), "0.50");
}

class TraceForm : public testing::Test {
 protected:
  // Trace settings belong to the process, so they are cleared here to keep one test's choices out
  // of the next.
  void TearDown() override {
    HTTrace_setAll(0);
    HTTrace_setLevel(0);
  }
  // Lists the components that are on, in ascending order, so results can be compared with a
  // literal vector.
  std::vector<int> on() {
    std::vector<int> out;
    for (int c = 0; c < HT_TRACE_COMPONENTS; ++c) {
      if (HTTrace_isOn(c)) out.push_back(c);
    }
    return out;
  }
};

TEST_F(TraceForm, LevelsAndComponentsFollowTheForm) {
  // Everything starts switched on, which shows that applying a form also turns off the components
  // it does not name.
  HTTrace_setAll(1);
  // Each traceflag step is worth 22 levels, so 2 gives 44. Fields 5 and 44 switch components on;
  // 93, x9 and the button change nothing. An empty result means there is no message to report.
  EXPECT_EQ(HTTracePage_apply("traceflag=2&5=1&44=1&93=1&x9=1&pushbutton=Make+it+so%21", nullptr), "");
  EXPECT_EQ(HTTrace_level(), 44);
  EXPECT_EQ(on(), (std::vector<int>{5, 44}));
  // Flag 4 turns every component on, whichever boxes are ticked; flag 0 below turns them all off
  // in the same way, despite 7=1.
  HTTracePage_apply("traceflag=4&3=1", nullptr);
  EXPECT_EQ(HTTrace_level(), 88);
  EXPECT_EQ(on().size(), static_cast<size_t>(HT_TRACE_COMPONENTS));
  HTTracePage_apply("traceflag=0&7=1", nullptr);
  EXPECT_EQ(HTTrace_level(), 0);
  EXPECT_TRUE(on().empty());
  HTTracePage_apply("traceflag=1&12=1", nullptr);
  EXPECT_EQ(HTTrace_level(), 22);
  EXPECT_EQ(on(), (std::vector<int>{12}));
}

TEST_F(TraceForm, TraceFilesAreRefusedOutsideTheLogDirectory) {
  // The file name may be null, so it is turned into an empty string here and in the loop to make
  // the two comparable.
  const std::string before = HTTrace_fileName() ? HTTrace_fileName() : "";
  // No log is open here, so there is no log directory: every name is refused.
  for (const char* body : {"tracelog=trace.log&traceflag=1", "tracelog=..%2Fescape&traceflag=1",
                           "tracelog=%2Fetc%2Fx&traceflag=1", "tracelog=~root&traceflag=1"}) {
    // A refusal is reported as a non-empty message, and the trace file must be left as it was.
    EXPECT_NE(HTTracePage_apply(body, nullptr), "") << body;
    EXPECT_EQ(HTTrace_fileName() ? HTTrace_fileName() : "", before) << body;
  }
  // An empty value keeps the current file and still sets the level.
  EXPECT_EQ(HTTracePage_apply("tracelog=&traceflag=3&9=1", nullptr), "");
  // The level follows from the flag as usual: 3 * 22 = 66.
  EXPECT_EQ(HTTrace_level(), 66);
}

}  // namespace
