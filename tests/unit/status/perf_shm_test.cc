// The performance-counter shared memory, read the way another process
// reads it: the registry's slots, their names and numbering, reuse of a
// freed slot and of a dead engine's slot, the counters, the object modes,
// and a publisher without a counter reader installed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/proxy/startup/perf_monitor.h"
#include "server/proxy/startup/perf_shm.h"

namespace {

// Every object of the test lives under a prefix of its own.
class PerfShm : public testing::Test {
 protected:
  void SetUp() override {
    prefix = "qut" + std::to_string(getpid()) + "_";
    setenv("QELPROXY_SHM_PREFIX", prefix.c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& name : objects()) unlink(("/dev/shm/" + name).c_str());
    unsetenv("QELPROXY_SHM_PREFIX");
  }
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
      }
      closedir(d);
    }
    return out;
  }
  bool exists(const std::string& name) const { return access(("/dev/shm/" + prefix + name).c_str(), F_OK) == 0; }
  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    stat(("/dev/shm/" + prefix + name).c_str(), &st);
    return st.st_mode & 0777;
  }
  // A raw copy of an object's bytes, as a reader outside the engine maps it.
  std::vector<unsigned char> bytes(const std::string& name, size_t size) const {
    std::vector<unsigned char> out(size, 0xEE);
    int fd = shm_open(("/" + prefix + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    void* v = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (v == MAP_FAILED) return {};
    memcpy(out.data(), v, size);
    munmap(v, size);
    return out;
  }
  static uint32_t le(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }
  static std::string text(const std::vector<unsigned char>& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(&b[at]));
  }
  HTPerfMapping openRegistry() {
    HTPerfMapping r;
    EXPECT_EQ(HTPerfShm_open(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE, &r, HT_PERF_REGISTRY_MUTEX, HT_PERF_OPEN_ANY), 1);
    return r;
  }
  std::string prefix;
};

TEST_F(PerfShm, EnginesTakeSlotsInOrderWithTheSmallestFreeNumber) {
  HTPerfMapping reg = openRegistry();
  std::vector<unsigned char> before = bytes(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE);
  ASSERT_EQ(before.size(), 17408u);
  EXPECT_EQ(before, std::vector<unsigned char>(17408, 0));
  HTPerfInstance a, b, c;
  ASSERT_EQ(HTPerfShm_register(&reg, 8080, &a), 1);
  ASSERT_EQ(HTPerfShm_register(&reg, 8081, &b), 1);
  std::vector<unsigned char> r = bytes(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE);
  EXPECT_EQ(le(r, 0), 0u);  // slot 0 is never used
  EXPECT_EQ(le(r, 68), 8080u);
  EXPECT_EQ(text(r, 68 + 4), "QELZKT0");
  EXPECT_EQ(text(r, 68 + 36), "QELZKT0M");
  EXPECT_EQ(le(r, 136), 8081u);
  EXPECT_EQ(text(r, 136 + 4), "QELZKT1");
  EXPECT_EQ(text(r, 136 + 36), "QELZKT1M");
  for (const char* name : {HT_PERF_REGISTRY, HT_PERF_REGISTRY_MUTEX, "QELZKT0M", "QELZKT0"}) {
    EXPECT_EQ(modeOf(name), 0660u) << name;
  }
  EXPECT_EQ(HTPerfShm_slotLive(1), 1);

  // The first one stops: its slot and objects go, its lifetime lock
  // included, while the second one keeps its own; the next engine takes
  // the slot and the number again.
  HTPerfShm_unregister(&reg, &a);
  r = bytes(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE);
  EXPECT_EQ(le(r, 68), 0u);
  EXPECT_EQ(r[72], 0);
  EXPECT_EQ(r[104], 0);
  for (const char* gone : {"QELZKT0M", "QELZKT0", "DEVIZARA.1"}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists("DEVIZARA.2"));
  EXPECT_EQ(HTPerfShm_slotLive(1), 0);
  EXPECT_EQ(HTPerfShm_slotLive(2), 1);
  ASSERT_EQ(HTPerfShm_register(&reg, 8082, &c), 1);
  EXPECT_EQ(c.slot, 1);
  EXPECT_STREQ(c.copy.mutexName, "QELZKT0");
  EXPECT_EQ(HTPerfShm_slotLive(1), 1);
  HTPerfShm_unregister(&reg, &b);
  HTPerfShm_unregister(&reg, &c);
  HTPerfShm_close(&reg);
  // Only the registry and its mutex stay for the next engines.
  std::vector<std::string> left = objects();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{prefix + HT_PERF_REGISTRY, prefix + HT_PERF_REGISTRY_MUTEX}));
}

