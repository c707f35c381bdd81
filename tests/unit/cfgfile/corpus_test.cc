// Reading and writing sets unedited: every byte comes back, the include
// queue takes the files the engine takes, and the written set loads in the
// engine as the original did.
#include <string.h>
#include <sys/stat.h>

#include <filesystem>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::Set;
using cfgtest::SetDir;

// Pads `head` to exactly `bytes` bytes, line end not counted. A filler letter depends on its
// position modulo 26 (after the 11-byte default head the first is 'l'), so a piece that is lost,
// repeated or shifted shows up in the comparison. A head already that long comes back unchanged.
std::string longLine(size_t bytes, const std::string& head = "Pass /a/* /") {
  std::string line = head;
  while (line.size() < bytes) line += static_cast<char>('a' + line.size() % 26);
  return line;
}

// `files` is what is written to disk, `set` what a read must find. The two differ when a file lies
// in the directory but no active include line names it.
struct CorpusCase {
  const char* name;
  Files files;
  std::vector<std::string> set;  // the files of the set, in order (names below the directory)
};

// Includes are queued level by level: in the two-level case c.conf, named by the main file, comes
// before sub/b.conf, which a.conf names. The 1022-byte line with CR LF puts the CR at byte 1023
// and the LF at byte 1024, just where a long line is cut. The file sub/keep is there so that the
// directory in "./sub/../a.conf" exists.
std::vector<CorpusCase> corpus() {
  return {
      {"lf", {{"qelproxy.conf", "Port 80\nHostName x\n"}}, {"qelproxy.conf"}},
      {"crlf", {{"qelproxy.conf", "Port 80\r\nHostName x\r\n"}}, {"qelproxy.conf"}},
      {"no final line end", {{"qelproxy.conf", "Port 80\r\nHostName x"}}, {"qelproxy.conf"}},
      {"mixed ends and a lone cr", {{"qelproxy.conf", "Port 80\r\nHostName x\nWelcome a\rb\n\r"}}, {"qelproxy.conf"}},
      {"empty file", {{"qelproxy.conf", ""}}, {"qelproxy.conf"}},
      {"2500-byte line", {{"qelproxy.conf", "Port 80\n" + longLine(2500) + "\nHostName y\n"}}, {"qelproxy.conf"}},
      {"1022-byte lf line", {{"qelproxy.conf", longLine(1022) + "\nPort 81\n"}}, {"qelproxy.conf"}},
      {"cr lf across byte 1023", {{"qelproxy.conf", longLine(1022) + "\r\nPort 81\r\n"}}, {"qelproxy.conf"}},
      {"1023 bytes without a line end", {{"qelproxy.conf", "Port 82\n" + longLine(1023)}}, {"qelproxy.conf"}},
      {"includes on two levels",
       {{"qelproxy.conf", "ConfigFile a.conf\nPort 80\nRCAConfigFile c.conf\n"},
        {"a.conf", "ConfigFile sub/b.conf\r\nHostName a\r\n"},
        {"sub/b.conf", "MaxActiveThreads 30\n"},
        {"c.conf", "Welcome c.html\n"}},
       {"qelproxy.conf", "a.conf", "c.conf", "sub/b.conf"}},
      {"self-include", {{"qelproxy.conf", "ConfigFile qelproxy.conf\nPort 80\n"}}, {"qelproxy.conf"}},
      {"include spelled two ways",
       {{"qelproxy.conf", "ConfigFile a.conf\nConfigFile ./sub/../a.conf\n  config-file  a.conf\nPort 80\n"},
        {"a.conf", "HostName a\n"},
        {"sub/keep", ""}},
       {"qelproxy.conf", "a.conf"}},
      {"include names in quotes, with a comment, and other case",
       {{"qelproxy.conf", "ConfigFile \"my file.conf\" # the second file\nConfigFile A.conf\nConfigFile a.conf\n"},
        {"my file.conf", "Port 81\n"},
        {"A.conf", "HostName upper\n"},
        {"a.conf", "HostName lower\n"}},
       {"qelproxy.conf", "my file.conf", "A.conf", "a.conf"}},
      {"includes below ServerRoot",
       {{"qelproxy.conf", "ConfigFile first.conf\nServerRoot root\nConfigFile second.conf\n"},
        {"first.conf", "Port 81\n"},
        {"root/second.conf", "HostName below-root\n"}},
       {"qelproxy.conf", "first.conf", "root/second.conf"}},
      {"commented and blocked include lines are not includes",
       {{"qelproxy.conf",
         "# ConfigFile a.conf\nProtection P {\n  ConfigFile b.conf\n}\n"
         "<ModuleBegin> ApplicationProxy\nConfigFile c.conf\n<ModuleEnd>\nConfigFile\n"},
        {"a.conf", "Port 1\n"},
        {"b.conf", "Port 2\n"},
        {"c.conf", "Port 3\n"}},
       {"qelproxy.conf"}},
  };
}

