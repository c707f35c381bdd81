// The cache agent, preload, expiry and proxy behaviour forms run as posts
// through advancedforms: the lines each writes into a file of CR LF lines,
// the refusals that leave the file byte for byte as it was, and the values
// the pages show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

struct Case {
  const char* what;
  const char* form;
  std::string config;  // lines ended by "\n", written with CR LF
  std::string body;
  const char* code;
  const char* message;  // a part of the page's message
  std::string after;    // the file after the post, CR LF shown as "\n" ("" : unchanged)
};

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class BehaviourCacheForms : public ::testing::Test {
 protected:
  std::string conf() const { return dir_.path() + "/etc/qelproxy.conf"; }
  FormsRun post(const std::string& config, const std::string& form, const std::string& body) {
    dir_.write("etc/qelproxy.conf", crlf(config));
    return runForms(adminEnv(dir_.path(), conf(), form, body), body, QEL_ADVANCEDFORMS);
  }
  FormsRun page(const std::string& config, const std::string& form) {
    dir_.write("etc/qelproxy.conf", crlf(config));
    return runForms(adminEnv(dir_.path(), conf(), form, "", "GET"), "", QEL_ADVANCEDFORMS);
  }
  // Lines the library writes end in LF, the lines read keep their CR LF.
  static std::string shown(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
  }
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      FormsRun r = checked(post(c.config, c.form, c.body));
      EXPECT_EQ(codeOf(r.out), c.code) << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      std::string file = qeltest::readFile(conf());
      if (c.after.empty()) {
        EXPECT_EQ(file, crlf(c.config)) << "the file changed";
      } else {
        EXPECT_EQ(shown(file), c.after);
      }
    }
  }
  qeltest::TempDir dir_;
};

const char* const kDone = "completed successfully";

