// The agent's configuration: time specifiers, directive lines, the shared
// directives read as the engine reads them, loadurl lines, the hits file,
// and the failures that stop a load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_fixture.h"
#include "qel_server.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"

namespace {

using catest::AgentTest;
using qeltest::readFile;

TEST(TimeSpec, UnitsClockFieldsAndRefusals) {
  struct {
    const char* text;
    int unit;
    int ok;
    int seconds;
  } cases[] = {
      {"90", 1, 1, 90},
      {"90", 60, 1, 5400},  // a bare number takes the unit
      {"1:30", 1, 1, 5400},
      {"1:30:15", 1, 1, 5415},
      {"2 hours", 1, 1, 7200},
      {"1 day, 12 hours", 1, 1, 129600},
      {"2 Weeks  ", 1, 1, 1209600},  // case and trailing blanks do not count
      {"1 min 30 sec", 1, 1, 90},
      {"forever", 1, 1, 0},       // no number: 0 of the unit
      {"2:3:4:5", 1, 0, 0},       // too many colons
      {"5 fortnights", 1, 0, 0},  // not a unit of the agent
      {"10 forever", 1, 0, 0},    // beyond an int
      {"   ", 1, 0, 0},
      {"", 1, 0, 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    int seconds = -1;
    EXPECT_EQ(parseTimeSpec(text.data(), c.unit, &seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  int seconds = -1;
  EXPECT_EQ(parseTimeSpec(nullptr, 1, &seconds), 0);
}

TEST_F(AgentTest, DirectiveLinesSetTheSettings) {
  ASSERT_EQ(load("# a comment line\n"
                 "CacheAgentRepeat 3\n"
                 "CacheAgentRequestPerSecond 5\n"
                 "Cache-Agent_MaxConnection 2\n"  // "-" and "_" do not count in names
                 "CacheAgentHTTPVersion 1.1\n"    // still HTTP/1.0
                 "LoadTopCached 7\n"
                 "LoadInlineImages off\n"
                 "DelveInto Admin\n"
                 "DelveDepth 2\n"
                 "DelveAcrossHosts enable\n"  // the engine's on words
                 "Delay on\n"
                 "MaxQueueDepth 0\n"
                 "MaxURLs 40\n"
                 "MaxRuntime 1:30\n"
                 "MaxRuntime 2:3:4:5\n"  // refused: 1:30 stays
                 "SLR C:\\mirror\\root\n"
                 "SLF ON\n"
                 "TransparentProxy ON\n"  // only the exact "on" sets it
                 "ConnectToHost on\n"
                 "StressMode yes\n"
                 "UpdateProxy cache.example:3128\n"
                 "Service /CacheAgentService/* INTERNAL:CacheAgentService\n"
                 "Service /Usage* INTERNAL:UsageFn\n"
                 "ReadTimeout 5 minutes\n"  // a time span as the engine reads it
                 "PersistTimeout 90\n"
                 "Port 8080 threadnum 3\n"
                 "UnknownDirective whatever\n"),
            1);
  const CAConfig& c = caConfig();
  EXPECT_EQ(c.repeat, 3);
  EXPECT_EQ(c.requestsPerSecond, 5);
  EXPECT_EQ(c.maxConnections, 2);
  EXPECT_EQ(c.httpVersion, "HTTP/1.0");
  EXPECT_EQ(c.topN, 0);  // another host's proxy: nothing from the top N
  EXPECT_FALSE(c.loadInlineImages);
  EXPECT_EQ(c.delveInto, CARefreshMode::ADMIN_ONLY);
  EXPECT_EQ(c.delveDepth, 2);
  EXPECT_TRUE(c.delveAcrossHosts);
  EXPECT_EQ(c.delayMs, 10000);
  EXPECT_EQ(c.maxQueueDepth, CA_UNLIMITED);
  EXPECT_EQ(c.maxUrls, 40);
  EXPECT_EQ(c.maxRunTime, 5400);
  EXPECT_EQ(c.mirrorRoot, "C:/mirror/root/");
  EXPECT_TRUE(c.mirrorOn);
  EXPECT_FALSE(c.transparentProxy);
  EXPECT_TRUE(c.connectToHost);
  EXPECT_TRUE(c.stressMode);
  EXPECT_EQ(c.proxyName, "cache.example:3128");
  EXPECT_EQ(c.servicePrefix, "/CacheAgentService/");
  EXPECT_EQ(c.readTimeout, 300);
  EXPECT_EQ(c.persistTimeout, 90);
  EXPECT_EQ(c.port, 8080);
}

TEST_F(AgentTest, BlocksAreSkippedAndShortLinesTraced) {
  dir.write("trace.txt", "");
  ASSERT_EQ(load("CATraceLog " + dir.path() +
                 "/trace.txt\n"
                 "DefinePicsRule \"rule\" {\n"
                 "  LoadURL http://inside.example/\n"
                 "  NumClients 9\n"
                 "}\n"
                 "Protection P {\n  Mask All@(*)\n}\n"
                 "LoadURL\n"
                 "HostName 127.0.0.1\n"
                 "LoadURL http://after.example/\n"),
            1);
  EXPECT_EQ(caConfig().numClients, 4);
  EXPECT_EQ(drain(), std::vector<std::string>{"http://after.example/"});
  caConfig().setTraceFile(nullptr);  // flushes and closes the trace
  const std::string trace = readFile(dir.path() + "/trace.txt");
  EXPECT_NE(trace.find("Config...... insufficient parameters for directive LoadURL\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Trace file.. opened.\n"), std::string::npos);
}

TEST_F(AgentTest, TooManyClientsIsCappedAndLoggedWithoutATrace) {
  std::filesystem::create_directories(dir.path() + "/logs");
  ASSERT_EQ(load("ErrorLog " + dir.path() + "/logs/error.log\nNumClients 250\n"), 1);
  EXPECT_EQ(caConfig().numClients, 100);
  caConfig().reset();
  EXPECT_EQ(readFile(dir.path() + "/logs/cacheAgent-errors"),
            "NumClients too large.  Downgraded number of cache refresh clients to 100.\n");
}

TEST_F(AgentTest, SharedDirectivesKeepTheEnginesPaths) {
  // A relative ServerRoot from the directory of its file, a relative
  // ErrorLog and ConfigFile below it.
  std::filesystem::create_directories(dir.path() + "/root/var/log");
  dir.write("root/more.conf", "LoadURL http://more.example/\n");
  ASSERT_EQ(
      load("ServerRoot root\nErrorLog var/log/error.log\nConfigFile more.conf\nConfigFile more.conf\n", "main.conf"),
      1);
  const CAConfig& c = caConfig();
  EXPECT_EQ(c.serverRoot, dir.path() + "/root");
  EXPECT_EQ(c.hitsPath, dir.path() + "/root/hitsfile.txt");
  EXPECT_EQ(c.errorLogPath, dir.path() + "/root/var/log/error.log");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/root/var/log/cacheAgent-errors"));
  ASSERT_EQ(c.configFiles.size(), 3u);  // a file named twice is read twice
  EXPECT_EQ(c.configFiles[1], dir.path() + "/root/more.conf");
  EXPECT_EQ(drain().size(), 2u);
}

TEST_F(AgentTest, LoadUrlFormsQueriesAndReload) {
  ASSERT_EQ(load("HostName 127.0.0.1\n"
                 "LoadURL host.example/a\n"    // http:// in front
                 "LoadURL /local/page.html\n"  // as written on the first load
                 "LoadURL http://q.example/s?x=1\n"
                 "LoadURL http://host.example/a\n"),  // queued again, visited once
            1);
  EXPECT_EQ(caConfig().adminUrls, 3);
  EXPECT_EQ(caConfig().queuedAtLoad, 3);
  EXPECT_EQ(drain(), (std::vector<std::string>{"http://host.example/a", "/local/page.html", "http://host.example/a"}));
  EXPECT_EQ(CAHosts().hitsFor("host.example"), 2);
  // Later runs put http:// in front of "/local/page.html" too, and a
  // CacheQueries line lets the query URL through.
  caConfig().allQueries = true;
  caConfig().reload(queue);
  EXPECT_EQ(drain(), (std::vector<std::string>{"http://host.example/a", "/local/page.html", "http://q.example/s?x=1",
                                               "http://host.example/a"}));
  EXPECT_EQ(caConfig().adminUrls, 7);
}

TEST_F(AgentTest, CacheQueriesWords) {
  struct {
    const char* line;
    bool all;
    size_t patterns;
  } cases[] = {
      {"CacheQueries never\n", false, 0},
      {"CacheQueries PUBLIC\n", true, 0},
      {"CacheQueries on http://a/* *\n", true, 1},
      {"CacheQueries always http://a/*\n", false, 0},  // not an on word
  };
  for (const auto& c : cases) {
    caConfig().reset();
    ASSERT_EQ(load(std::string("HostName 127.0.0.1\n") + c.line), 1);
    EXPECT_EQ(caConfig().allQueries, c.all) << c.line;
    EXPECT_EQ(caConfig().queryPatterns.size(), c.patterns) << c.line;
  }
}

TEST_F(AgentTest, TopUrlsOfTheHitsFile) {
  dir.write("root/hitsfile.txt",
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "40 0.40 http://h.example/one\n"
            "\n"
            "bad line\n"  // two words: not counted
            "30 0.30 http://h.example/" +
                std::string(1100, 'x') +
                "\n"                                  // a URL over 1023: bad
                "20 0.20 http://h.example/skip/me\n"  // ignored, but counted
                "10 0.10 http://h.example/one\n"      // already loaded, counted
                "5 0.05 http://h.example/two?q\n"     // a query: dropped, counted
                "3 0.03 http://h.example/beyond-top-n\n"
                "#  number in hits table was 6\n");
  ASSERT_EQ(load("ServerRoot " + dir.path() +
                 "/root\nHostName 127.0.0.1\nPort 1\nCaching on\n"
                 "LoadTopCached 4\nIgnoreURL */skip/*\n"),
            1);
  EXPECT_EQ(drain(), std::vector<std::string>{"http://h.example/one"});
  EXPECT_EQ(CAHosts().hitsFor("h.example"), 40);
  EXPECT_EQ(caConfig().queuedAtLoad, 1);
}

TEST_F(AgentTest, NoHitsWithoutCachingAlwaysOrForAnotherProxy) {
  std::filesystem::create_directories(dir.path() + "/root");
  dir.write("root/hitsfile.txt", "40 0.40 http://h.example/one\n");
  ASSERT_EQ(load("ServerRoot " + dir.path() + "/root\nErrorLog " + dir.path() +
                 "/root/e.log\n"
                 "HostName 127.0.0.1\nLoadTopCached 4\n"),  // no Caching line
            1);
  EXPECT_TRUE(drain().empty());
  const std::string log = readFile(dir.path() + "/root/cacheAgent-errors");
  EXPECT_EQ(log, "Not able to load files specified in hits file, check proxy server configuration.\n");

  caConfig().reset();
  ASSERT_EQ(load("ServerRoot " + dir.path() +
                 "/root\nHostName 127.0.0.1\nCaching on\nLoadTopCached 4\n"
                 "UpdateProxy other.example:80\n"),
            1);
  EXPECT_EQ(caConfig().topN, 0);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentTest, LoadsThatCannotRun) {
  std::filesystem::create_directories(dir.path() + "/logs");
  // A file named by ConfigFile that is missing ends the load.
  EXPECT_EQ(load("ErrorLog " + dir.path() + "/logs/x\nConfigFile " + dir.path() + "/missing.conf\n"), 0);
  caConfig().reset();
  EXPECT_EQ(readFile(dir.path() + "/logs/cacheAgent-errors"),
            "Could not open the cache agent configuration file \"" + dir.path() + "/missing.conf\".\n");
  // No host name and no proxy: nothing to refresh.
  EXPECT_EQ(load("ErrorLog " + dir.path() + "/logs/x\nHostName \"\"\n"), 0);
  caConfig().reset();
  EXPECT_EQ(readFile(dir.path() + "/logs/cacheAgent-errors"),
            "Cannot run cache agent because proxy server is not specified.\n");
  EXPECT_EQ(caConfig().load(queue, (dir.path() + "/absent.conf").c_str()), 0);
}

TEST_F(AgentTest, SecondServerRootReplacesTheSummaryFile) {
  const std::string locale = caConfig().localeName;
  for (const char* root : {"one/server_root", "two/server_root"}) {
    std::filesystem::create_directories(dir.path() + "/" + root + "/../server_root/pub/" + locale + "/reports");
  }
  ASSERT_EQ(load("HostName 127.0.0.1\nServerRoot " + dir.path() + "/one/server_root\nServerRoot " + dir.path() +
                 "/two/server_root\n"),
            1);
  const std::string first = dir.path() + "/one/server_root/pub/" + locale + "/reports/cacheagent.html";
  const std::string second = dir.path() + "/two/server_root/pub/" + locale + "/reports/cacheagent.html";
  EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(second + ".tmp"));
  EXPECT_NE(readFile(first).find("no data is available at this time"), std::string::npos);  // placeholder stays
  EXPECT_EQ(caConfig().summaryPath, second + ".tmp");
}

}  // namespace
