// Helpers of the cache instance tests: device files in the build tree,
// hand-made device images (super blocks and header records written
// directly), instances with test-sized parameters, and a transfer hook that
// counts and can fail or hold device transfers.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/super_block.h"

namespace storetest {

constexpr uint32_t kB = 8192;       // block size of the tests
constexpr uint32_t kC = 1024;       // its container size
constexpr uint32_t kE = 8;          // its extent size
constexpr uint32_t kD = 1016;       // its data blocks a container
constexpr uint32_t kMemKB = 16384;  // memory of a disk instance
// A device of n containers.
constexpr uint32_t blocksFor(uint32_t containers) { return containers * kC + 1; }

// A sparse regular file of `blocks` blocks.
inline void makeDeviceFile(const std::string& path, uint32_t blocks) {
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceCreate(path.c_str(), &d, &e);
  ASSERT_EQ(e, 0) << path;
  HTCIO_SetSize(d, 13, blocks, &e);
  ASSERT_EQ(e, 0);
  HTCIO_DeviceClose(&d, &e);
}

// Formats a device file with the real storeformat program.
inline void storeformat(const std::string& path, uint32_t blocks) {
  std::string program = cachetest::binaryDir() + "/bin/storeformat";
  cachetest::RunResult r = cachetest::run(program, {"-file", path, "-blocks", std::to_string(blocks)}, "y\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Reads and writes the blocks of a device file that no instance has open.
class DeviceImage {
 public:
  explicit DeviceImage(const std::string& path) : path_(path) { HTCGeometry_Compute(kB, &g_, &error_); }
  void writeSuper(uint16_t id, uint32_t blocks, uint32_t devices, uint32_t mount, uint32_t extent, uint32_t flags) {
    int e = -1;
    HTCFsck_WriteSuperBlock(path_.c_str(), id, kB, blocks, devices, mount, extent, flags, HTC_DEVICE_LABEL, &e);
    ASSERT_EQ(e, 0);
  }
  HTCSuperBlock readSuper() {
    std::vector<unsigned char> b = readBlock(0);
    HTCSuperBlock sb{};
    HTCSuperBlock_Decode(b.data(), &sb);
    return sb;
  }
  void putHeader(uint32_t container, uint32_t slot, const HTCDiskHeader& h) {
    unsigned char bytes[HTC_HEADER_SIZE];
    HTCDiskHeader_Encode(&h, bytes);
    putRaw(container, slot, bytes);
  }
  void putRaw(uint32_t container, uint32_t slot, const unsigned char* bytes) {
    uint32_t index = 0, offset = 0;
    HTCGeometry_HeaderSlot(&g_, slot, &index, &offset);
    uint64_t at = HTCGeometry_DeviceBlock(&g_, container, index) * kB + offset;
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, HTC_HEADER_SIZE, static_cast<off_t>(at)), HTC_HEADER_SIZE);
    close(fd);
  }
  HTCDiskHeader header(uint32_t container, uint32_t slot) {
    uint32_t index = 0, offset = 0;
    HTCGeometry_HeaderSlot(&g_, slot, &index, &offset);
    std::vector<unsigned char> b = readBlock(HTCGeometry_DeviceBlock(&g_, container, index));
    HTCDiskHeader h{};
    HTCDiskHeader_Decode(b.data() + offset, &h);
    return h;
  }
  void corrupt(uint64_t offset, const std::string& bytes) {
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  const HTCGeometry& geometry() const { return g_; }

 private:
  std::vector<unsigned char> readBlock(uint64_t block) {
    std::vector<unsigned char> b(kB);
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), kB, static_cast<off_t>(block * kB)), static_cast<ssize_t>(kB));
    close(fd);
    return b;
  }
  std::string path_;
  HTCGeometry g_{};
  int error_ = 0;
};

// Header records of the kinds the tests build.
inline HTCDiskHeader containerRecord(uint16_t device, uint16_t container, uint8_t state, uint16_t generation) {
  HTCGeometry g;
  int e;
  HTCGeometry_Compute(kB, &g, &e);
  HTCDiskHeader h;
  HTCDiskHeader_MakeContainer(&h, generation, device, container, &g);
  h.flags = state;
  return h;
}