TEST_F(BehaviourCacheForms, CacheAgentPreloadAndExpiryPostsWriteTheirLines) {
  const std::string base = "# agent\nServerRoot /srv/q\n";
  const std::string list = base + "LoadURL http://a/\nIgnoreURL http://b/\nLoadURL http://c/\n";
  const std::string holds = base + "CacheMinHold http://x/* 1 Days\nCacheMinHold http://y/* 2 Hours\n";
  const std::vector<Case> cases = {
      {"cache: minutes of the run time alone, a padded refresh time", "CACHE", base + "MaxRunTime 2 hours\n",
       "MAXRUNTIMEHOURS=0&MAXRUNTIMEMINS=45&CACHEREFRESHTIMEHOURS=6&CACHEREFRESHTIMEMINS=5", "1", kDone,
       base + "MaxRunTime   45 minutes\nCacheRefreshTime   6:05\n"},
      {"cache: both parts, minutes above nine as posted", "CACHE", base,
       "MAXRUNTIMEHOURS=3&MAXRUNTIMEMINS=10&CACHEREFRESHTIMEHOURS=23&CACHEREFRESHTIMEMINS=30", "1", kDone,
       base + "MaxRunTime   3 hours   10 minutes\nCacheRefreshTime   23:30\n"},
      {"cache: hours alone; zero clears a limit that stands", "CACHE", base + "MaxRunTime 1 hours\n",
       "MAXRUNTIMEHOURS=0&MAXRUNTIMEMINS=0", "1", kDone, base + "MaxRunTime   0\n"},
      {"cache: the page's zeros add nothing to a set without them", "CACHE", base,
       "MAXRUNTIMEHOURS=0&MAXRUNTIMEMINS=0&CACHEREFRESHTIMEHOURS=0&CACHEREFRESHTIMEMINS=0&NumClients=4&DelveInto="
       "always&"
       "AutoCacheRefresh=on&DelveAcrossHosts=off&UpdateProxy=",
       "1", kDone, base},
      {"cache: an empty NumClients removes every NumClients line", "CACHE",
       base + "NumClients 2\nMaxURLs 10\nNumClients 3\n", "NumClients=&MaxURLs=300", "1", kDone,
       base + "MaxURLs       300\n"},
      {"cache: a value takes the place of the line it replaces", "CACHE", base + "DelveInto never\nMaxURLs 10\n",
       "DelveInto=topn&UpdateProxy=proxy.example", "1", kDone,
       base + "DelveInto       topn\nMaxURLs 10\nUpdateProxy       proxy.example\n"},
      {"cache: run-time hours outside the selector", "CACHE", base, "MAXRUNTIMEHOURS=24&MAXRUNTIMEMINS=0", "3",
       "Hours must be a whole number", ""},
      {"cache: refresh minutes that are no number", "CACHE", base,
       "NumClients=9&CACHEREFRESHTIMEHOURS=1&CACHEREFRESHTIMEMINS=5m", "3", "Minutes must be a whole number", ""},
      {"cache: clients out of range", "CACHE", base, "NumClients=40000", "3", "NUMCLIENTS", ""},
      {"cache: an update proxy of two words", "CACHE", base, "UpdateProxy=a+b", "3", "UPDATEPROXY", ""},
      {"cache: a value with CR LF", "CACHE", base, "LoadTopCached=3%0D%0A0", "3", "control character", ""},
      {"preload: replace row 3 in place", "PRELOAD", list, "ACTION=3&LIST=3&URLIPADDRESS=http://d/&CACHESTATUS=ignore",
       "1", kDone, base + "LoadURL http://a/\nIgnoreURL http://b/\nIgnoreURL http://d/\n"},
      {"preload: insert before row 2 (CACHE in any case loads)", "PRELOAD", list,
       "ACTION=1&LIST=2&URLIPADDRESS=http://e/&CACHESTATUS=CaChE", "1", kDone,
       base + "LoadURL http://a/\nLoadURL   http://e/\nIgnoreURL http://b/\nLoadURL http://c/\n"},
      {"preload: after a row beyond the last goes after the last", "PRELOAD", list,
       "ACTION=2&LIST=9&URLIPADDRESS=http://e/&CACHESTATUS=ignore", "1", kDone, list + "IgnoreURL http://e/\n"},
      {"preload: delete row 2 without a URL", "PRELOAD", list, "ACTION=4&LIST=2&URLIPADDRESS=", "1", kDone,
       base + "LoadURL http://a/\nLoadURL http://c/\n"},
      {"preload: the first line of an empty list, with a start time", "PRELOAD", base,
       "ACTION=1&LIST=1&URLIPADDRESS=http://a/&CACHESTATUS=cache&CACHEREFRESHTIMEHOURS=4&CACHEREFRESHTIMEMINS=0", "1",
       kDone, base + "LoadURL   http://a/\nCacheRefreshTime   4:00\n"},
      {"preload: replacing in an empty list changes nothing", "PRELOAD", base, "ACTION=3&LIST=1&URLIPADDRESS=http://a/",
       "1", kDone, ""},
      {"preload: a URL of two words", "PRELOAD", list, "ACTION=1&LIST=1&URLIPADDRESS=http://a/+b", "3", "one word", ""},
      {"urlexp: insert after row 1", "URLEXP", holds,
       "ACTION=2&LIST=1&URLTEMPLATE=http://z/*&TIMEDAYS=0&TIMEHOURS=5&TIMEMINS=0", "1", kDone,
       base + "CacheMinHold http://x/* 1 Days\nCacheMinHold   http://z/*   5 Hours\nCacheMinHold http://y/* 2 Hours\n"},
      {"urlexp: replace row 2 with every part", "URLEXP", holds,
       "ACTION=3&LIST=2&URLTEMPLATE=http://z/*&TIMEDAYS=3&TIMEHOURS=2&TIMEMINS=1", "1", kDone,
       base + "CacheMinHold http://x/* 1 Days\nCacheMinHold   http://z/*   3 Days 2 Hours 1 Minutes\n"},
      {"urlexp: delete row 1", "URLEXP", holds, "ACTION=4&LIST=1&URLTEMPLATE=", "1", kDone,
       base + "CacheMinHold http://y/* 2 Hours\n"},
      {"urlexp: a row beyond the last deletes nothing", "URLEXP", holds, "ACTION=4&LIST=3", "1", kDone, ""},
      {"urlexp: days and minutes, parts not posted count as zero", "URLEXP", base,
       "ACTION=1&LIST=1&URLTEMPLATE=http://z/*&TIMEDAYS=360&TIMEMINS=59", "1", kDone,
       base + "CacheMinHold   http://z/*   360 Days 59 Minutes\n"},
      {"urlexp: all zero is refused", "URLEXP", holds,
       "ACTION=1&LIST=1&URLTEMPLATE=http://z/*&TIMEDAYS=0&TIMEHOURS=0&TIMEMINS=0", "3", "A non-zero time is required",
       ""},
      {"urlexp: an empty template changes nothing and succeeds", "URLEXP", holds,
       "ACTION=1&LIST=1&URLTEMPLATE=&TIMEDAYS=0&TIMEHOURS=0&TIMEMINS=0", "1", kDone, ""},
      {"urlexp: days beyond the selector", "URLEXP", holds, "ACTION=1&LIST=1&URLTEMPLATE=http://z/*&TIMEDAYS=400", "3",
       "Days must be a whole number", ""},
  };
  runCases(cases);
}

