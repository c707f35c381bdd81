// The pac runtime: log files by debug level, the string hash, DN
// normalisation, the memory tracker, lists and the process list.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pac_root.h"
#include "plugins/pacauth/pac/pac_list.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"
#include "qel_server.h"

namespace qeltest {
namespace {

// Directory order is unspecified, so the names are sorted; the test can then compare them by index
// with its kinds, which are listed alphabetically.
std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sends the same five messages at every level into a fresh directory, then checks which files
// exist and which message landed in which file. The levels add up: each higher one keeps the files
// of those below it.
TEST(PacLogs, FilesAndDestinationsByDebugLevel) {
  struct Case {
    const char* level;
    std::vector<std::string> kinds;
  };
  // Zero and negative levels create no file at all.
  const std::vector<Case> cases = {
      {"0", {}},
      {"-1", {}},
      {"1", {"PacErr"}},
      {"2", {"PacErr", "PacLog"}},
      {"4", {"PacErr", "PacLog", "PacPac"}},
      {"6", {"PacErr", "PacLog", "PacPac", "PacTra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    pac_msg_init(c.level, dir.path().c_str(), "Server", 0);
    // The call reports 0 at every level, including those where nothing is written.
    EXPECT_EQ(pac_msg(1, 39, "file-a"), 0);
    pac_msg(2, 71, "catalog-b");
    pac_msg(4, 13, "SQ:0001|BM:01|EM:00|");
    pac_msg(6, 1, 0x2a);
    pac_msg(61, 16, 7u);
    // Closed before reading, so that no text is still held in a buffer.
    pac_close_logs();
    std::vector<std::string> names = logFiles(dir.path());
    // An ASSERT, because the loop below uses the same index for both lists.
    ASSERT_EQ(names.size(), c.kinds.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // <kind>_<component>.<month><day><year>, created for the owner only.
      EXPECT_EQ(names[i].rfind(c.kinds[i] + "_Server.", 0), 0u) << names[i];
      EXPECT_EQ(names[i].find('/'), std::string::npos);
      struct stat st;
      ASSERT_EQ(stat((dir.path() + "/" + names[i]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::string err = PacRoot::pacLog(dir.path(), "PacErr", "Server");
    std::string log = PacRoot::pacLog(dir.path(), "PacLog", "Server");
    std::string pac = PacRoot::pacLog(dir.path(), "PacPac", "Server");
    std::string tra = PacRoot::pacLog(dir.path(), "PacTra", "Server");
    if (!err.empty()) {
      // The error file puts a tab and "PAC_ERROR: " before the text, while the trace file further
      // down has the same message without them.
      EXPECT_NE(err.find("]\tPAC_ERROR: Could not open file file-a\n"), std::string::npos) << err;
      EXPECT_EQ(err.rfind("[0x", 0), 0u);
      EXPECT_EQ(err.find("catalog-b"), std::string::npos);
    }
    if (!log.empty()) {
      EXPECT_NE(log.find("] Opening message catalog: catalog-b\n"), std::string::npos) << log;
    }
    if (!pac.empty()) {
      // The bars between fields are shown as blanks and the last one is dropped, so the packet
      // ends in "EM:00]".
      EXPECT_NE(pac.find("] Sent     [SQ:0001 BM:01 EM:00] from client\n"), std::string::npos) << pac;
    }
    if (!tra.empty()) {
      // The argument 0x2a is printed in hexadecimal without a prefix.
      EXPECT_NE(tra.find("] Socket: 2a is being closed\n"), std::string::npos) << tra;
      EXPECT_NE(tra.find("] Could not open file file-a\n"), std::string::npos);
      EXPECT_EQ(tra.find("sleeper thread"), std::string::npos);  // level 61 stays out below 61
    }
  }
  // The debug level is global, so it is set back for the tests that follow.
  pac_set_debug_level(1);
}

TEST(PacLogs, CatalogueLookup) {
  // The text is returned as a format, with its placeholders unfilled. A number the catalogue lacks
  // yields the text of message (1, 1) and not null, as the two lookups below show.
  EXPECT_STREQ(pac_msg_text(1, 48), "Server: %-.064s has not initialized properly\n");
  EXPECT_STREQ(pac_msg_text(6, 17), "Kill Pacd failed, pid:%d\n");
  EXPECT_STREQ(pac_msg_text(2, 91), pac_msg_text(1, 1));  // no such number
  EXPECT_STREQ(pac_msg_text(61, 41), pac_msg_text(1, 1));
  char out[64];
  // A bar just before the closing bracket disappears; the others become blanks.
  pac_packet_filter("[BM:01|EM:02|]", out, sizeof out);
  EXPECT_STREQ(out, "[BM:01 EM:02]");
}

TEST(PacStrings, HashAndNormalisation) {
  // Results run from 1 to the table size, not from 0: the remainder is raised by one, so the empty
  // string gives 1 and "a", with remainder 6, gives 7.
  EXPECT_EQ(pac_hash_string("", 7), 1u);
  EXPECT_EQ(pac_hash_string("a", 7), 7u);   // 97 mod 7 = 6
  EXPECT_EQ(pac_hash_string("ab", 7), 5u);  // a = 31415 * 27183 mod 6 = 3; (6 * 3 + 98) mod 7 = 4
  // Bytes from 0x80 on stay inside the table.
  for (const char* text : {"\xff\xfe\x80", "Jos\xc3\xa9", "\x80"}) {
    // Where char is signed these bytes are negative, and a remainder taken from them directly
    // could fall below 1.
    unsigned h = pac_hash_string(text, 33);
    EXPECT_GE(h, 1u);
    EXPECT_LE(h, 33u);
  }
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks go at the start and after a separating comma, but the one before a comma stays, as in
  // "cn=joe ,o=acme". A comma after a backslash does not separate, so the blank behind it is kept.
  // Control characters are dropped.
  const Case dns[] = {
      {"  CN=Joe ,  O=Acme", "cn=joe ,o=acme"},
      {"cn=a\\, b,o=x", "cn=a\\, b,o=x"},
      {"cn=a\tb\x01", "cn=ab"},
      {"CN=Jos\xc3\x89", "cn=jos\xc3\x89"},  // not ASCII: kept as it is
  };
  for (const Case& c : dns) {
    // The text is changed in place and may get shorter, so the test works on a copy and then cuts
    // it at the new terminator.
    std::string s = c.in;
    pac_normalize_dn(s.data());
    s.resize(strlen(s.c_str()));
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string t = " \t\x02Mixed Case";
  // Only the leading blanks and control characters go; the blank between the words stays.
  pac_trim_leading_lower(t.data(), 1);
  t.resize(strlen(t.c_str()));
  EXPECT_EQ(t, "mixed case");

  // The middle parts end with a null pointer, and the caller owns the result.
  char* joined = pac_path_join("/r", (const char* const[]){"a", "b", nullptr}, "c");
  EXPECT_STREQ(joined, "/r/a/b/c");
  free(joined);
  EXPECT_EQ(pac_path_has_component('/', "/usr/local/bin", "local"), 1);
  // A component must match whole: "local" is not found in "localx".
  EXPECT_EQ(pac_path_has_component('/', "/usr/localx/bin", "local"), 0);
  int count = 0;
  char** tokens = nullptr;
  // Success is 1 here, unlike the calls in this file that return 0. Blanks and tabs both separate,
  // and those at either end make no empty token.
  EXPECT_EQ(pac_split_tokens(" a  bb\tc ", 2, &count, &tokens), 1);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(tokens[1], "bb");
  pac_free_tokens(tokens, count);
}

// Compares the tracker's counts before, during and after a few allocations, then overfills its
// table. The environment variable is set for this test only.
TEST(PacMemory, TrackerRecordsGuardsAndFrees) {
  setenv("PAC_MEM_CHECK", "1", 1);
  pac_mem_start("test");
  PacMemCounts before;
  pac_mem_counts(&before);
  void* a = PAC_MALLOC(24);
  char* b = PAC_STRDUP("text");
  void* c = PAC_CALLOC(3, 8);
  // The caller's pointer must stay aligned for any type, whatever the tracker keeps around the
  // block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(max_align_t), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(max_align_t), 0u);
  a = pac_mem_realloc(a, 4000, __FILE__, __LINE__);
  PacMemCounts during;
  pac_mem_counts(&during);
  // Three and not four: the realloc replaces the record of a and adds none.
  EXPECT_EQ(during.inTable, before.inTable + 3);
  PAC_FREE(b);
  // A write before the block is found at its free.
  static_cast<char*>(c)[-1] = 'Q';
  // Two bytes are damaged, 1 and 16 in front of the block, yet the count below rises by one, since
  // damage is counted per block and not per byte.
  static_cast<char*>(c)[-16] = 'Q';
  PAC_FREE(c);
  PAC_FREE(a);
  PacMemCounts after;
  pac_mem_counts(&after);
  EXPECT_EQ(after.inTable, before.inTable);
  EXPECT_EQ(after.corruptions, before.corruptions + 1);

  // Past the 2,000 records allocations go unrecorded, and are still freed.
  std::vector<void*> many;
  for (int i = 0; i < 2100; ++i) many.push_back(PAC_MALLOC(8));
  pac_mem_counts(&during);
  // The table stops at its limit, so at least 100 of the 2100 blocks have no record; PAC_FREE has
  // to accept those as well.
  EXPECT_EQ(during.inTable, 2000);
  for (void* p : many) PAC_FREE(p);
  pac_mem_counts(&after);
  EXPECT_EQ(after.inTable, 0);
  pac_mem_stop("test");
  unsetenv("PAC_MEM_CHECK");
}

TEST(PacLists, FreeNodePools) {
  PacListNode* pool = nullptr;
  // The first node serves as the head of the pool, with the free nodes linked behind it.
  ASSERT_EQ(pac_node_array(3, sizeof(PacListNode), 1, &pool), 0);
  PacList list{};
  int values[4] = {1, 2, 3, 4};
  // Each node is pushed at the front, so the list reads 4, 3, 2, 1 and its first node is the one
  // made after the pool ran dry.
  for (int& v : values) pac_list_push(&list, pac_list_new_node(pool, &v));
  // Three nodes came from the pool, the fourth from the heap.
  EXPECT_EQ(pool->next, nullptr);
  EXPECT_EQ(list.next->origin, kPacNodeFromHeap);
  EXPECT_EQ(*static_cast<int*>(list.next->data), 4);
  pac_list_release_all(pool, &list, nullptr);
  EXPECT_EQ(list.next, nullptr);
  int back = 0;
  for (PacListNode* n = pool->next; n; n = n->next) ++back;
  // Only the pool's own nodes return to it; the heap node does not, or the count would be 4.
  EXPECT_EQ(back, 3);
  // Releasing from an empty list returns 1.
  EXPECT_EQ(pac_list_release_first(pool, &list, nullptr), 1);
  // The pool nodes were made as one block, so a single free covers them all, and the list must not
  // use any of them afterwards.
  free(pool);
}

TEST(PacProcesses, ListFromProc) {
  PacProcess records[4096];
  int count = 0;
  // The test's own process is the one entry certain to exist, so it is what the loop looks for.
  ASSERT_EQ(pac_find_processes(records, 4096, &count), 0);
  bool self = false;
  for (int i = 0; i < count; ++i) self = self || records[i].pid == getpid();
  EXPECT_TRUE(self);
  EXPECT_EQ(pac_enable_debug_privilege(), 1);
}

TEST(PacLibraries, LoadByName) {
  // "z" gets ".so", and "lib" in front is tried too.
  PacDll* z = pac_dll_load("z");
  ASSERT_NE(z, nullptr) << "zlib1g-dev provides libz.so";
  // crc32 is a function zlib exports, so finding it shows that the right library was opened; an
  // unknown name gives null.
  EXPECT_NE(pac_dll_symbol(z, "crc32"), nullptr);
  EXPECT_EQ(pac_dll_symbol(z, "no_such_symbol"), nullptr);
  EXPECT_EQ(pac_dll_free(z), 0);
  // A library that cannot be found gives null, so there is no handle to free.
  EXPECT_EQ(pac_dll_load("no-such-library"), nullptr);
}

}  // namespace
}  // namespace qeltest
