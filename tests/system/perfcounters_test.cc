// The performance-counter reader and qelperf against real engines: two
// servers publish under the test's own shared-memory prefix, and this
// process reads them through libperfcounters.so (Open, Collect, Close) as
// a performance monitor does, or runs qelperf, also as another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.h"
#include "install/perfcounters/perfcounters.h"
#include "qel_server.h"

namespace qeltest {
namespace {

constexpr uint32_t kRate = PERF_COUNTER_COUNTER;
constexpr uint32_t kRaw = PERF_COUNTER_RAWCOUNT;

CurlRequest pathRequest(const std::string& path) {
  CurlRequest r;
  r.path = path;
  return r;
}
const CurlRequest notFound = pathRequest("/nothing/here");

// One Collect into a buffer of `size` bytes (the block's when 0).
struct Collected {
  uint32_t result = 0;
  uint32_t bytes = 0;
  uint32_t objects = 0;
  std::vector<unsigned char> block;
  const PERF_OBJECT_TYPE& object() const { return *reinterpret_cast<const PERF_OBJECT_TYPE*>(block.data()); }
  const PERF_COUNTER_DEFINITION& definition(int i) const {
    return reinterpret_cast<const PERF_COUNTER_DEFINITION*>(block.data() + sizeof(PERF_OBJECT_TYPE))[i];
  }
  const PERF_INSTANCE_DEFINITION& instance(int i) const {
    return *reinterpret_cast<const PERF_INSTANCE_DEFINITION*>(block.data() + PERF_TEMPLATE_SIZE +
                                                              i * PERF_INSTANCE_SIZE);
  }
  const PERF_COUNTER_BLOCK& counters(int i) const {
    return *reinterpret_cast<const PERF_COUNTER_BLOCK*>(block.data() + PERF_TEMPLATE_SIZE + i * PERF_INSTANCE_SIZE +
                                                        sizeof(PERF_INSTANCE_DEFINITION));
  }
  int instances() const { return bytes >= PERF_TEMPLATE_SIZE ? static_cast<int>(object().numInstances.get()) : 0; }
  // The instance's name (ASCII in UTF-16LE), without its terminating zero.
  std::string name(int i) const {
    std::string out;
    const uint32_t units = std::min<uint32_t>(instance(i).nameLength.get() / 2, 32);
    for (uint32_t k = 0; k + 1 < units; ++k) out += static_cast<char>(instance(i).name[2 * k]);
    return out;
  }
  // The instance named "Port <port>", -1 when none is.
  int find(int port) const {
    for (int i = 0; i < instances(); ++i) {
      if (name(i) == "Port " + std::to_string(port)) return i;
    }
    return -1;
  }
  uint32_t counter(int instance, int word) const { return counters(instance).counters[word].get(); }
};

Collected collect(const char* valueName = "Global", size_t size = 65536) {
  Collected c;
  c.block.assign(size, 0xAB);
  void* data = c.block.data();
  c.bytes = static_cast<uint32_t>(size);
  c.result = collectPVXperf(valueName, &data, &c.bytes, &c.objects);
  // *data moves past what was copied.
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char*>(data) - c.block.data()), c.result == 0 ? c.bytes : 0u);
  c.block.resize(c.bytes);
  return c;
}

