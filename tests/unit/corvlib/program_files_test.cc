// A program's start-up and end calls, and the file calls the cache agent
// makes: directories made in place and command-line paths.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "corvlib/file.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/program.h"
#include "corvlib/trace.h"

namespace {

// A scratch directory, removed with what it holds.
struct Scratch {
  std::string root;
  Scratch() {
    // mkdtemp writes the real name over the six X's, so this has to be a writable array, and root
    // may be taken from it only after the call.
    char name[] = "/tmp/qelfilesXXXXXX";
    root = mkdtemp(name) ? name : "";
  }
  ~Scratch() {
    // The overload with an error_code reports failures instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  const std::string& path() const { return root; }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the caller goes on.
  void write(const std::string& name, const std::string& text) const { std::ofstream(root + "/" + name) << text; }
};

TEST(Program, StartCallsGiveAContextOfTheKindAndTheEndFreesIt) {
  // On a thread of its own, so that the test runner's context stays.
  std::thread t([] {
    HTLib_startB();
    RT_traceSetup();
    // Switched on before HTLib_startA, so the check after that call shows it clears the switch and
    // does not merely find one that was never set.
    HTTrace_setComponent(HT_TRACE_TIMER, 1);
    HTLib_startA();
    EXPECT_FALSE(HTTrace_isOn(HT_TRACE_TIMER));  // tracing starts off
    HTLib_setMode(0, 0);
    EXPECT_EQ(HTLib_isServer(), 0);
    // The later checks compare with this count, not with zero, so contexts already busy elsewhere
    // in the process do not disturb them: busy + 1 after the start, busy again after the end.
    const int busy = HTThreadCtx_busyCount(HT_KIND_CACHE);
    LTHD* lthd = HTLib_agentStart(HT_KIND_CACHE);
    ASSERT_NE(lthd, nullptr);
    EXPECT_EQ(pthread_getspecific(HTThreadCtx_key()), lthd);
    EXPECT_EQ(HTThreadCtx_kind(lthd), HT_KIND_CACHE);
    EXPECT_EQ(HTThreadCtx_busyCount(HT_KIND_CACHE), busy + 1);
    // Zero selects the built-in default and 20 is taken as given; the last call with zero puts the
    // default back.
    HTLib_setTimerDefault(0);
    EXPECT_EQ(HTLib_timerDefault(), HT_FETCH_READ_TIMEOUT_DEFAULT);
    HTLib_setTimerDefault(20);
    EXPECT_EQ(HTLib_timerDefault(), 20);
    HTLib_setTimerDefault(0);
    HTLib_setCapacity(7);
    EXPECT_EQ(HTLib_threads(), 7);
    HTLib_setCapacity(0);
    HTLib_agentEnd(HT_KIND_CACHE, lthd);
    EXPECT_EQ(pthread_getspecific(HTThreadCtx_key()), nullptr);
    EXPECT_EQ(HTThreadCtx_busyCount(HT_KIND_CACHE), busy);
    HTLib_setMode(1, 0);
  });
  t.join();
}

TEST(Files, MkdirCountsAnExistingDirectoryButNoLinkOrFile) {
  Scratch dir;
  const std::string d = dir.path() + "/d";
  EXPECT_EQ(HTFile_mkdir(d.c_str(), 0775), 0);
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(HTFile_mkdir(d.c_str(), 0775), 0);  // made already: fine
  dir.write("f", "x");
  // A regular file of that name is no success, unlike the existing directory above: the call gives
  // -1 and leaves EEXIST in errno, which must be read before another call changes it.
  EXPECT_EQ(HTFile_mkdir((dir.path() + "/f").c_str(), 0775), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(symlink(d.c_str(), (dir.path() + "/link").c_str()), 0);
  int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  EXPECT_EQ(HTFile_mkdirAt(root, "link", 0775), -1);  // a link to a directory is not one
  EXPECT_EQ(HTFile_mkdirAt(root, "e", 0775), 0);
  // Only the last part of a path is made; the parent "missing" does not exist, so the call fails
  // with ENOENT.
  EXPECT_EQ(HTFile_mkdirAt(root, "missing/e", 0775), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(HTFile_mkdirAt(root, "", 0775), -1);
  close(root);
  EXPECT_EQ(stat((dir.path() + "/e").c_str(), &st), 0);
}

TEST(Files, CommandLinePathsAreAbsoluteAndFolded) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  struct {
    const char *name, *want;  // want "@" stands for the current directory
  } cases[] = {
      {"/etc/qelproxy.conf", "/etc/qelproxy.conf"},
      {"/etc/./en_US//../qelproxy.conf", "/etc/qelproxy.conf"},
      {"/etc/dir/", "/etc/dir"},
      {"conf/qelproxy.conf", "@/conf/qelproxy.conf"},
      {"./a/../b", "@/b"},
  };
  for (const auto& c : cases) {
    char* p = HTFile_path(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    std::string want = c.want;
    // For "./a/../b" the "." goes and ".." takes "a" with it, leaving "@/b"; the "@" is then
    // replaced by the current directory, so the table does not depend on where the test runs.
    if (want[0] == '@') want = std::string(here) + want.substr(1);
    EXPECT_EQ(p, want) << c.name;
    // The path is allocated for the caller, who must free it.
    free(p);
  }
  EXPECT_EQ(HTFile_path(""), nullptr);
  EXPECT_EQ(HTFile_path(nullptr), nullptr);
}

}  // namespace