TEST_F(PerfShm, ASlotOfADeadEngineIsReused) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An engine that dies without freeing its slot.
    HTPerfMapping reg;
    HTPerfInstance dead;
    if (!HTPerfShm_open(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE, &reg, HT_PERF_REGISTRY_MUTEX, HT_PERF_OPEN_ANY))
      _exit(2);
    _exit(HTPerfShm_register(&reg, 9000, &dead) == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<unsigned char> r = bytes(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE);
  EXPECT_EQ(le(r, 68), 9000u);  // still there
  EXPECT_TRUE(exists("QELZKT0M"));
  EXPECT_EQ(HTPerfShm_slotLive(1), 0);

  HTPerfMapping reg = openRegistry();
  HTPerfInstance next;
  ASSERT_EQ(HTPerfShm_register(&reg, 9001, &next), 1);
  EXPECT_EQ(next.slot, 1);
  EXPECT_STREQ(next.copy.mutexName, "QELZKT0");
  r = bytes(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE);
  EXPECT_EQ(le(r, 68), 9001u);
  EXPECT_EQ(le(r, 136), 0u);

  // The counters, little-endian in the statistics block's order.
  uint32_t counters[HT_PERF_COUNTERS];
  for (int i = 0; i < HT_PERF_COUNTERS; ++i) counters[i] = 0x01020300u + static_cast<uint32_t>(i);
  HTPerfShm_publish(&next, counters);
  std::vector<unsigned char> block = bytes("QELZKT0M", HT_PERF_BLOCK_SIZE);
  ASSERT_EQ(block.size(), 92u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[3], 0x01);
  EXPECT_EQ(le(block, 88), 0x01020316u);
  HTPerfShm_unregister(&reg, &next);
  EXPECT_FALSE(exists("DEVIZARA.1"));
  HTPerfShm_close(&reg);
}

TEST_F(PerfShm, OpenRefusesBadNamesSizesAndModes) {
  HTPerfMapping m;
  const std::string longName(32, 'N');
  EXPECT_EQ(HTPerfShm_open(longName.c_str(), 8, &m, nullptr, HT_PERF_OPEN_ANY), 0);
  EXPECT_EQ(HTPerfShm_open("", 8, &m, nullptr, HT_PERF_OPEN_ANY), 0);
  EXPECT_EQ(HTPerfShm_open("SIZE0", 0, &m, nullptr, HT_PERF_OPEN_ANY), 0);
  EXPECT_EQ(HTPerfShm_open("M", 8, &m, longName.c_str(), HT_PERF_OPEN_ANY), 0);
  EXPECT_EQ(HTPerfShm_open("MISSING", 8, &m, nullptr, HT_PERF_OPEN_EXISTING), 0);
  EXPECT_FALSE(exists("MISSING"));
  ASSERT_EQ(HTPerfShm_open("TWICE", 8, &m, nullptr, HT_PERF_OPEN_NEW), 1);
  HTPerfMapping again;
  EXPECT_EQ(HTPerfShm_open("TWICE", 8, &again, nullptr, HT_PERF_OPEN_NEW), 0);
  EXPECT_EQ(HTPerfShm_open("TWICE", 8, &again, nullptr, HT_PERF_OPEN_EXISTING), 1);
  HTPerfShm_close(&again);
  HTPerfShm_close(&m);
}

TEST_F(PerfShm, WithoutTheCounterReaderNothingIsCreated) {
  HTPerfMon_setLibraryPath("/nonexistent/libperfcounters.so");
  EXPECT_EQ(HTPerfMon_publish(8080, nullptr), 0);
  HTPerfMon_setLibraryPath(nullptr);
  EXPECT_TRUE(objects().empty());
}

}  // namespace
