// The store's messages and error texts, the printers and trace hooks the
// host registers, and the id printers.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "cache_test_util.h"
#include "corvlib/catalog.h"
#include "corvlib/trace.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

using cachetest::CollectPrinters;

TEST(StoreTexts, ErrorCodesHaveTheirTexts) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {1, "File is in use"},
      {11, "Block size is too small or not a power of two"},
      {18, "Invalid device labal string"},
      {24, "Out of memory"},
      {26, "Cache is full"},
      {27, "Device needs to be formatted"},
      {28, "Cache I/O error"},
      {30, "Cache device is not a regular file"},
      {33, "Device in use: close applications and retry"},
      {0, "Unknown error 0"},
      {25, "Unknown error 25"},
      {31, "Unknown error 31"},
      {32, "Unknown error 32"},
      {34, "Unknown error 34"},
      {-7, "Unknown error -7"},
      {100000, "Unknown error 100000"},
      {100000 + 2, "No such file or directory"},
      {100000 + 4000, "Error number 4000"},  // no system text for it
      {200000 + 11, "Error number -11"},
  };
  for (const Row& r : rows) {
    char buffer[HTC_ERROR_TEXT];
    EXPECT_STREQ(HTCNls_ErrorText(r.code, buffer), r.text) << r.code;
  }
}

TEST(StoreTexts, EveryMessageHasItsBuiltInText) {
  for (int n = 1; n <= HTC_MESSAGE_COUNT; ++n) {
    auto number = static_cast<HTCMsgNumber>(n);
    const char* builtin = HTCNls_BuiltinMessage(number);
    ASSERT_NE(builtin, nullptr) << n;
    // The shipped catalog is made from the same table.
    EXPECT_STREQ(HTCNls_GetMessage(number), builtin) << n;
  }
  EXPECT_STREQ(HTCNls_GetMessage(static_cast<HTCMsgNumber>(0)), "");
  EXPECT_STREQ(HTCNls_GetMessage(static_cast<HTCMsgNumber>(HTC_MESSAGE_COUNT + 1)), "");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_RESTART_SCHEDULED), "Sheduling cache restart\n");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_SUPER_BLOCK_UNREADABLE), "Cannot read super block on %s: %s\n");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_FORMAT_CONFIRM), "Are you sure you want to format %s? (%s/%s): ");
  // Pointers are printed as pointers.
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_CFG_GC_EVAL_CALLOUT), "  garbage collection evaluation callout is %p\n");
}

TEST(StoreTexts, ConversionsAreComparedArgumentByArgument) {
  struct Row {
    const char* text;
    const char* reference;
    bool same;
  };
  const Row rows[] = {
      {"%s and %s", "%s: %s", true},
      {"%2$s <- %1$s", "%s: %s", true},
      {"%1$s %1$s %2$d", "%s %d", true},
      {"100%% of %d", "%d", true},
      {"%5.2f %-10s %lu", "%f %s %lu", true},
      {"%d", "%s", false},     // an int where a text is passed
      {"%s %s", "%s", false},  // one argument too many
      {"%s", "%s %d", false},  // one too few
      {"%ld", "%d", false},    // another width
      {"%n", "%d", false},
      {"%2$s", "%1$s", false},
      {"%s %y", "%s", false},
      {"no conversion", "", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(HTCNls_SameConversions(r.text, r.reference) != 0, r.same) << r.text << " / " << r.reference;
  }
}

// A catalog 5 of our own: a translation with reordered conversions is used,
// one that would read other arguments is not.
TEST(StoreTexts, CatalogTextsAreUsedOnlyWithTheirConversions) {
  cachetest::ScratchDir dir("catalog");
  std::string locale = dir.path() + "/en_US";
  ASSERT_EQ(mkdir(locale.c_str(), 0700), 0);
  {
    std::ofstream msg(dir.file("cat5.msg"));
    msg << "$quote \"\n$set 1\n"
        << "36 \"j\"\n"
        << "117 \"%2$s: super block of %1$s unreadable\\n\"\n"
        << "119 \"%d %d\\n\"\n"
        << "27 \"E/A-Fehler\"\n";  // the text of error 28
  }
  std::string cmd = "gencat '" + locale + "/qelproxy5.cat' '" + dir.file("cat5.msg") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0) << "gencat (package libc-bin) is needed";
  HTCNls_InitOnce();
  HTCatalog_setDirectory(dir.path().c_str());
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_FORMAT_YES), "j");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_SUPER_BLOCK_UNREADABLE), "%2$s: super block of %1$s unreadable\n");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_SUPER_BLOCK_READ_FAILED), "Read Superblock on device %s failed: %s\n");
  char buffer[HTC_ERROR_TEXT];
  EXPECT_STREQ(HTCNls_ErrorText(28, buffer), "E/A-Fehler");
  {
    CollectPrinters printers;
    HTCFs_LogError(HTC_MSG_SUPER_BLOCK_UNREADABLE, "/dev/x", "gone");
    HTCFs_LogError(HTC_MSG_SUPER_BLOCK_READ_FAILED, "/dev/x", "gone");
    std::vector<std::string> lines = CollectPrinters::error();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "gone: super block of /dev/x unreadable\n");
    EXPECT_EQ(lines[1], "Read Superblock on device /dev/x failed: gone\n");
  }
  HTCatalog_setDirectory("");
  EXPECT_STREQ(HTCNls_GetMessage(HTC_MSG_FORMAT_YES), "y");
}

