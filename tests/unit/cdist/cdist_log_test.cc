// The restart log: files written by a save and replayed, and hand-made
// files (written with Python's struct) that are damaged or hostile.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/cdist/cdist_internal.h"
#include "server/cdist/cdist_mapping.h"
#include "tests/support/qel_server.h"
#include "tests/unit/cdist/cdist_test_util.h"

namespace {

using qeltest::readFile;
using qeltest::TempDir;

// Writes a log file with Python: `body` appends to `out` (a bytearray that
// starts empty) with header(...) and rec(...).
void pythonLog(const std::string& path, const std::string& body) {
  // The helpers lay out what the log reader expects. A header is 24 bytes of magic, 128 zero
  // bytes, ten 32-bit numbers and zeros up to 512, which puts the epoch at 164 and the state at
  // 172. A record is a 16-byte head, its data and zeros up to a multiple of 8. The arguments lens,
  // length, pad and chk replace a computed field with a false one while the bytes behind it stay
  // as they were. crc() has to agree with htcdist_crc16(), or good records would be skipped.
  std::string script = R"PY(
import struct, sys
MAGIC = b"QEL HTCDIST_LOGFILE V1.0"
def crc(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return c
def header(state=2, epoch=7, entries=0, length=0):
    h = MAGIC + bytes(128) + struct.pack("<IIIIIIIIII", entries, length, entries, epoch, 0, state, 0, 0, 1, 0)
    return h + bytes(512 - len(h))
def mapping(file, cdn, url, digest=bytes(range(20)), lens=None):
    f, c, u = file.encode(), cdn.encode(), url.encode()
    fl, cl, ul = lens or (len(f), len(c), len(u))
    return digest + struct.pack("<IIII", fl, cl, ul, 0) + f + c + u
def rec(data, length=None, pad=None, chk=None):
    n = len(data) if length is None else length
    p = (8 - len(data) % 8) % 8 if pad is None else pad
    s = crc(data) if chk is None else chk
    return struct.pack("<IIII", n, s, p, 0) + data + bytes((8 - len(data) % 8) % 8)
out = bytearray()
)PY" + body + "\nopen(sys.argv[1], 'wb').write(out)\n";
  std::string file = path + ".py";
  FILE* f = fopen(file.c_str(), "w");
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on with
  // whatever file is there.
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  ASSERT_EQ(system(("python3 " + file + " " + path).c_str()), 0);
}

uint32_t le32(const std::string& s, size_t at) {
  // The bytes go through unsigned char so that values from 0x80 up are not sign-extended, and the
  // top byte is widened to uint32_t before it is shifted into the sign bit's place. The caller
  // must make sure that four bytes exist at the offset.
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
         static_cast<unsigned char>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

class CdistLog : public ::testing::Test {
 protected:
  // The mapping tables belong to the process and are not emptied here, so a test can meet mappings
  // of earlier ones. The tests therefore use CDN names of their own.
  void SetUp() override { htcdist_setRestartFile(1, nullptr); }
  TempDir dir_;
  // Must stay below dir_, because members are initialized in the order of their declaration and
  // this one uses the directory's path.
  std::string path_ = dir_.path() + "/cdist.log";
};

TEST_F(CdistLog, ColdStartSaveAndWarmReplayByteForByte) {
  ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
  std::string fresh = readFile(path_);
  ASSERT_EQ(fresh.size(), 512u);
  EXPECT_EQ(fresh.substr(0, 24), "QEL HTCDIST_LOGFILE V1.0");
  EXPECT_EQ(fresh.substr(24), std::string(488, '\0'));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(htcdist_logState().startStatus, 0u);

  // 36 + 10 + 5 + 30 = 81 data bytes: 7 of padding, 104 in all.
  insertFileUrlMapping("cdn81", "file-10chr", "http://o.example/abcdefghijklm");
  std::string longUrl = "http://o/" + std::string(3000, 'u');
  insertFileUrlMapping("cdnLong", "big", longUrl.c_str());
  // The two entries and the exact file size expected below hold only if the tables were empty
  // before the two insertions above.
  ASSERT_EQ(htcdist_restart_mapSave(), 0);
  std::string saved = readFile(path_);
  // 36 + 3 + 7 + 3009 = 3055 data bytes and 1 of padding.
  ASSERT_EQ(saved.size(), 512u + 104 + (16 + 3055 + 1));
  EXPECT_EQ(le32(saved, 152), 2u);                  // entries
  EXPECT_EQ(le32(saved, 156), saved.size() - 512);  // data length
  EXPECT_EQ(le32(saved, 160), 2u);
  EXPECT_EQ(le32(saved, 164), 1u);  // epoch
  EXPECT_EQ(le32(saved, 172), 2u);  // committed
  EXPECT_EQ(saved.substr(192, 320), std::string(320, '\0'));
  // The order of the two records in the file is left open. If the first is not the one with 81
  // data bytes, that one is last and begins 104 bytes before the end.
  size_t r81 = le32(saved, 512) == 81 ? 512 : 512 + (saved.size() - 512 - 104);
  EXPECT_EQ(le32(saved, r81), 81u);
  EXPECT_EQ(le32(saved, r81 + 8), 7u);
  // The checksum covers the 81 data bytes, without the 16-byte head before them or the padding
  // after them.
  EXPECT_EQ(le32(saved, r81 + 4), htcdist_crc16(saved.data() + r81 + 16, 81));

  // A warm start replays both and counts the epoch on.
  ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
  CdistLogState s = htcdist_logState();
  EXPECT_EQ(s.startStatus, 1u);
  EXPECT_EQ(s.replayed, 2u);
  EXPECT_EQ(s.skipped, 0u);
  // The mapping was inserted above and comes again from the log, yet one URL is found: replaying a
  // known mapping adds no duplicate.
  EXPECT_EQ(urlsOf("cdnLong", "big"), std::vector<std::string>{longUrl});
  ASSERT_EQ(htcdist_restart_mapSave(), 0);
  EXPECT_EQ(le32(readFile(path_), 164), 2u);
  EXPECT_EQ(le32(readFile(path_), 184), 1u);  // warm start
}

TEST_F(CdistLog, ForeignFileIsNeitherUsedNorReplaced) {
  std::string foreign = "not a restart log, but someone's data\n";
  dir_.write("cdist.log", foreign);
  // The file lacks the magic at its start, so it is refused. The refusal has to last, because a
  // later save would otherwise overwrite somebody's data.
  EXPECT_EQ(htcdist_restart_init(path_.c_str()), 0);
  EXPECT_EQ(htcdist_restart_mapSave(), -1);
  EXPECT_EQ(readFile(path_), foreign);
}

TEST_F(CdistLog, DamagedRecordsAreSkippedAndGoodOnesReplayed) {
  // In "wrap" the name lengths 0xFFFFFFFF, 4 and 11 add up to 14 in 32 bits, and with the 36 fixed
  // bytes that gives 50, which seems to fit the 55 bytes of data, so the sum must not be allowed
  // to wrap. "short" has 5 bytes, fewer than the fixed part. The cut record loses 9 bytes, 2 of
  // padding and 7 of its URL. Good records before or after a bad one are still replayed.
  struct Case {
    const char* name;
    std::string body;  // Python appending to out after a committed header
    std::vector<std::string> replayedFiles;
    unsigned skipped;
  } cases[] = {
      {"flipped checksum",
       "out += header()\n"
       "out += rec(mapping('bad', 'dmgA', 'http://o/a1'), chk=1)\n"
       "out += rec(mapping('good', 'dmgA', 'http://o/a2'))\n",
       {"good"},
       1},
      {"record beyond 128 KiB",
       "out += header()\n"
       "out += rec(mapping('huge', 'dmgB', 'http://o/b1'), length=200000)\n",
       {},
       1},
      {"names running past their record",
       "out += header()\n"
       "out += rec(mapping('over', 'dmgC', 'http://o/c1', lens=(4, 4, 4000)))\n"
       "out += rec(mapping('wrap', 'dmgC', 'http://o/c2', lens=(0xFFFFFFFF, 4, 11)))\n"
       "out += rec(b'short')\n"
       "out += rec(mapping('fine', 'dmgC', 'http://o/c3'))\n",
       {"fine"},
       3},
      {"last record cut short",
       "out += header()\n"
       "out += rec(mapping('kept', 'dmgD', 'http://o/d1'))\n"
       "out += rec(mapping('cut', 'dmgD', 'http://o/d2'))[:-9]\n",
       {"kept"},
       1},
      {"record head cut short",
       "out += header()\n"
       "out += rec(mapping('whole', 'dmgE', 'http://o/e1'))\n"
       "out += b'\\x10\\x00\\x00'\n",
       {"whole"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pythonLog(path_, c.body);
    // Damaged records do not make the start fail: the file is accepted, and startStatus still
    // reports a warm start.
    ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
    CdistLogState s = htcdist_logState();
    EXPECT_EQ(s.startStatus, 1u);
    EXPECT_EQ(s.replayed, c.replayedFiles.size());
    EXPECT_EQ(s.skipped, c.skipped);
    // The position in the table gives the letter, 0 for dmgA up to 4 for dmgE, so the cases must
    // keep the order of the CDN names in their bodies. It also needs c to be a reference into the
    // array and not a copy.
    std::string cdn = std::string("dmg") + static_cast<char>('A' + (&c - cases));
    for (const std::string& f : c.replayedFiles) EXPECT_EQ(urlsOf(cdn.c_str(), f.c_str()).size(), 1u) << f;
    EXPECT_TRUE(urlsOf(cdn.c_str(), "bad").empty());
    EXPECT_TRUE(urlsOf(cdn.c_str(), "huge").empty());
  }
}

TEST_F(CdistLog, UncommittedOrShortHeaderIsUsedWithoutReplay) {
  // All three begin with the full magic, so unlike a foreign file they are taken over. The first
  // has state 1 where a committed log has 2, the second ends just before the counters at 152, and
  // the third has 6 bytes after the magic.
  const char* bodies[] = {
      "out += header(state=1)\nout += rec(mapping('dirty', 'hdrA', 'http://o/h1'))\n",
      "out += header()[:150]\n",
      "out += header()[:30]\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    pythonLog(path_, body);
    ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
    CdistLogState s = htcdist_logState();
    EXPECT_EQ(s.startStatus, 0u);
    EXPECT_EQ(s.replayed, 0u);
    // The epoch in the header helper is 7, so a 0 here shows that nothing of an unusable header is
    // carried on.
    EXPECT_EQ(s.epoch, 0u);
    EXPECT_TRUE(urlsOf("hdrA", "dirty").empty());
    // The next save makes it a committed log again.
    ASSERT_EQ(htcdist_restart_mapSave(), 0);
    EXPECT_EQ(le32(readFile(path_), 172), 2u);
  }
}

TEST_F(CdistLog, LaterSaveLeavesNoRecordsOfALongerOne) {
  ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
  std::string big = "http://o/shrink/" + std::string(500, 'x');
  insertFileUrlMapping("shrinkcdn", "f", big.c_str());
  ASSERT_EQ(htcdist_restart_mapSave(), 0);
  size_t before = readFile(path_).size();
  // Drop the long mapping, then save again.
  htcdist_fileDeleted(storeDigest(big).b);
  // The deletion may still be pending when htcdist_fileDeleted() returns. Without this wait the
  // save could still write the long mapping and the file would not shrink.
  htcdist_waitDeletions();
  ASSERT_EQ(htcdist_restart_mapSave(), 0);
  std::string after = readFile(path_);
  EXPECT_LT(after.size(), before);
  // The recorded length reaches exactly to the end of the file, so no bytes of the longer log
  // remain behind it.
  EXPECT_EQ(le32(after, 156), after.size() - 512);
}

TEST_F(CdistLog, KilledDuringSavesLeavesTheCommittedLogReadable) {
  constexpr int kMappings = 20000;
  // The child starts with this process's tables and adds its own.
  std::vector<CdistRecord> inherited;
  // Taken before the fork, since the child saves the inherited mappings together with its own and
  // the replay count at the end has to include both.
  htcdist_snapshot(&inherited);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    htcdist_setRestartFile(1, path_.c_str());
    for (int i = 0; i < kMappings; ++i) {
      // The number makes each URL different, so the 20000 insertions stay 20000 records although
      // they share 50 file names, 400 URLs to each.
      std::string url = "http://o/kill/" + std::to_string(i) + std::string(200, 'k');
      insertFileUrlMapping("killcdn", ("f" + std::to_string(i % 50)).c_str(), url.c_str());
    }
    // Set before htcdist_init(), so that saves follow one another closely and the kill is likely
    // to fall into one.
    htcdist_setSavePeriodMs(1);
    htcdist_init();
    // The child must never get back into the test framework, or it would run the remaining tests a
    // second time. It stays here until it is killed.
    for (;;) pause();
  }
  // Wait for a first committed save, then kill in the middle of later ones.
  ASSERT_TRUE(qeltest::waitFor(
      [&] {
        std::string s = readFile(path_);
        // The size is tested first, as the file may be missing or incomplete while the child
        // writes and le32() needs the bytes up to 175.
        return s.size() > 512 && le32(s, 172) == 2;
      },
      60000));
  usleep(150000);
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that nothing writes to the log while this process
  // replays it.
  waitpid(child, &status, 0);
  ASSERT_EQ(htcdist_restart_init(path_.c_str()), 1);
  CdistLogState s = htcdist_logState();
  EXPECT_EQ(s.startStatus, 1u);
  // The full count is expected, not just a readable file: a save that was cut off must leave the
  // last committed one complete.
  EXPECT_EQ(s.replayed, inherited.size() + kMappings);
  EXPECT_EQ(s.skipped, 0u);
}

}  // namespace