TEST_F(BehaviourCacheForms, BehaviourPostsWriteTheirLines) {
  const std::string base = "# behaviour\nServerRoot /srv/q\n";
  const std::string headers = base + "NoProxyHeader X-A\nNoProxyHeader X-B\n";
  const std::vector<Case> cases = {
      {"advanced: OFF in any case removes every client-address line", "ADVANCED",
       base + "ProxySendClientAddress Client-IP:\nProxySendClientAddress X-Fwd\n", "ProxySendClientAddress=OFF", "1",
       kDone, base},
      {"advanced: any other value writes the Client-IP: line under the posted name", "ADVANCED", base,
       "proxysendclientaddress=yes&ProxyUserAgent=Agent+with+blanks%2F1&ProxyFrom=admin%40example.com", "1", kDone,
       base + "proxysendclientaddress       Client-IP:\nProxyUserAgent       \"Agent with blanks/1\"\n"
              "ProxyFrom       admin@example.com\n"},
      {"advanced: an empty user agent removes it", "ADVANCED", base + "ProxyUserAgent \"x\"\n", "ProxyUserAgent=", "1",
       kDone, base},
      {"advanced: a user agent holding a double quote", "ADVANCED", base, "ProxyUserAgent=a%22b", "3", "double quote",
       ""},
      {"header: insert before row 2", "HEADER", headers, "ACTION=1&LIST=2&NOPROXYHEADER=X-C", "1", kDone,
       base + "NoProxyHeader X-A\nNoProxyHeader       X-C\nNoProxyHeader X-B\n"},
      {"header: a row beyond the last inserts at the end", "HEADER", headers, "ACTION=1&LIST=7&NOPROXYHEADER=X-C", "1",
       kDone, headers + "NoProxyHeader       X-C\n"},
      {"header: replacing changes nothing", "HEADER", headers, "ACTION=3&LIST=1&NOPROXYHEADER=X-C", "1", kDone, ""},
      {"header: delete row 2", "HEADER", headers, "ACTION=4&LIST=2", "1", kDone, base + "NoProxyHeader X-A\n"},
      {"header: delete with row 0 changes nothing", "HEADER", headers, "ACTION=4&LIST=0", "1", kDone, ""},
      {"header: a name of two words", "HEADER", headers, "ACTION=1&LIST=1&NOPROXYHEADER=X-A+X-B", "3", "one word", ""},
      {"jperform: two templates, each once, and the boxes", "JPERFORM",
       base + "AppendCRLFtoPost http://p/*\nPureProxy on\n",
       "PureProxy=off&ProxyPersistence=on&ACTIONA=1&LIST=1&APPENDCRLFTOPOST=http://p/*,+http://q/*&ACTIONB=1&LISTB=1&"
       "SENDHTTP10OUTBOUND=http://old/*&FTPUrlPath=relative",
       "1", kDone,
       base + "AppendCRLFtoPost http://p/*\nAppendCRLFtoPost             http://q/*\nPureProxy       off\n"
              "FTPUrlPath       relative\nSendHTTP10Outbound           http://old/*\n"},
      {"jperform: delete the second HTTP/1.0 line over all lines", "JPERFORM",
       base + "SendHTTP10Outbound http://a/*\nSendHTTP10Outbound http://b/*\n", "ACTIONB=4&LISTB=2&ACTIONA=1", "1",
       kDone, base + "SendHTTP10Outbound http://a/*\n"},
      {"ssl: the boxes and the files", "SSL", base,
       "SSLEnable=off&SSLEnable=on&SSLCaching=Off&SSLCaching=On&SSLV3Timeout=600&KeyRing=/k/ring.pem&KeyRingStash=",
       "1", kDone,
       base + "SSLEnable       on\nSSLCaching       On\nSSLV3Timeout       600\nKeyRing       /k/ring.pem\n"},
      {"ssl: a time-out of 0", "SSL", base, "SSLEnable=on&SSLV3Timeout=0", "3", "SSLV3TIMEOUT", ""},
      {"rca: a member, then the defaults of the page", "RCA", base,
       "ArrayName=arr&ACTION=1&LIST=1&MEMBERNAME=m1&RCAADDR=10.0.0.1&RCAPORT=7000&TIMEOUT=", "1", kDone,
       base + "ArrayName       arr\nMember m1 {\n     RCAAddr 10.0.0.1\n     RCAPort 7000\n     Timeout 1000 "
              "milliseconds\n"
              "     BindSpecific On\n     ReuseAddr Off\n}\n"},
      {"rca: a missing port", "RCA", base, "ACTION=1&LIST=1&MEMBERNAME=m1&RCAADDR=10.0.0.1", "3",
       "Required fields are missing", ""},
      {"rca: port 1024", "RCA", base, "ACTION=1&LIST=1&MEMBERNAME=m1&RCAADDR=10.0.0.1&RCAPORT=1024", "3",
       "1025 to 65534", ""},
      {"rca: delete the only member removes the array name", "RCA",
       base + "ArrayName arr\nMember m1 {\n  RCAAddr 10.0.0.1\n  RCAPort 7000\n}\n", "ACTION=4&LIST=1", "1", kDone,
       base},
  };
  runCases(cases);
}

