// Configuration reloads while request threads pick up and drop
// configurations: each request runs on the configuration it started with,
// new requests get the new one, and every replaced configuration is freed
// exactly once by its last user (window message 2036 each time).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "server/utils/gui.h"

namespace {

using qeltest::ConfigTest;

// The server program's window: a datagram endpoint that counts the
// "configuration freed" messages.
class Window {
 public:
  explicit Window(const std::string& runDir) {
    setenv("QELPROXY_RUNDIR", runDir.c_str(), 1);
    char path[108];
    HTGui_endpointPath(getpid(), path, sizeof path);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    unlink(path);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    HTGui_setWindow(getpid());
    reader_ = std::thread([this] { run(); });
  }
  ~Window() {
    stop_ = true;
    reader_.join();
    HTGui_setWindow(0);
    close(fd_);
    unsetenv("QELPROXY_RUNDIR");
  }
  bool bound() const { return bound_; }
  int freed() const { return freed_.load(); }
  int others() const { return others_.load(); }
  // Waits (a while at most) until `n` messages 2036 arrived.
  bool waitFreed(int n) {
    for (int i = 0; i < 500 && freed_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return freed_.load() == n;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[512];
      ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      buf[n] = 0;
      if (std::string(buf).rfind("2036 1 0\n", 0) == 0) {
        ++freed_;
      } else {
        ++others_;
      }
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> freed_{0};
  std::atomic<int> others_{0};
  std::thread reader_;
};

// A request thread that holds its configuration until told to finish.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
      HTThreadCtx_beginActivity(1, HT_CTX_THREAD, lthd);
      {
        std::unique_lock<std::mutex> g(lock_);
        config_ = HTConfig_current(lthd);
        limit_ = lthd->runtimeConfig ? lthd->runtimeConfig->limitRequestFields : -1;
        cv_.notify_all();
        cv_.wait(g, [this] { return done_; });
      }
      HTThreadCtx_endActivity(1, HT_CTX_THREAD, lthd);
      HTThreadCtx_exit(HT_KIND_REQUEST, lthd);
    });
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return config_ != nullptr; });
  }
  ~Holder() { finish(); }
  HTConfigData* config() const { return config_; }
  int limit() const { return limit_; }
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  HTConfigData* config_ = nullptr;
  int limit_ = 0;
  std::thread thread_;
};

class Reload : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    window = std::make_unique<Window>(dir.path());
    ASSERT_TRUE(window->bound());
    path = dir.write("qelproxy.conf", "LimitRequestFields 1\n");
    HTConfig_addConfigFile(path.c_str(), lthd);
    load();
  }
  void TearDown() override {
    ConfigTest::TearDown();
    window.reset();
  }
  // A restart on a thread of its own (the control thread) with a new value.
  void restart(int limit) {
    dir.write("qelproxy.conf", "LimitRequestFields " + std::to_string(limit) + "\n");
    std::thread control([] {
      LTHD* t = HTThreadCtx_setKind(HT_KIND_CONTROL);
      HTConfig_loadAll(t);
      HTThreadCtx_exit(HT_KIND_CONTROL, t);
    });
    control.join();
  }

  std::unique_ptr<Window> window;
  std::string path;
};

TEST_F(Reload, AConfigurationNobodyHoldsIsFreedAtTheSwap) {
  HTConfigData* first = HTConfig_newest();
  EXPECT_EQ(HTConfig_current(lthd), first);  // the loading thread runs on it
  releaseCurrentConfig(lthd);
  EXPECT_EQ(lthd->libConfig, nullptr);
  restart(2);
  EXPECT_TRUE(window->waitFreed(1));
  EXPECT_EQ(HTConfig_liveCount(), 1);
  EXPECT_EQ(HTConfig_newest()->libConfig->runtime.limitRequestFields, 2);
  // Picking up gives the thread the new configuration and its settings.
  setCurrentConfig(lthd);
  EXPECT_EQ(HTConfig_current(lthd), HTConfig_newest());
  EXPECT_EQ(lthd->runtimeConfig->limitRequestFields, 2);
  EXPECT_EQ(lthd->libConfig, HTConfig_newest()->libConfig);
}

TEST_F(Reload, RunningRequestsKeepTheirConfigurationsUntilTheyEnd) {
  releaseCurrentConfig(lthd);
  Holder a;  // runs on configuration 1
  restart(2);
  Holder b;  // starts after the restart: configuration 2
  restart(3);
  EXPECT_EQ(a.limit(), 1);
  EXPECT_EQ(b.limit(), 2);
  EXPECT_EQ(HTConfig_liveCount(), 3);
  EXPECT_EQ(a.config()->doomed, 1);
  EXPECT_EQ(window->freed(), 0);
  b.finish();
  EXPECT_TRUE(window->waitFreed(1));
  EXPECT_EQ(HTConfig_liveCount(), 2);
  a.finish();
  EXPECT_TRUE(window->waitFreed(2));
  EXPECT_EQ(HTConfig_liveCount(), 1);
  EXPECT_EQ(window->others(), 0);
}