TEST(StoreTexts, MessagesReachTheRegisteredPrinters) {
  // Without printers nothing is printed and nothing fails.
  EXPECT_EQ(HTCFs_LogInfo(HTC_MSG_READY), 0);
  EXPECT_EQ(HTCFs_LogError(HTC_MSG_INIT_FAILED, "x"), 0);

  CollectPrinters printers;
  char text[HTC_ERROR_TEXT];
  EXPECT_EQ(HTCFs_LogInfo(HTC_MSG_DISK_CACHE_USAGE, 4096, 2), 1);  // the printer's result
  EXPECT_EQ(HTCFs_LogError(HTC_MSG_DEVICE_INIT_FAILED, "/cache/dev0", HTCNls_ErrorText(27, text)), 2);
  EXPECT_EQ(HTCFs_LogInfo(HTC_MSG_OWN_FORMAT, "%s=%d\n", "own format", 7), 1);
  std::string longPath(2000, 'p');
  HTCFs_LogInfo(HTC_MSG_CFG_DEVICE, longPath.c_str());
  std::vector<std::string> info = CollectPrinters::info();
  std::vector<std::string> error = CollectPrinters::error();
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "Disk cache is using 4096 blocks on 2 devices\n");
  EXPECT_EQ(info[1], "own format=7\n");
  EXPECT_EQ(info[2].size(), HTC_MESSAGE_LINE - 1u);  // cut to the line
  EXPECT_EQ(info[2].rfind("  Cache device is ppp", 0), 0u);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0], "Failed to initialize /cache/dev0: Device needs to be formatted\n");
}

TEST(StoreTraces, LinesAreTracedOnlyForModulesInTheMask) {
  HTC_TRACE(HTC_TRACE_IO, "no printer yet\n");
  CollectPrinters printers(HTC_TRACE_IO);
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_Test: %s %d\n", "arg", 5);
  HTC_TRACE(HTC_TRACE_HIO, "not in the mask\n");
  EXPECT_EQ(CollectPrinters::trace(), std::vector<std::string>{"> HTCIO_Test: arg 5\n"});

  HTCFs_SetTraceMask(0x10);
  EXPECT_EQ(HTCFs_SetTraceBits(0x400), 0x400u);
  EXPECT_EQ(HTCFs_GetTraceMask(), 0x410u);
  EXPECT_EQ(HTCFs_ClearTraceBits(0x400), ~0x400u);
  EXPECT_EQ(HTCFs_GetTraceMask(), 0x10u);

  std::string huge(3000, 'z');
  HTCFs_SetTraceMask(HTC_TRACE_IO);
  HTC_TRACE(HTC_TRACE_IO, "%s\n", huge.c_str());
  EXPECT_EQ(CollectPrinters::trace().back().size(), HTC_TRACE_LINE - 1u);
}