// What the pages show of a file: the values of the last lines, the defaults
// of absent directives, and the rows of the lists.
TEST_F(BehaviourCacheForms, PagesShowTheFile) {
  struct PageCase {
    const char* form;
    std::string config;
    std::vector<std::string> shows;
  };
  const std::vector<PageCase> cases = {
      {"CACHE",
       "CacheRefreshTime 6:05\nMaxRunTime 2 hours 7 minutes\nDelveInto admin\n",
       {"<OPTION SELECTED>6<OPTION>7", "<span id=\"refreshminutes\">05</span>", "<OPTION SELECTED>5<OPTION>6",
        "value=\"admin\" SELECTED", "value=\"4\"", "value=\"150\"", "value=\"200\"", "<OPTION SELECTED>2<OPTION>3",
        "<OPTION SELECTED>7<OPTION>8"}},
      {"CACHE", "MaxRunTime 45 minutes\n", {"name=\"AutoCacheRefresh\" value=\"on\" CHECKED", "<OPTION SELECTED>45"}},
      {"PRELOAD",
       "LoadURL http://a/\nIgnoreURL http://b/\n",
       {"<td>2</td><td>http://b/</td><td>Ignore</td>", "<OPTION SELECTED>1<OPTION>2</select>"}},
      {"ADVANCED",
       "ProxySendClientAddress client-ip:\nProxyUserAgent \"Agent with blanks\"\n",
       {"value=\"on\" CHECKED", "value=\"Agent with blanks\""}},
      {"JPERFORM",
       "PureProxy off\nFTPUrlPath relative\n",
       {"name=\"PureProxy\" value=\"on\" > Run as a pure proxy", "name=\"ProxyPersistence\" value=\"on\" CHECKED",
        "value=\"relative\" CHECKED"}},
      {"SSL", "SSLCaching on\n", {"name=\"SSLCaching\" value=\"On\" CHECKED", "value=\"100\""}},
      {"RCA", "ArrayName arr\nMember m1 {\n  RCAAddr 10.0.0.1\n  RCAPort 7000\n}\n", {"value=\"arr\"", "<td>m1</td>"}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.form + std::string(" over ") + c.config);
    FormsRun r = checked(page("ServerRoot /srv/q\n" + c.config, c.form));
    EXPECT_EQ(codeOf(r.out), "0") << r.out;
    for (const std::string& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

}  // namespace