// Several threads on one configuration: each drop takes away one use, so
// the configuration is freed only when the last of them is done with it.
TEST_F(Reload, EveryThreadOnAConfigurationKeepsItUntilTheLastIsDone) {
  // The test thread keeps its use here: three holders of configuration 1.
  Holder a, b;
  ASSERT_EQ(a.config(), HTConfig_newest());
  ASSERT_EQ(b.config(), a.config());
  a.finish();
  restart(2);
  EXPECT_EQ(window->freed(), 0);
  EXPECT_EQ(HTConfig_liveCount(), 2);
  b.finish();
  EXPECT_EQ(HTConfig_liveCount(), 2);
  EXPECT_EQ(window->freed(), 0);
  EXPECT_EQ(b.config()->libConfig->runtime.limitRequestFields, 1);  // still whole
  releaseCurrentConfig(lthd);
  EXPECT_TRUE(window->waitFreed(1));
  EXPECT_EQ(HTConfig_liveCount(), 1);
}

TEST_F(Reload, AUseHeldOutsideAThreadKeepsTheConfigurationUntilItIsDropped) {
  releaseCurrentConfig(lthd);
  // A plug-in's own thread: no configuration of its own, a use of the newest.
  HTConfigData* held = nullptr;
  std::thread([&] { held = HTConfig_hold(); }).join();
  ASSERT_EQ(held, HTConfig_newest());
  restart(2);
  EXPECT_EQ(held->doomed, 1);
  EXPECT_EQ(HTConfig_liveCount(), 2);
  EXPECT_EQ(held->libConfig->runtime.limitRequestFields, 1);  // still whole
  EXPECT_EQ(window->freed(), 0);
  std::thread([&] { HTConfig_release(held, HTThreadCtx_current()); }).join();
  EXPECT_TRUE(window->waitFreed(1));
  EXPECT_EQ(HTConfig_liveCount(), 1);
  // A use of the configuration in force frees nothing when it is dropped.
  HTConfigData* newest = HTConfig_hold();
  HTConfig_release(newest, lthd);
  EXPECT_EQ(HTConfig_liveCount(), 1);
  EXPECT_EQ(HTConfig_newest(), newest);
}

TEST_F(Reload, RestartsUnderLoadFreeEveryReplacedConfigurationOnce) {
  constexpr int kRestarts = 25;
  constexpr int kWorkers = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<int> stale{0};    // a request that started on an older configuration than the newest
  std::atomic<int> changed{0};  // a request whose configuration changed under it
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Every other worker serves its requests inside a connection's activity,
    // a few to a connection: its thread keeps a configuration between them
    // and drops it only when the connection ends.
    const bool connections = w % 2 == 1;
    workers.emplace_back([&, connections] {
      LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
      int served = 0;
      while (!stop) {
        if (connections && served % 5 == 0) HTThreadCtx_beginActivity(1, HT_CTX_THREAD, t);
        int newestBefore = HTConfig_newestNumber();
        HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
        HTConfigData* mine = HTConfig_current(t);
        int number = mine->number;
        int limit = t->runtimeConfig->limitRequestFields;
        if (number < newestBefore) ++stale;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The configuration is still whole: read it again.
        if (mine->number != number || t->runtimeConfig->limitRequestFields != limit || HTConfig_current(t) != mine) {
          ++changed;
        }
        HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
        ++requests;
        if (connections && ++served % 5 == 0) HTThreadCtx_endActivity(1, HT_CTX_THREAD, t);
      }
      if (connections && served % 5 != 0) HTThreadCtx_endActivity(1, HT_CTX_THREAD, t);
      HTThreadCtx_exit(HT_KIND_REQUEST, t);
    });
  }
  for (int i = 0; i < kRestarts; ++i) {
    restart(i + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(changed.load(), 0);
  // Every replaced configuration but the first is gone; the first is the
  // test thread's, freed by its release.
  EXPECT_TRUE(window->waitFreed(kRestarts - 1)) << window->freed();
  EXPECT_EQ(HTConfig_liveCount(), 2);
  releaseCurrentConfig(lthd);
  EXPECT_TRUE(window->waitFreed(kRestarts)) << window->freed();
  EXPECT_EQ(HTConfig_liveCount(), 1);
  EXPECT_EQ(HTConfig_newest()->libConfig->runtime.limitRequestFields, kRestarts + 1);
}

}  // namespace
