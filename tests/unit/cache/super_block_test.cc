// Super blocks written and read on device files, and sizing a cache from
// them.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/store_messages.h"
#include "server/cache/super_block.h"

namespace {

using cachetest::CollectPrinters;

std::string makeFile(const cachetest::ScratchDir& dir, const char* name, uint32_t blocks, int log2B) {
  std::string path = dir.file(name);
  HTCIODevice* d = nullptr;
  int e = -1;
  HTCIO_DeviceCreate(path.c_str(), &d, &e);
  EXPECT_EQ(e, 0);
  HTCIO_SetSize(d, log2B, blocks, &e);
  EXPECT_EQ(e, 0);
  HTCIO_DeviceClose(&d, &e);
  return path;
}

std::vector<unsigned char> bytes(const std::string& path, size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> out(n);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

TEST(SuperBlock, WrittenThenReadBack) {
  cachetest::ScratchDir dir("sb");
  std::string path = makeFile(dir, "dev", 3000, 13);
  int e = -1;
  HTCFsck_WriteSuperBlock(path.c_str(), 5, 8192, 3000, 2, 1700000000, 8, HTC_SB_CLEAN, HTC_DEVICE_LABEL, &e);
  ASSERT_EQ(e, 0);
  uint16_t id = 0;
  uint32_t blocks = 0, devices = 0, mount = 0, extent = 0, flags = 0;
  HTCFsck_ReadSuperBlock(path.c_str(), 8192, &id, &blocks, &devices, &mount, &extent, &flags, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(blocks, 3000u);
  EXPECT_EQ(devices, 2u);
  EXPECT_EQ(mount, 1700000000u);
  EXPECT_EQ(extent, 8u);
  EXPECT_EQ(flags, HTC_SB_CLEAN);
  std::vector<unsigned char> block = bytes(path, 8192);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[556])), HTC_DEVICE_LABEL);

  // Read with another block size, the block is foreign (error 27); a block
  // size the store refuses is error 11.
  HTCFsck_ReadSuperBlock(path.c_str(), 4096, &id, &blocks, &devices, &mount, &extent, &flags, &e);
  EXPECT_EQ(e, HTC_E_FORMAT);
  HTCFsck_ReadSuperBlock(path.c_str(), 32768, &id, &blocks, &devices, &mount, &extent, &flags, &e);
  EXPECT_EQ(e, HTC_E_BLOCK_SIZE);
}

TEST(SuperBlock, BadLabelsAndDevicesWriteNothing) {
  cachetest::ScratchDir dir("sbbad");
  std::string path = makeFile(dir, "dev", 3000, 13);
  int e = -1;
  std::string label127(127, 'a');
  HTCFsck_WriteSuperBlock(path.c_str(), 1, 8192, 3000, 1, 0, 8, 1, label127.c_str(), &e);
  EXPECT_EQ(e, 0);
  std::vector<unsigned char> before = bytes(path, 8192);
  std::string label128(128, 'b');
  HTCFsck_WriteSuperBlock(path.c_str(), 2, 8192, 3000, 1, 0, 8, 1, label128.c_str(), &e);
  EXPECT_EQ(e, HTC_E_LABEL);
  HTCFsck_WriteSuperBlock(path.c_str(), 2, 8192, 3000, 1, 0, 8, 1, nullptr, &e);
  EXPECT_EQ(e, HTC_E_LABEL);
  HTCFsck_WriteSuperBlock(path.c_str(), 2, 3000, 3000, 1, 0, 8, 1, "x", &e);
  EXPECT_EQ(e, HTC_E_BLOCK_SIZE);
  EXPECT_EQ(bytes(path, 8192), before);

  // A device smaller than one block is not written, and a missing one is
  // reported with the system's error.
  std::string tiny = dir.file("tiny");
  { std::ofstream(tiny) << "small"; }
  HTCFsck_WriteSuperBlock(tiny.c_str(), 0, 8192, 1, 1, 0, 8, 1, "x", &e);
  EXPECT_EQ(e, HTC_E_IO);
  HTCFsck_WriteSuperBlock(dir.file("none").c_str(), 0, 8192, 1, 1, 0, 8, 1, "x", &e);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + ENOENT);
}

TEST(SuperBlock, CacheSizeCountsTheReadableDevices) {
  cachetest::ScratchDir dir("size");
  std::string a = makeFile(dir, "a", 3000, 12);
  std::string b = makeFile(dir, "b", 5000, 12);
  std::string notFormatted = makeFile(dir, "c", 4000, 12);
  int e = -1;
  HTCFsck_WriteSuperBlock(a.c_str(), HTC_DEVICE_UNASSIGNED, 4096, 3000, 0, 0, 0, HTC_SB_FORMATTED, HTC_DEVICE_LABEL,
                          &e);
  ASSERT_EQ(e, 0);
  HTCFsck_WriteSuperBlock(b.c_str(), 1, 4096, 5000, 3, 0, 16, HTC_SB_IN_USE, HTC_DEVICE_LABEL, &e);
  ASSERT_EQ(e, 0);

  CollectPrinters printers;
  const char* three[] = {a.c_str(), notFormatted.c_str(), b.c_str()};
  EXPECT_EQ(HTCFsck_GetCacheSize(three, 3, 4096, &e), 8000u);
  EXPECT_EQ(e, 0);
  std::vector<std::string> lines = CollectPrinters::error();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Cannot read super block on " + notFormatted + ": Device needs to be formatted\n");

  CollectPrinters::clear();
  std::string missing = dir.file("missing");
  const char* none[] = {notFormatted.c_str(), missing.c_str()};
  EXPECT_EQ(HTCFsck_GetCacheSize(none, 2, 4096, &e), 0u);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + ENOENT);  // the last device's error
  EXPECT_EQ(CollectPrinters::error().size(), 2u);

  EXPECT_EQ(HTCFsck_GetCacheSize(nullptr, 0, 4096, &e), 0u);
  EXPECT_EQ(e, 0);

  CollectPrinters::clear();
  EXPECT_EQ(HTCFsck_GetCacheSize(three, 3, 1000, &e), 0u);
  EXPECT_EQ(e, HTC_E_BLOCK_SIZE);
  EXPECT_EQ(CollectPrinters::error(),
            std::vector<std::string>{"Failed to size proxy cache: Block size is too small or not a power of two\n"});
}

TEST(SuperBlock, ReadsAndWritesAreTraced) {
  cachetest::ScratchDir dir("sbtrace");
  std::string path = makeFile(dir, "dev", 3000, 13);
  CollectPrinters printers(HTC_TRACE_FSCK | HTC_TRACE_IO);
  int e = -1;
  HTCFsck_WriteSuperBlock(path.c_str(), 3, 8192, 3000, 1, 0, 8, 1, HTC_DEVICE_LABEL, &e);
  ASSERT_EQ(e, 0);
  EXPECT_TRUE(CollectPrinters::traced("> HTCFsck_WriteSuperBlock: path " + path));
  EXPECT_TRUE(CollectPrinters::traced("< HTCFsck_WriteSuperBlock: error 0\n"));
  EXPECT_TRUE(CollectPrinters::traced("> HTCIO_DeviceOpen: path " + path));
}

}  // namespace
