// Synchronous and overlapped device I/O on files in the build tree, with
// injected short and failing transfers and refused submissions, and the
// device lock between processes.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/device_io.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/store_messages.h"

namespace {

constexpr int kLog2 = 12;  // 4096-byte blocks
constexpr size_t kBlock = 1u << kLog2;

// A page-aligned buffer of n blocks.
struct Buffer {
  explicit Buffer(size_t blocks) : size(blocks * kBlock), data(static_cast<unsigned char*>(HTCIO_BufAlloc(size))) {}
  ~Buffer() { HTCIO_BufFree(data, size); }
  size_t size;
  unsigned char* data;
};

class DeviceIo : public ::testing::Test {
 protected:
  DeviceIo() : dir_("io") {}
  ~DeviceIo() override {
    HTCIO_SetTransferHook(nullptr);
    HTCAio_SetSubmitHook(nullptr);
  }
  // A device file of n blocks, block i filled with byte (i + 1).
  std::string makeDevice(const char* name, uint32_t blocks) {
    std::string path = dir_.file(name);
    HTCIODevice* d = nullptr;
    int e = -1;
    HTCIO_DeviceCreate(path.c_str(), &d, &e);
    EXPECT_EQ(e, 0);
    HTCIO_SetSize(d, kLog2, blocks, &e);
    EXPECT_EQ(e, 0);
    Buffer b(blocks);
    for (uint32_t i = 0; i < blocks; ++i) memset(b.data + i * kBlock, static_cast<int>(i + 1), kBlock);
    HTCIO_DeviceWrite(d, 0, blocks, kLog2, b.data, &e);
    EXPECT_EQ(e, 0);
    HTCIO_DeviceClose(&d, &e);
    return path;
  }
  cachetest::ScratchDir dir_;
};

bool filled(const unsigned char* p, size_t n, unsigned char value) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

TEST_F(DeviceIo, FilesAreCreatedPrivateAndSizedInBlocks) {
  mode_t old = umask(0);
  std::string path = makeDevice("dev", 10);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(path.c_str(), &d, &e);
  ASSERT_EQ(e, 0);
  EXPECT_TRUE(HTCIO_IsFile(d));
  struct statfs fs;
  if (statfs(path.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC) {
    EXPECT_TRUE(d->direct) << "ext4 allows O_DIRECT";
  }
  uint32_t blocks = 0;
  HTCIO_GetSize(d, kLog2, &blocks, &e);
  EXPECT_EQ(blocks, 10u);

  // Cutting to 4 blocks and growing back to 10: blocks 4 to 9 read as zeros,
  // the first four keep their data.
  HTCIO_SetSize(d, kLog2, 4, &e);
  ASSERT_EQ(e, 0);
  HTCIO_GetSize(d, kLog2, &blocks, &e);
  EXPECT_EQ(blocks, 4u);
  HTCIO_SetSize(d, kLog2, 10, &e);
  ASSERT_EQ(e, 0);
  Buffer b(10);
  HTCIO_DeviceRead(d, 0, 10, kLog2, b.data, &e);
  ASSERT_EQ(e, 0);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_TRUE(filled(b.data + i * kBlock, kBlock, static_cast<unsigned char>(i + 1))) << i;
  EXPECT_TRUE(filled(b.data + 4 * kBlock, 6 * kBlock, 0));

  // A read past the end is short: a failed transfer, not a success.
  HTCIO_DeviceRead(d, 9, 2, kLog2, b.data, &e);
  EXPECT_EQ(e, HTC_E_IO);
  HTCIO_DeviceClose(&d, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(d, nullptr);
}

TEST_F(DeviceIo, OpensOnlyFilesAndBlockDevices) {
  HTCIODevice* d = nullptr;
  int e = 0;
  HTCIO_DeviceOpen(dir_.file("missing").c_str(), &d, &e);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + ENOENT);
  HTCIO_DeviceOpen("/dev/null", &d, &e);
  EXPECT_EQ(e, HTC_E_NOT_FILE_OR_DISK);
  HTCIO_DeviceCreate("/dev/null", &d, &e);
  EXPECT_EQ(e, HTC_E_NOT_FILE);
  EXPECT_EQ(d, nullptr);
}

TEST_F(DeviceIo, ProbingFindsTheLastReadableBlock) {
  std::string path = makeDevice("dev", 1000);
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(path.c_str(), &d, &e);
  ASSERT_EQ(e, 0);
  uint32_t blocks = 0;
  HTCIO_ProbeSize(d, kLog2, &blocks, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(blocks, 1000u);
  HTCIO_DeviceClose(&d, &e);
}

TEST_F(DeviceIo, VectorTransfersCheckTheirBuffersFirst) {
  std::string path = makeDevice("dev", 8);
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(path.c_str(), &d, &e);
  ASSERT_EQ(e, 0);
  Buffer b(17);
  std::vector<struct iovec> v(17);
  for (int i = 0; i < 17; ++i) v[i] = {b.data + i * kBlock, kBlock};
  // 17 entries, a length one byte short, no entry: refused before any I/O.
  HTCIO_DeviceReadVec(d, 0, 17, kLog2, v.data(), 17, &e);
  EXPECT_EQ(e, HTC_E_IO);
  std::vector<struct iovec> shortVec = {{b.data, kBlock}, {b.data + kBlock, kBlock - 1}};
  HTCIO_DeviceWriteVec(d, 0, 2, kLog2, shortVec.data(), 2, &e);
  EXPECT_EQ(e, HTC_E_IO);
  HTCIO_DeviceReadVec(d, 0, 0, kLog2, v.data(), 0, &e);
  EXPECT_EQ(e, HTC_E_IO);
  Buffer check(1);
  HTCIO_DeviceRead(d, 0, 1, kLog2, check.data, &e);
  EXPECT_TRUE(filled(check.data, kBlock, 1));  // nothing was written

  // Three buffers in one transfer, written at block 2 and read back.
  memset(b.data, 0x11, 3 * kBlock);
  memset(b.data + 2 * kBlock, 0x33, kBlock);
  std::vector<struct iovec> three = {{b.data, kBlock}, {b.data + kBlock, kBlock}, {b.data + 2 * kBlock, kBlock}};
  HTCIO_DeviceWriteVec(d, 2, 3, kLog2, three.data(), 3, &e);
  ASSERT_EQ(e, 0);
  Buffer back(3);
  HTCIO_DeviceRead(d, 2, 3, kLog2, back.data, &e);
  ASSERT_EQ(e, 0);
  EXPECT_TRUE(filled(back.data, 2 * kBlock, 0x11));
  EXPECT_TRUE(filled(back.data + 2 * kBlock, kBlock, 0x33));
  HTCIO_DeviceClose(&d, &e);
}

// Transfers that the system cuts short or fails.
std::atomic<int> g_mode{0};
ssize_t faulty(int write, int fd, const struct iovec* iov, int count, off_t offset) {
  switch (g_mode.load()) {
    case 1: {  // half the bytes
      struct iovec half = iov[0];
      half.iov_len /= 2;
      return HTCIO_SystemTransfer(write, fd, &half, 1, offset);
    }
    case 2: errno = EIO; return -1;
    case 3:  // interrupted once, then done
      if (g_mode.exchange(0) == 3) {
        errno = EINTR;
        return -1;
      }
      break;
  }
  return HTCIO_SystemTransfer(write, fd, iov, count, offset);
}

TEST_F(DeviceIo, ShortAndFailingTransfersAreErrors) {
  std::string path = makeDevice("dev", 4);
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(path.c_str(), &d, &e);
  ASSERT_EQ(e, 0);
  HTCAioDevice* a = nullptr;
  HTCAio_DeviceOpen(path.c_str(), kBlock, 4, &a, &e);
  ASSERT_EQ(e, 0);
  HTCIO_SetTransferHook(faulty);
  Buffer b(2);
  struct Row {
    int mode;
    int write;
    int error;
  };
  const Row rows[] = {
      {1, 0, HTC_E_IO}, {1, 1, HTC_E_IO}, {2, 0, HTC_SYSTEM_ERROR + EIO}, {2, 1, HTC_SYSTEM_ERROR + EIO},
      {3, 0, 0},        {3, 1, 0}};
  for (const Row& r : rows) {
    g_mode = r.mode;
    if (r.write) {
      HTCIO_DeviceWrite(d, 0, 2, kLog2, b.data, &e);
    } else {
      HTCIO_DeviceRead(d, 0, 2, kLog2, b.data, &e);
    }
    EXPECT_EQ(e, r.error) << "sync mode " << r.mode << " write " << r.write;
    g_mode = r.mode;
    HTCAioRequest* req = nullptr;
    if (r.write) {
      HTCAio_StartWrite(a, 0, 2, kBlock, b.data, 0, &req, &e);
    } else {
      HTCAio_StartRead(a, 0, 2, kBlock, b.data, 0, &req, &e);
    }
    ASSERT_EQ(e, 0);
    ASSERT_NE(req, nullptr);
    HTCAio_Wait(a, &req, &e);
    EXPECT_EQ(e, r.error) << "overlapped mode " << r.mode << " write " << r.write;
    EXPECT_EQ(req, nullptr);
  }
  HTCIO_SetTransferHook(nullptr);
  HTCAio_DeviceClose(&a, &e);
  HTCIO_DeviceClose(&d, &e);
}

TEST_F(DeviceIo, OverlappedTransfersFromManyThreads) {
  const uint32_t kBlocks = 64;
  std::string path = makeDevice("dev", kBlocks);
  HTCAioDevice* a = nullptr;
  int e = -1;
  HTCAio_DeviceOpen(path.c_str(), kBlock, kBlocks, &a, &e);
  ASSERT_EQ(e, 0);
  HTCAioRequest* req = nullptr;
  Buffer one(1);
  HTCAio_StartRead(a, 0, 1, 8192, one.data, 0, &req, &e);
  EXPECT_EQ(e, HTC_E_BLOCK_SIZE);
  EXPECT_EQ(req, nullptr);

  // Eight threads write and read back their own blocks, several transfers
  // in flight at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Buffer b(8);
      for (int round = 0; round < 20; ++round) {
        HTCAioRequest* reqs[8];
        int err = 0;
        for (int i = 0; i < 8; ++i) {
          memset(b.data + i * kBlock, (t * 31 + round * 7 + i) & 0xFF, kBlock);
          HTCAio_StartWrite(a, t * 8 + i, 1, kBlock, b.data + i * kBlock, 0, &reqs[i], &err);
          if (err) ++failures;
        }
        for (int i = 0; i < 8; ++i) {
          HTCAio_Wait(a, &reqs[i], &err);
          if (err) ++failures;
        }
        memset(b.data, 0, 8 * kBlock);
        HTCAio_StartRead(a, t * 8, 8, kBlock, b.data, 0, &reqs[0], &err);
        HTCAio_Wait(a, &reqs[0], &err);
        if (err) ++failures;
        for (int i = 0; i < 8; ++i) {
          if (!filled(b.data + i * kBlock, kBlock, static_cast<unsigned char>((t * 31 + round * 7 + i) & 0xFF))) {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  HTCAio_DeviceClose(&a, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(a, nullptr);
}

// Submissions the I/O threads refuse: each call takes the next answer of a
// script (0 accepts), and accepts once the script is used up.
std::mutex g_scriptMutex;
std::vector<int> g_script;
int scripted(const HTCAioRequest*) {
  std::lock_guard<std::mutex> g(g_scriptMutex);
  if (g_script.empty()) return 0;
  int answer = g_script.front();
  g_script.erase(g_script.begin());
  return answer;
}
void setScript(std::vector<int> answers) {
  std::lock_guard<std::mutex> g(g_scriptMutex);
  g_script = std::move(answers);
}
size_t scriptLeft() {
  std::lock_guard<std::mutex> g(g_scriptMutex);
  return g_script.size();
}

TEST_F(DeviceIo, RefusedSubmissionsAreRetriedOrFail) {
  std::string path = makeDevice("dev", 4);
  HTCAioDevice* a = nullptr;
  int e = -1;
  HTCAio_DeviceOpen(path.c_str(), kBlock, 4, &a, &e);
  ASSERT_EQ(e, 0);
  HTCAio_SetSubmitHook(scripted);
  Buffer b(1);
  for (int refusal : {EAGAIN, ENOMEM}) {
    // Refused at the start and at two retries: the start still succeeds,
    // and the waiter gets the data once a retry is taken.
    setScript({refusal, refusal, refusal});
    memset(b.data, 0, kBlock);
    HTCAioRequest* req = nullptr;
    HTCAio_StartRead(a, 2, 1, kBlock, b.data, 0, &req, &e);
    EXPECT_EQ(e, 0);
    ASSERT_NE(req, nullptr);
    HTCAio_Wait(a, &req, &e);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(scriptLeft(), 0u);
    EXPECT_TRUE(filled(b.data, kBlock, 3));
  }
  // Refused for another reason: the start fails and gives no request.
  setScript({EBADF});
  HTCAioRequest* req = nullptr;
  HTCAio_StartWrite(a, 0, 1, kBlock, b.data, 0, &req, &e);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + EBADF);
  EXPECT_EQ(req, nullptr);
  // Queued at the start, then refused for good at the retry: the waiter
  // gets the error.
  setScript({EAGAIN, EIO});
  HTCAio_StartWrite(a, 0, 1, kBlock, b.data, 0, &req, &e);
  ASSERT_EQ(e, 0);
  HTCAio_Wait(a, &req, &e);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + EIO);
  HTCAio_SetSubmitHook(nullptr);
  HTCAio_DeviceClose(&a, &e);
}

// Opens a device in a child process and reports the error as its exit code.
int openInChild(const std::string& path, bool create) {
  pid_t pid = fork();
  if (pid == 0) {
    HTCIODevice* d = nullptr;
    int e = -1;
    if (create) {
      HTCIO_DeviceCreate(path.c_str(), &d, &e);
    } else {
      HTCIO_DeviceOpen(path.c_str(), &d, &e);
    }
    _exit(e == 0 ? 0 : e < 256 ? e : 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DeviceIo, ADeviceBelongsToOneProcess) {
  std::string path = makeDevice("dev", 4);
  EXPECT_EQ(openInChild(path, false), 0);

  // The store's own opens share the lock: a synchronous and an overlapped
  // handle, and a second synchronous one.
  HTCIODevice* d1 = nullptr;
  HTCIODevice* d2 = nullptr;
  HTCAioDevice* a = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(path.c_str(), &d1, &e);
  ASSERT_EQ(e, 0);
  HTCAio_DeviceOpen(path.c_str(), kBlock, 4, &a, &e);
  ASSERT_EQ(e, 0);
  HTCIO_DeviceOpen(path.c_str(), &d2, &e);
  ASSERT_EQ(e, 0);
  // Another process is refused as long as any of them is open.
  EXPECT_EQ(openInChild(path, false), HTC_E_DEVICE_IN_USE);
  EXPECT_EQ(openInChild(path, true), HTC_E_DEVICE_IN_USE);
  HTCIO_DeviceClose(&d1, &e);
  HTCAio_DeviceClose(&a, &e);
  EXPECT_EQ(openInChild(path, false), HTC_E_DEVICE_IN_USE);
  HTCIO_DeviceClose(&d2, &e);
  EXPECT_EQ(openInChild(path, false), 0);
}

// The same on a loop block device, where the lock is an exclusive open.
TEST_F(DeviceIo, BlockDevicesAreSizedAndLocked) {
  std::string backing = makeDevice("backing", 5000);
  std::string cmd = "losetup -f --show '" + backing + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char name[64] = "";
  if (p) {
    if (!fgets(name, sizeof name, p)) name[0] = '\0';
    pclose(p);
  }
  name[strcspn(name, "\n")] = '\0';
  if (name[0] == '\0') GTEST_SKIP() << "no loop device available (losetup)";
  std::string loop = name;
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(loop.c_str(), &d, &e);
  EXPECT_EQ(e, 0);
  if (d) {
    EXPECT_FALSE(HTCIO_IsFile(d));
    uint32_t blocks = 0;
    HTCIO_GetSize(d, kLog2, &blocks, &e);
    EXPECT_EQ(blocks, 5000u);
    HTCIO_ProbeSize(d, kLog2, &blocks, &e);
    EXPECT_EQ(blocks, 5000u);
    HTCIO_SetSize(d, kLog2, 10, &e);
    EXPECT_EQ(e, HTC_E_NOT_FILE);
    Buffer b(1);
    HTCIO_DeviceRead(d, 4, 1, kLog2, b.data, &e);
    EXPECT_EQ(e, 0);
    EXPECT_TRUE(filled(b.data, kBlock, 5));
    EXPECT_EQ(openInChild(loop, false), HTC_E_DEVICE_IN_USE);
    HTCIO_DeviceClose(&d, &e);
    EXPECT_EQ(openInChild(loop, false), 0);
  }
  std::string detach = "losetup -d '" + loop + "'";
  EXPECT_EQ(system(detach.c_str()), 0);
}

}  // namespace