// The output and exit status of a program run with the test's prefix,
// as root or (gid >= 0) as the user nobody in that group.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Engines publishing under the test's prefix, which this process's reader
// uses too.
class PerfReader : public testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "qpc" + std::to_string(getpid()) + "_";
    setenv("QELPROXY_SHM_PREFIX", prefix_.c_str(), 1);
  }
  void TearDown() override {
    closePVXperf();
    servers_.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(prefix_, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
    unsetenv("QELPROXY_SHM_PREFIX");
  }
  // Starts an engine and waits until it holds registry slot `slot`.
  QelServer& start(int slot) {
    ServerOptions o(BaseConfig().text());
    o.env = {"QELPROXY_SHM_PREFIX=" + prefix_};
    servers_.push_back(std::make_unique<QelServer>(o));
    QelServer& s = *servers_.back();
    EXPECT_TRUE(s.ready()) << s.stderrText();
    EXPECT_TRUE(waitFor([&] { return slotPort(slot) == s.port(); })) << s.stderrText();
    return s;
  }
  std::string shm(const std::string& name) const { return "/dev/shm/" + prefix_ + name; }
  bool exists(const std::string& name) const { return access(shm(name).c_str(), F_OK) == 0; }
  int slotPort(int slot) const {
    int fd = open(shm("DEVIZARA").c_str(), O_RDONLY);
    if (fd < 0) return 0;
    unsigned char b[4] = {0};
    ssize_t n = pread(fd, b, 4, slot * 68);
    close(fd);
    return n == 4 ? static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24) : 0;
  }
  ProgramRun qelperf(gid_t asNobodyInGroup = static_cast<gid_t>(-1)) const {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    // The user nobody may not reach the build tree (a clone in a private
    // directory): it runs a copy of the reader and its library from a
    // directory of its own that everybody may enter.
    std::string program = buildProgram("qelperf");
    std::string staged;
    if (asNobodyInGroup != static_cast<gid_t>(-1)) {
      namespace fs = std::filesystem;
      char tmpl[] = "/tmp/qelperf-XXXXXX";
      if (!mkdtemp(tmpl)) return {};
      staged = tmpl;
      fs::create_directories(staged + "/bin");
      fs::create_directories(staged + "/lib");
      fs::copy_file(program, staged + "/bin/qelperf");
      fs::copy_file(fs::path(program).parent_path() / "../lib/libperfcounters.so", staged + "/lib/libperfcounters.so");
      for (const char* d : {"", "/bin", "/lib"}) chmod((staged + d).c_str(), 0755);
      program = staged + "/bin/qelperf";
    }
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(fd, 1);
      dup2(fd, 2);
      if (asNobodyInGroup != static_cast<gid_t>(-1)) {
        if (setgroups(0, nullptr) != 0 || setgid(asNobodyInGroup) != 0 || setuid(65534) != 0) _exit(99);
      }
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    ProgramRun r;
    int st = waitChild(pid);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = readFile(out);
    if (!staged.empty()) std::filesystem::remove_all(staged);
    return r;
  }
  std::string prefix_;
  std::vector<std::unique_ptr<QelServer>> servers_;
};

