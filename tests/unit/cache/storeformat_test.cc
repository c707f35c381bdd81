// The real storeformat program of the build, its prompts fed through a
// pipe, and the devices it leaves read back by the super-block reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/store_messages.h"
#include "server/cache/super_block.h"

namespace {

using cachetest::run;
using cachetest::RunResult;

const char kUsage[] =
    "Usage: storeformat <devpath> [-blocksize <block size>] [-blocks <number blocks>] [-help]\n"
    "       storeformat -file <filepath> [-blocksize <block size>] -blocks <number blocks> [-help]\n";

class StoreFormat : public ::testing::Test {
 protected:
  StoreFormat() : dir_("storeformat") {}
  void SetUp() override {
    program_ = cachetest::binaryDir() + "/bin/storeformat";
    ASSERT_EQ(access(program_.c_str(), X_OK), 0) << program_ << " is not built";
  }
  RunResult format(const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env = {}) {
    return run(program_, args, input, env);
  }
  static std::string prompt(const std::string& path) { return "Are you sure you want to format " + path + "? (y/n): "; }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  cachetest::ScratchDir dir_;
  std::string program_;
};

TEST_F(StoreFormat, FormatsADeviceFileTheStoreCanRead) {
  std::string dev = dir_.file("dev0");
  RunResult r = format({"-file", dev, "-blocks", "3000"}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, prompt(dev) + "Formatting device " + dev + ", block size 8192, 3000 blocks ... Done\n");
  EXPECT_EQ(r.err, "");

  struct stat st;
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000 * 8192);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  uint16_t id = 0;
  uint32_t blocks = 0, devices = 9, mount = 9, extent = 9, flags = 0;
  int e = -1;
  HTCFsck_ReadSuperBlock(dev.c_str(), 8192, &id, &blocks, &devices, &mount, &extent, &flags, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(id, HTC_DEVICE_UNASSIGNED);
  EXPECT_EQ(blocks, 3000u);
  EXPECT_EQ(devices, 0u);
  EXPECT_EQ(mount, 0u);
  EXPECT_EQ(extent, 0u);
  EXPECT_EQ(flags, HTC_SB_FORMATTED);

  // The cache is sized from it.
  const char* paths[] = {dev.c_str()};
  EXPECT_EQ(HTCFsck_GetCacheSize(paths, 1, 8192, &e), 3000u);
  EXPECT_EQ(e, 0);

  // Formatting an existing device in place keeps its size unless told.
  r = format({dev, "-blocksize", "16384"}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("block size 16384, 1500 blocks ... Done\n"), std::string::npos) << r.out;
  HTCFsck_ReadSuperBlock(dev.c_str(), 16384, &id, &blocks, &devices, &mount, &extent, &flags, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(blocks, 1500u);
  // A count larger than the device gives the device's size.
  r = format({dev, "-blocks", "999999"}, "y\n");
  EXPECT_NE(r.out.find("block size 8192, 3000 blocks ... Done\n"), std::string::npos) << r.out;
}

TEST_F(StoreFormat, RefusesBadCommandLines) {
  std::string dev = dir_.file("dev1");
  struct Row {
    std::vector<std::string> args;
    std::string out;  // what it prints on standard output ("" for usage)
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{"-file"}, ""},
      {{"-file", dev}, ""},
      {{"-file", dev, "-blocksize", "4096"}, ""},  // file mode needs -blocks
      {{"-file", dev, "-blocks", "5000", "-blocks", "5000"}, ""},
      {{dev, "-blocksize", "8192", "-blocksize", "8192"}, ""},
      {{dev, "-help"}, ""},
      {{dev, "-blocks"}, ""},
      {{dev, "-blocks", "12x"}, ""},
      {{dev, "-blocks", "99999999999999999999"}, ""},
      {{"-blocks", "5000"}, ""},  // the path may not look like an option
      {{"-file", dev, "-blocksize", "3000", "-blocks", "5000"},
       "Failed to format " + dev + ": Block size is too small or not a power of two\n"},
      {{"-file", dev, "-blocksize", "32768", "-blocks", "5000"},
       "Failed to format " + dev + ": Block size is too small or not a power of two\n"},
      {{"-file", dev, "-blocksize", "4096", "-blocks", "4096"},
       "Failed to format " + dev + ": Need at least 4097 blocks\n"},
  };
  for (const Row& row : rows) {
    RunResult r = format(row.args, "y\n");
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 1) << shown;
    EXPECT_EQ(r.out, row.out) << shown;
    EXPECT_EQ(r.err, row.out.empty() ? kUsage : "") << shown;
  }
  EXPECT_FALSE(exists(dev));
}

TEST_F(StoreFormat, AsksUntilItGetsAnAnswer) {
  std::string dev = dir_.file("dev2");
  // "n" ends without formatting.
  RunResult r = format({"-file", dev, "-blocks", "5000"}, "n\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, prompt(dev));
  EXPECT_FALSE(exists(dev));

  // The end of the input ends the program too, without formatting.
  r = format({"-file", dev, "-blocks", "5000"}, "maybe\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, prompt(dev) + prompt(dev) + "\n");
  EXPECT_FALSE(exists(dev));

  // Anything but exactly "y" or "n" asks again, a line too long for the
  // answer buffer included.
  std::string input = "Y\nyes\n" + std::string(700, 'y') + "\ny\n";
  r = format({"-file", dev, "-blocksize", "16384", "-blocks", "0x1000"}, input);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::string asked;
  for (int i = 0; i < 4; ++i) asked += prompt(dev);
  EXPECT_EQ(r.out, asked + "Formatting device " + dev + ", block size 16384, 4096 blocks ... Done\n");
}

TEST_F(StoreFormat, RefusesADeviceInUse) {
  std::string dev = dir_.file("dev3");
  ASSERT_EQ(format({"-file", dev, "-blocks", "3000"}, "y\n").exitCode, 0);
  HTCIODevice* held = nullptr;
  int e = -1;
  HTCIO_DeviceOpen(dev.c_str(), &held, &e);
  ASSERT_EQ(e, 0);
  RunResult r = format({dev}, "y\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, prompt(dev) + "Failed to format " + dev + ": Device in use: close applications and retry\n");
  r = format({"-file", dev, "-blocks", "3000"}, "y\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("FAILED: Device in use: close applications and retry\n"), std::string::npos);
  HTCIO_DeviceClose(&held, &e);
  EXPECT_EQ(format({dev}, "y\n").exitCode, 0);
}

TEST_F(StoreFormat, WorksWithoutItsCatalog) {
  std::string dev = dir_.file("dev4");
  RunResult r = format({"-file", dev, "-blocks", "3000"}, "y\n", {"QELPROXY_NLS=" + dir_.file("no-nls")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "\nMessage catalog error: the message catalog could not be loaded or is invalid.\n\n");
  EXPECT_NE(r.out.find("... Done\n"), std::string::npos);
}

}  // namespace
