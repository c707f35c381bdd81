// The hits file and the cache agent: the file's format, the hits writer
// started by the log writer's schedule with a moved clock, the stand-in
// agent program started with its argument vector and ended when the next
// run starts or at the stop, and an agent that ends by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvlib/httime.h"
#include "server/cache/cache_instance.h"
#include "server/config/static_config.h"
#include "server/proxy/status/cache_agent.h"
#include "server/utils/log_cache_agent.h"
#include "tests/unit/config/config_fixture.h"

namespace {

using qeltest::ConfigTest;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Fn>
bool waitFor(Fn done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(HitsFile, LinesCarryHitsShareAndUrlThenTheTotals) {
  HTHitsEntry e[3] = {};
  e[0].hits = 30;
  e[1].hits = 9;
  e[2].hits = 1;
  const std::string urls[3] = {"http://a.example/", "http://b.example/x", "ftp://c.example/f"};
  EXPECT_EQ(HTHits_text(e, urls, 3),
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "30 0.75 http://a.example/\n9 0.22 http://b.example/x\n1 0.03 ftp://c.example/f\n"
            "#  number in hits table was 3\n#  number of total hits was 40\n");
  EXPECT_EQ(HTHits_text(nullptr, nullptr, 0),
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "#  number in hits table was 0\n#  number of total hits was 0\n");
}

// A server root with an online memory cache and a stand-in agent program
// that records its arguments and waits.
class Agent : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    c = loadText("ServerRoot " + dir.path() + "\nCaching on\n");
    ASSERT_NE(c, nullptr);
    setCurrentConfig(lthd);
    c->autoCacheRefresh = 1;
    c->loadTopCached = 10;
    int e = -1;
    HTCFs_MemCreate(8192, (7 * 1024 + 1) * 8, 1, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                    &fs, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs, &e);
    ASSERT_EQ(e, 0);
    c->cache = fs;
    agent("echo \"$@\" >> " + dir.path() + "/agent.log\nexec sleep 30\n");
    HTCacheAgent_setProgramDir((dir.path() + "/bin").c_str());
    HTCacheAgent_init();
    HTLog_cacheAgentReset();
  }
  void TearDown() override {
    HTLog_cacheAgentStop();
    HTLog_setCacheAgentHooks(nullptr);
    HTLog_cacheAgentReset();
    HTCacheAgent_setProgramDir(nullptr);
    HTTime_setOffset(0);
    if (c) c->cache = nullptr;
    HTCFs_Destroy(&fs);
    ConfigTest::TearDown();
  }
  void agent(const std::string& body) {
    std::string p = dir.write("bin/cacheagent", "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
  }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.path() + "/agent.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Starts a run through the schedule and waits for its agent.
  int run(size_t runsBefore) {
    EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 1);
    EXPECT_TRUE(waitFor([&] { return runs().size() > runsBefore; }));
    EXPECT_TRUE(waitFor([] { return HTCacheAgent_pid() != 0 && HTHitsWriter_running() == 0; }));
    return HTCacheAgent_pid();
  }
  HTConfigData* c = nullptr;
  HTCFsHandle* fs = nullptr;
};

TEST_F(Agent, TheScheduleWritesTheHitsFileAndStartsAndEndsTheAgent) {
  c->cacheReloadInterval = 3600;
  const int first = run(0);
  ASSERT_GT(first, 0);
  const std::string rules = HTConfig_getServerRuleFile();
  EXPECT_EQ(runs(), (std::vector<std::string>{"-r " + rules}));
  EXPECT_EQ(slurp(dir.path() + "/hitsfile.txt"),
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "#  number in hits table was 0\n#  number of total hits was 0\n");
  // Not due again before the interval has passed.
  ASSERT_TRUE(waitFor([] { return HTHitsWriter_running() == 0; }));
  HTTime_setOffset(1800);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  // An hour on, the next run ends the agent still running and starts another.
  HTTime_setOffset(3601);
  ASSERT_TRUE(waitFor([&] { return kill(first, 0) == 0; }));
  const int second = run(1);
  EXPECT_NE(second, first);
  EXPECT_TRUE(waitFor([&] { return kill(first, 0) != 0; })) << "the first agent still runs";
  EXPECT_EQ(runs().size(), 2u);
  // The stop ends the agent.
  HTLog_cacheAgentStop();
  EXPECT_EQ(HTCacheAgent_pid(), 0);
  EXPECT_TRUE(waitFor([&] { return kill(second, 0) != 0; }));
}

TEST_F(Agent, WithoutTopCachedTheAgentStartsAndTheOldHitsFileStays) {
  c->loadTopCached = 0;
  dir.write("hitsfile.txt", "old\n");
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 1);
  ASSERT_TRUE(waitFor([&] { return runs().size() == 1; }));
  EXPECT_EQ(slurp(dir.path() + "/hitsfile.txt"), "old\n");
}

TEST_F(Agent, AnAgentThatEndsByItselfIsForgottenAndNeverSignalled) {
  agent("echo \"$@\" >> " + dir.path() + "/agent.log\nexit 0\n");
  ASSERT_EQ(HTCacheAgent_start(lthd), 0);
  ASSERT_TRUE(waitFor([&] { return runs().size() == 1; }));
  EXPECT_TRUE(waitFor([] { return HTCacheAgent_pid() == 0; }));
  HTCacheAgent_kill();  // nothing recorded: nothing signalled
  EXPECT_EQ(HTCacheAgent_pid(), 0);
}

TEST_F(Agent, AMissingProgramIsNotStarted) {
  HTCacheAgent_setProgramDir((dir.path() + "/nowhere").c_str());
  EXPECT_NE(HTCacheAgent_start(lthd), 0);
  EXPECT_EQ(HTCacheAgent_pid(), 0);
}

}  // namespace