TEST_F(PerfReader, TwoEnginesAreOneObjectWithAnInstanceEach) {
  QelServer& a = start(1);
  QelServer& b = start(2);
  ASSERT_EQ(openPVXperf(nullptr), 0u);
  Collected c = collect();
  ASSERT_EQ(c.result, 0u);
  EXPECT_EQ(c.objects, 1u);
  ASSERT_EQ(c.bytes, 984u + 368u);

  const PERF_OBJECT_TYPE& o = c.object();
  EXPECT_EQ(o.totalByteLength.get(), 1352u);
  EXPECT_EQ(o.definitionLength.get(), 984u);
  EXPECT_EQ(o.headerLength.get(), 64u);
  EXPECT_EQ(o.objectNameTitleIndex.get(), 0u);
  EXPECT_EQ(o.objectHelpTitleIndex.get(), 0u);
  EXPECT_EQ(o.detailLevel.get(), 100u);
  EXPECT_EQ(o.numCounters.get(), 23u);
  EXPECT_EQ(o.defaultCounter.get(), 0u);
  EXPECT_EQ(o.numInstances.get(), 2u);
  EXPECT_EQ(o.codePage.get(), 0u);
  // Each counter's relative title index, type, scale and offset.
  for (int i = 0; i < 23; ++i) {
    const PERF_COUNTER_DEFINITION& d = c.definition(i);
    uint32_t type = i == 0 || i == 1 || i == 20 ? kRate : kRaw;
    int32_t scale = i == 0 || i == 3 || i == 19 || i == 20 ? -3 : 0;
    EXPECT_EQ(d.byteLength.get(), 40u) << i;
    EXPECT_EQ(d.counterNameTitleIndex.get(), 2u * (i + 1)) << i;
    EXPECT_EQ(d.counterHelpTitleIndex.get(), 2u * (i + 1)) << i;
    EXPECT_EQ(static_cast<int32_t>(d.defaultScale.get()), scale) << i;
    EXPECT_EQ(d.detailLevel.get(), 100u) << i;
    EXPECT_EQ(d.counterType.get(), type) << i;
    EXPECT_EQ(d.counterSize.get(), 4u) << i;
    EXPECT_EQ(d.counterOffset.get(), 4u + 4u * i) << i;
  }
  // The instances, named after the ports in UTF-16LE.
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    const PERF_INSTANCE_DEFINITION& d = c.instance(i);
    names.insert(c.name(i));
    EXPECT_EQ(d.byteLength.get(), 88u);
    EXPECT_EQ(d.parentObjectTitleIndex.get(), 0u);
    EXPECT_EQ(d.parentObjectInstance.get(), 0u);
    EXPECT_EQ(d.uniqueId.get(), 0xFFFFFFFFu);
    EXPECT_EQ(d.nameOffset.get(), 24u);
    EXPECT_EQ(d.nameLength.get(), 2 * (c.name(i).size() + 1));
    EXPECT_EQ(d.name[2 * c.name(i).size()], 0);
    EXPECT_EQ(d.name[1], 0);  // the high byte of "P"
    EXPECT_EQ(c.counters(i).byteLength.get(), 96u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Port " + std::to_string(a.port()), "Port " + std::to_string(b.port())}));

  // Traffic on A shows in its request counter, and in its copies.
  const int ia = c.find(a.port());
  ASSERT_GE(ia, 0);
  const uint32_t before = c.counter(ia, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curlSend(a.port(), notFound).status, 403);
  Collected later;
  EXPECT_TRUE(waitFor([&] {
    later = collect();
    return later.result == 0 && later.counter(ia, 1) >= before + 3;
  }));
  EXPECT_EQ(later.counter(ia, 2), later.counter(ia, 1));
  EXPECT_EQ(later.counter(ia, 3), later.counter(ia, 0));
  EXPECT_EQ(later.counter(ia, 20), later.counter(ia, 19));
  EXPECT_GE(later.counter(ia, 13), 3u);  // replies 400-499
  EXPECT_GT(later.counter(ia, 0), 0u);   // bytes sent
  EXPECT_GT(later.counter(ia, 19), 0u);  // bytes received: the requests' heads count too

  // A buffer one byte short gets nothing; a query for foreign computers
  // gets nothing and succeeds.
  Collected shortBuffer = collect("Global", 1351);
  EXPECT_EQ(shortBuffer.result, 234u);
  EXPECT_EQ(shortBuffer.bytes, 0u);
  EXPECT_EQ(shortBuffer.objects, 0u);
  for (const char* name : {"Foreign host", "foreign"}) {
    Collected foreign = collect(name);
    EXPECT_EQ(foreign.result, 0u) << name;
    EXPECT_EQ(foreign.bytes, 0u) << name;
    EXPECT_EQ(foreign.objects, 0u) << name;
  }
  Collected noName = collect(nullptr);
  EXPECT_EQ(noName.result, 0u);
  EXPECT_EQ(noName.bytes, 0u);
  uint32_t bytes = 4096;
  EXPECT_EQ(collectPVXperf("Global", nullptr, &bytes, nullptr), 234u);

  // Open, Close and Open again: the same definitions and title indexes.
  EXPECT_EQ(closePVXperf(), 0u);
  EXPECT_EQ(collect().bytes, 0u);  // nothing prepared after Close
  ASSERT_EQ(openPVXperf(nullptr), 0u);
  Collected again = collect();
  ASSERT_EQ(again.bytes, c.bytes);
  EXPECT_TRUE(std::equal(c.block.begin(), c.block.begin() + PERF_TEMPLATE_SIZE, again.block.begin()));

  // qelperf prints a line per engine with the counters by name.
  ProgramRun r = qelperf();
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("Port " + std::to_string(a.port()) + " bytes_sent=", 0) == 0 ||
                line.rfind("Port " + std::to_string(b.port()) + " bytes_sent=", 0) == 0)
        << line;
    EXPECT_NE(line.find(" requests="), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes_received_rate="), std::string::npos) << line;
    EXPECT_NE(line.find(" cache_hits="), std::string::npos) << line;
  }
}