TEST(StoreTraces, TheMaskFollowsTheStoreComponentOfTheTraceControl) {
  HTTrace_setAll(0);
  HTCFs_SetTraceMask(0x10);
  // Handing the hooks over applies the component's state: off.
  HTSSL_setCallbackB(HTCFs_SetTraceBits);
  HTSSL_setCallbackA(HTCFs_ClearTraceBits);
  EXPECT_EQ(HTCFs_GetTraceMask(), 0u);
  struct Step {
    void (*change)();
    bool on;
  };
  const Step steps[] = {
      {[] { HTTrace_setModule("cache", 1); }, true},
      {[] { HTTrace_setComponent(HT_TRACE_CACHE, 0); }, true},  // the other cache component
      {[] { HTTrace_setModule("store", 0); }, false},
      {[] { HTTrace_setAll(1); }, true},
      {[] { HTTrace_setAll(0); }, false},
      {[] { HTTrace_setComponent(HT_TRACE_STORE, 1); }, true},
      {[] { HTTrace_setComponent(HT_TRACE_STORE, 0); }, false},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(HTCFs_GetTraceMask(), s.on ? ~0u : 0u);
  }
  HTSSL_setCallbackB(nullptr);
  HTSSL_setCallbackA(nullptr);
  HTTrace_setModule("store", 1);
  EXPECT_EQ(HTCFs_GetTraceMask(), 0u);  // no hooks: the mask is left alone
  HTTrace_setAll(0);
}

TEST(StoreTraces, UrisInTracesHideTheirPasswords) {
  struct Row {
    const char* uri;
    const char* shown;
  };
  const Row rows[] = {
      {"FTP://user:secret@HOST/dir/file", "FTP://user:****@HOST/dir/file"},
      {"FTP://user@HOST/a:b@c", "FTP://user@HOST/a:b@c"},
      {"HTTP://HOST:8080/x?u=a:b@c", "HTTP://HOST:8080/x?u=a:b@c"},
      {"HTTP://a:b@c:d@HOST/", "HTTP://a:****@HOST/"},
      {"plain text", "plain text"},
  };
  char out[HTC_TRACE_URI_MAX + 16];
  for (const Row& r : rows) EXPECT_STREQ(HTCTrace_uri(r.uri, out, sizeof out), r.shown) << r.uri;
  std::string longUri = "HTTP://HOST/" + std::string(500, 'a');
  std::string shown = HTCTrace_uri(longUri.c_str(), out, sizeof out);
  EXPECT_EQ(shown, longUri.substr(0, HTC_TRACE_URI_MAX) + " (truncated)");
}

TEST(StoreHooks, IdsPrintAsLowerCaseHex) {
  unsigned char id[20] = {};
  char hex[41];
  EXPECT_EQ(std::string(HTCFs_FileIdToHex(id, hex)), std::string(40, '0'));
  id[0] = 0xAB;
  id[19] = 0x0F;
  EXPECT_EQ(std::string(HTCFs_FileIdToHex(id, hex)), "ab" + std::string(36, '0') + "0f");
  const unsigned char variant[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xCD};
  char vhex[13];
  EXPECT_STREQ(HTCFs_VariantIdToHex(variant, vhex), "0123456789cd");
}

std::string g_calls;
void first(const unsigned char id[20]) { g_calls += "1:" + std::to_string(id[0]) + " "; }
void second(const unsigned char id[20]) { g_calls += "2:" + std::to_string(id[0]) + " "; }

TEST(StoreHooks, DeleteCallbacksRunInRegistrationOrderAndTheListGrows) {
  int before = HTCFs_DeleteCallbackCapacity();
  EXPECT_EQ(before % 4, 0);
  for (int i = 0; i < 5; ++i) HTCFs_RegisterDeleteCallback(i % 2 ? second : first);
  EXPECT_GE(HTCFs_DeleteCallbackCapacity(), 8);
  unsigned char id[20] = {42};
  g_calls.clear();
  HTCFs_CallDeleteCallbacks(id);
  EXPECT_NE(g_calls.find("1:42 2:42 1:42 2:42 1:42 "), std::string::npos);
}

std::atomic<int> g_threadStarts{0};
std::atomic<int> g_threadStartArg{-1};
void countStart(int arg) {
  g_threadStartArg = arg;
  ++g_threadStarts;
}

// The hook must be set before the store starts its threads, so this runs in
// a fresh process.
TEST(StoreHooksDeathTest, StoreThreadsCallTheThreadStartHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HTCFs_SetThreadStartCallback(countStart);
        HTCAio_InitOnce();
        for (int i = 0; i < 5000 && g_threadStarts < HTC_AIO_THREADS + 1; ++i) usleep(1000);
        _exit(g_threadStarts == HTC_AIO_THREADS + 1 && g_threadStartArg == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