inline void fileIdOf(const std::string& name, unsigned char id[20]) {
  memset(id, 0, 20);
  memcpy(id, name.data(), std::min<size_t>(name.size(), 20));
}

inline HTCDiskHeader fileRecord(const std::string& name, uint16_t generation, uint32_t nameLength, uint32_t size,
                                uint16_t firstBlock, bool extents) {
  HTCDiskHeader h{};
  h.kind = HTC_KIND_FILE;
  h.flags = extents ? HTC_F_EXTENTS : 0;
  h.generation = generation;
  fileIdOf(name, h.u.file.fileId);
  h.u.file.size = size;
  h.u.file.firstBlock = firstBlock;
  h.u.file.nameLength = static_cast<uint16_t>(nameLength);
  h.u.file.firstVariant = kHTCLocationNone;
  return h;
}

inline HTCDiskHeader extentRecord(const std::string& file, uint16_t generation, HTCLocation next, HTCLocation previous,
                                  uint16_t sequence, uint16_t firstBlock, uint16_t count) {
  HTCDiskHeader h{};
  h.kind = HTC_KIND_EXTENT;
  h.generation = generation;
  fileIdOf(file, h.u.extent.fileId);
  h.u.extent.next = next;
  h.u.extent.previous = previous;
  h.u.extent.sequence = sequence;
  h.u.extent.firstBlock = firstBlock;
  h.u.extent.blockCount = count;
  return h;
}

inline HTCDiskHeader variantRecord(const std::string& file, uint16_t generation, HTCLocation previous,
                                   uint16_t firstBlock) {
  HTCDiskHeader h{};
  h.kind = HTC_KIND_VARIANT;
  h.flags = HTC_F_CREATED;
  h.generation = generation;
  fileIdOf(file, h.u.variant.fileId);
  h.u.variant.size = 100;
  h.u.variant.firstBlock = firstBlock;
  h.u.variant.nameLength = 40;
  h.u.variant.next = kHTCLocationNone;
  h.u.variant.previous = previous;
  memcpy(h.u.variant.variantId, "VARIAN", 6);
  return h;
}