TEST_F(PerfReader, AKilledEnginesSlotIsClearedAtTheNextOpen) {
  QelServer& a = start(1);
  QelServer& b = start(2);
  b.signal(SIGKILL);
  ASSERT_NE(b.waitExit(5000), -1);
  EXPECT_EQ(slotPort(2), b.port());  // left behind by the dead engine
  EXPECT_TRUE(exists("QELZKT1M"));

  ASSERT_EQ(openPVXperf(nullptr), 0u);
  Collected c = collect();
  ASSERT_EQ(c.instances(), 1);
  EXPECT_EQ(c.name(0), "Port " + std::to_string(a.port()));
  EXPECT_EQ(slotPort(2), 0);
  EXPECT_FALSE(exists("QELZKT1M"));
  EXPECT_FALSE(exists("QELZKT1"));
  EXPECT_FALSE(exists("DEVIZARA.2"));
  EXPECT_EQ(slotPort(1), a.port());
  EXPECT_TRUE(exists("DEVIZARA.1"));
}

TEST_F(PerfReader, AnEngineTheReaderMayNotOpenIsLeftAlone) {
  QelServer& a = start(1);
  QelServer& b = start(2);
  // B's objects narrowed to their owner (root): a reader in the group may
  // no longer open them.
  ASSERT_EQ(chmod(shm("QELZKT1M").c_str(), 0600), 0);
  ASSERT_EQ(chmod(shm("QELZKT1").c_str(), 0600), 0);
  ProgramRun r = qelperf(0);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("Port " + std::to_string(a.port()) + " ", 0), 0u) << lines[0];
  // B keeps its slot and objects, and root still reads both.
  EXPECT_EQ(slotPort(2), b.port());
  EXPECT_TRUE(exists("QELZKT1M"));
  ASSERT_EQ(openPVXperf(nullptr), 0u);
  EXPECT_EQ(collect().instances(), 2);
  // A lifetime lock the reader may not open is no proof that B is gone.
  closePVXperf();
  ASSERT_EQ(chmod(shm("DEVIZARA.2").c_str(), 0600), 0);
  r = qelperf(0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slotPort(2), b.port());
}

TEST_F(PerfReader, LocksHeldByOthersAreWaitedForAtMostASecond) {
  QelServer& a = start(1);
  ASSERT_EQ(openPVXperf(nullptr), 0u);
  Collected first = collect();
  ASSERT_EQ(first.instances(), 1);

  // The instance mutex held (a stuck engine): Collect gives up on it after
  // a second and keeps the counters it had.
  int instanceMutex = open(shm("QELZKT0").c_str(), O_RDONLY);
  ASSERT_GE(instanceMutex, 0);
  ASSERT_EQ(flock(instanceMutex, LOCK_EX), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curlSend(a.port(), notFound).status, 403);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto t0 = std::chrono::steady_clock::now();
  Collected held = collect();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(held.result, 0u);
  EXPECT_EQ(held.counter(0, 1), first.counter(0, 1));
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  flock(instanceMutex, LOCK_UN);
  EXPECT_TRUE(waitFor([&] { return collect().counter(0, 1) >= first.counter(0, 1) + 3; }));
  close(instanceMutex);
  closePVXperf();

  // The registry mutex held: Open gives up with nothing prepared.
  int registryMutex = open(shm("QELPVXRG").c_str(), O_RDONLY);
  ASSERT_GE(registryMutex, 0);
  ASSERT_EQ(flock(registryMutex, LOCK_EX), 0);
  EXPECT_EQ(openPVXperf(nullptr), 0u);
  Collected none = collect();
  EXPECT_EQ(none.result, 0u);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(none.objects, 0u);
  close(registryMutex);
}

TEST_F(PerfReader, WithoutEnginesNothingIsShown) {
  // No shared memory at all: Open succeeds with nothing prepared.
  EXPECT_EQ(openPVXperf(nullptr), 0u);
  Collected c = collect();
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_EQ(c.objects, 0u);
  ProgramRun r = qelperf();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "qelperf: no engine publishes its counters\n");

  // A registry whose engines have all stopped: no instance, result 6.
  { start(1); }
  servers_.back()->stop();
  EXPECT_EQ(openPVXperf(nullptr), 6u);
  EXPECT_EQ(collect().bytes, 0u);
  EXPECT_EQ(qelperf().status, 1);
}

}  // namespace
}  // namespace qeltest