// Both paths are made canonical, so an include spelled with ".." or a temporary directory reached
// through a symbolic link still compares equal. The weak form also accepts a path that does not
// exist yet, which the missing-include test needs. The slash after the root keeps a sibling
// directory with the same prefix from matching, and a path outside the root comes back whole.
std::string relative(const SetDir& dir, const char* path) {
  std::string canonical = std::filesystem::weakly_canonical(path).string();
  std::string root = std::filesystem::weakly_canonical(dir.root()).string() + "/";
  return canonical.compare(0, root.size(), root) == 0 ? canonical.substr(root.size()) : canonical;
}

TEST(CfgCorpus, UneditedSetsComeBackByteForByteAndLoadAsBefore) {
  for (const CorpusCase& c : corpus()) {
    SCOPED_TRACE(c.name);
    SetDir dir(c.files);
    // This dump has to come before the write, as the write replaces the files it describes.
    qeltest::CfgDump before = qeltest::cfgDump(dir.path());
    // The library takes the files the engine takes, in the same order.
    EXPECT_EQ(cfgtest::loadedFiles(before), c.set);
    {
      Set set(dir.path());
      ASSERT_NE(set.get(), nullptr) << CfgLastError();
      std::vector<std::string> names;
      for (CfgFile* f = set; f; f = f->next) names.push_back(relative(dir, f->path));
      EXPECT_EQ(names, c.set);
      ASSERT_EQ(set.write(), 0) << CfgLastError();
    }
    // This goes through the files on disk, not just those of the set, so a write that touched a
    // file outside the set would fail here too.
    for (const auto& [name, text] : c.files) EXPECT_EQ(dir.read(name), text) << name;
    qeltest::CfgDump after = qeltest::cfgDump(dir.path());
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_EQ(after.out, before.out);
    // The error lines need not be empty, just the same as before; a case may include text the
    // engine complains about.
    EXPECT_EQ(after.errors, before.errors);
  }
}

// A record holds at most 1023 bytes of text. The CR of a CR LF pair is left out of the text and
// kept as the `crlf` flag, so 1022 bytes with CR LF fit one record: 1022 and the LF make 1023.
TEST(CfgCorpus, LongLinesArePiecesAndACrLfPairEndsOneRecord) {
  SetDir dir(Files{{"qelproxy.conf", longLine(2500) + "\r\n" + longLine(1022) + "\r\nPort 80"}});
  Set set(dir.path());
  ASSERT_NE(set.get(), nullptr);
  std::vector<size_t> sizes;
  std::vector<int> crlf;
  for (CfgLine* l = set.get()->first; l; l = l->next) {
    sizes.push_back(strlen(l->text));
    crlf.push_back(l->crlf);
  }
  // 2500 bytes and the line end: 1023, 1023 and 454 (the last with its LF).
  EXPECT_EQ(sizes, (std::vector<size_t>{1023, 1023, 455, 1023, 7}));
  // The flag sits on the record that holds the line end. The first two pieces of the long line
  // have none, and neither has "Port 80" at the end of the file.
  EXPECT_EQ(crlf, (std::vector<int>{0, 0, 1, 1, 0}));
  EXPECT_STREQ(cfgtest::lineAt(set, 4)->text, "Port 80");
}

// An include that does not exist still joins the set if its directory exists. Reading leaves the
// disk alone, and the write then creates the file with no bytes.
TEST(CfgCorpus, AMissingIncludeJoinsEmptyAndIsCreatedByTheWrite) {
  SetDir dir(Files{{"qelproxy.conf", "ConfigFile new.conf\nConfigFile nodir/other.conf\nPort 80\n"}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    ASSERT_NE(set.get()->next, nullptr);
    CfgFile* added = set.get()->next;
    EXPECT_EQ(relative(dir, added->path), "new.conf");
    EXPECT_TRUE(added->missing);
    // A file without content still has one record with empty text, so `first` can be used without
    // a null check here.
    EXPECT_STREQ(added->first->text, "");
    EXPECT_EQ(added->next, nullptr);  // its directory does not exist: not part of the set
    struct stat st;
    EXPECT_NE(stat(dir.path("new.conf").c_str(), &st), 0) << "reading created the include";
    ASSERT_EQ(set.write(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.path("new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  cfgtest::expectSameLoad(
      dir, {{"qelproxy.conf", "ConfigFile new.conf\nConfigFile nodir/other.conf\nPort 80\n"}, {"new.conf", ""}});
}

TEST(CfgCorpus, ASetThatCannotBeReadGivesNullWithTheReason) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\n"}});
  dir.write("binary.conf", std::string("Port 80\nHost\0Name\n", 18));
  EXPECT_EQ(CfgReadFiles(nullptr), nullptr);
  EXPECT_EQ(CfgReadFiles(""), nullptr);
  EXPECT_EQ(CfgReadFiles(dir.path("binary.conf").c_str()), nullptr);
  EXPECT_NE(strstr(CfgLastError(), "NUL byte in line 2"), nullptr) << CfgLastError();
  // A main file in a directory that does not exist fails the whole read, unlike an include in such
  // a directory, which is just left out.
  EXPECT_EQ(CfgReadFiles((dir.root() + "/nodir/qelproxy.conf").c_str()), nullptr);
  EXPECT_EQ(CfgReadFiles(dir.root().c_str()), nullptr);  // a directory
}

}  // namespace