// Runs one disabled test of this program in a child process (a fresh
// process: the parent's threads do not survive a plain fork) with the
// environment variables given, its standard output on /dev/null; returns
// the child's pid.
inline pid_t startChildTest(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string filter = "--gtest_filter=" + test;
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  execl("/proc/self/exe", "unit_cache", "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// Kills a child that has written its ready byte on `ready` after waiting
// `delayMs` more; true when it died of the signal.
inline bool killWhenReady(pid_t pid, int ready, int delayMs) {
  char c = 0;
  bool told = read(ready, &c, 1) == 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return told && WIFSIGNALED(status);
}

// A disk instance over the given device files. Its garbage-collection
// policy is 0 unless given, so that no collector changes the devices that
// a test has laid out.
inline HTCFsHandle* diskInstance(const std::vector<std::string>& paths, int* error, uint32_t memKB = kMemKB,
                                 uint32_t policy = 0) {
  std::vector<const char*> p;
  for (const std::string& s : paths) p.push_back(s.c_str());
  HTCFsHandle* fs = nullptr;
  HTCFs_Create(kB, memKB, static_cast<uint32_t>(p.size()), p.data(), policy, 0, 70, 90, nullptr, nullptr, nullptr, 0, 0,
               0, 0, 0, 50, 0, nullptr, nullptr, &fs, error);
  return fs;
}

// A memory instance of `blocks` blocks.
inline HTCFsHandle* memoryInstance(uint32_t blocks, int* error, uint32_t blockSize = kB) {
  HTCFsHandle* fs = nullptr;
  HTCFs_MemCreate(blockSize, blocks * (blockSize / 1024), 1, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0,
                  nullptr, nullptr, &fs, error);
  return fs;
}

inline size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// The transfer hook of the tests: counts reads and writes by offset and
// device, and can fail or hold transfers chosen by a predicate.
struct Transfers {
  struct Call {
    int write;
    int fd;
    off_t offset;
    size_t bytes;  // over all buffers of the transfer
  };
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Call> calls;
  std::function<bool(const Call&)> fail;
  std::function<bool(const Call&)> hold;
  // Chosen transfers come up short: only their first buffer moves (half
  // of it when there is one).
  std::function<bool(const Call&)> cut;
  bool released = false;

  static Transfers& get() {
    static Transfers t;
    return t;
  }
  static ssize_t hook(int write, int fd, const struct iovec* iov, int count, off_t offset) {
    Transfers& t = get();
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += iov[i].iov_len;
    Call c{write, fd, offset, bytes};
    bool failIt = false, cutIt = false;
    {
      std::unique_lock<std::mutex> g(t.mutex);
      t.calls.push_back(c);
      failIt = t.fail && t.fail(c);
      cutIt = t.cut && t.cut(c);
      if (t.hold && t.hold(c)) t.cond.wait(g, [&] { return t.released; });
    }
    if (failIt) {
      errno = EIO;
      return -1;
    }
    if (cutIt) {
      struct iovec first = iov[0];
      if (count == 1) first.iov_len /= 2;
      return HTCIO_SystemTransfer(write, fd, &first, 1, offset);
    }
    return HTCIO_SystemTransfer(write, fd, iov, count, offset);
  }
  size_t count(int write, off_t offset = -1) {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
      return c.write == write && (offset < 0 || c.offset == offset);
    }));
  }
  // The calls cut into one per block: a merged transfer of several blocks
  // counts as the transfers of its blocks.
  std::vector<Call> perBlock(size_t blockSize) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Call> out;
    for (const Call& c : calls) {
      for (size_t at = 0; at < c.bytes; at += blockSize) {
        out.push_back({c.write, c.fd, c.offset + static_cast<off_t>(at), blockSize});
      }
    }
    return out;
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex);
    released = true;
    cond.notify_all();
  }
};

// Installs the counting hook for the life of the object.
class TransferHook {
 public:
  TransferHook() {
    Transfers& t = Transfers::get();
    std::lock_guard<std::mutex> g(t.mutex);
    t.calls.clear();
    t.fail = nullptr;
    t.hold = nullptr;
    t.cut = nullptr;
    t.released = false;
    HTCIO_SetTransferHook(Transfers::hook);
  }
  ~TransferHook() {
    Transfers::get().release();
    HTCIO_SetTransferHook(nullptr);
  }
  Transfers& operator*() { return Transfers::get(); }
  Transfers* operator->() { return &Transfers::get(); }
};

// A printer gate: the information printer stops the thread that prints
// `text` until the test opens the gate; every line is collected as well.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  std::string text;
  bool reached = false;
  bool open = true;

  static Gate& get() {
    static Gate g;
    return g;
  }
  static int info(const char* line) {
    cachetest::infoPrinter(line);
    Gate& g = get();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (!g.open && g.text == line) {
      g.reached = true;
      g.cond.notify_all();
      g.cond.wait(lock, [&] { return g.open; });
    }
    return 1;
  }
  void arm(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    text = line;
    reached = false;
    open = false;
  }
  void awaitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
};

// The fixture of the instance tests: the collecting printers with the
// gate, and an instance destroyed at the end.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cachetest::CollectPrinters::clear();
    HTCFs_SetEventLogCallbacks(Gate::info, cachetest::errorPrinter);
  }
  void TearDown() override {
    Gate::get().release();
    if (fs_) HTCFs_Destroy(&fs_);
    HTCFs_SetEventLogCallbacks(nullptr, nullptr);
    HTCFs_SetShutdownGraceSeconds(HTC_SHUTDOWN_GRACE_SECONDS);
    HTCFs_SetThreadStartCallback(nullptr);
  }
  HTCFsHandle* fs_ = nullptr;
};

}  // namespace storetest
