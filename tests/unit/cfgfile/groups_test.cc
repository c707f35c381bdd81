// The group-file editor on real files: entries read as the engine reads
// them (continuation lines, comments, lists and address parts), the bytes
// each add and delete leaves, and the files it refuses.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "admin/common/cfg_groups.h"
#include "qel_server.h"

namespace {

struct Case {
  const char* what;
  std::string before;
  const char* user;
  const char* group;  // null: a delete
  std::string after;
};

TEST(GroupFileEdits, AddAndDeleteLeaveTheseBytes) {
  const std::vector<Case> cases = {
      {"add to a new group appends its line", "admins: root\n", "bob", "web", "admins: root\nweb: bob\n"},
      {"add to an existing group", "# groups\nweb: alice\nother: x\n", "bob", "web",
       "# groups\nweb: alice, bob\nother: x\n"},
      {"add of a member already listed changes nothing", "web: alice, bob\n", "bob", "web", "web: alice, bob\n"},
      {"group names compare case-sensitively", "Web: alice\n", "bob", "web", "Web: alice\nweb: bob\n"},
      {"add after a last line without line end", "web: alice", "bob", "other", "web: alice\nother: bob\n"},
      {"add to an entry spread over lines joins it", "web: alice,\n  carol,\n\n  dave\nnext: z\n", "bob", "web",
       "web: alice, carol, dave, bob\nnext: z\n"},
      {"a name inside a list is not a member", "web: (bob, x)@10.*\n", "bob", "web", "web: (bob, x)@10.*, bob\n"},
      {"delete the only member drops the line", "a: x\nweb: bob\nb: y\n", "bob", nullptr, "a: x\nb: y\n"},
      {"delete the first member keeps the second after the colon", "web: bob, carol\n", "bob", nullptr, "web: carol\n"},
      {"delete a middle member", "web: alice, bob, carol\n", "bob", nullptr, "web: alice, carol\n"},
      {"deleting bob leaves bobby", "web: bobby, bob\nall: bobby\n", "bob", nullptr, "web: bobby\nall: bobby\n"},
      {"delete removes every occurrence in every group", "a: bob, x, bob\nb: bob\nc: y\n", "bob", nullptr,
       "a: x\nc: y\n"},
      {"delete from an entry over two lines", "web: alice,\n   bob\n# end\n", "bob", nullptr, "web: alice\n# end\n"},
      {"lists, addresses and names with ! stay", "web: bob@10.*, (bob, c), !cn=bob, bob # me\n", "bob", nullptr,
       "web: bob@10.*, (bob, c), !cn=bob\n"},
      {"a file without the user is left alone", "web: alice # kept\r\n", "bob", nullptr, "web: alice # kept\r\n"},
      {"CR LF lines keep their line end", "web: alice, bob\r\nx: y\r\n", "bob", nullptr, "web: alice\r\nx: y\r\n"},
      {"an empty file is left as it is", "", "bob", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qeltest::TempDir dir;
    std::string path = dir.write("webadmin.group", c.before);
    int rc = c.group ? CfgAddUserToGrp(c.user, c.group, path.c_str()) : CfgDelUserFromGrp(c.user, path.c_str());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qeltest::readFile(path), c.after);
  }
}

TEST(GroupFileEdits, LongEntriesStayWhole) {
  // An entry far longer than any line buffer keeps every member.
  std::string members;
  for (int i = 0; i < 400; ++i) members += (i ? ", user" : "user") + std::to_string(i);
  qeltest::TempDir dir;
  std::string path = dir.write("g", "web: " + members + "\n");
  ASSERT_EQ(CfgAddUserToGrp("bob", "web", path.c_str()), 0);
  EXPECT_EQ(qeltest::readFile(path), "web: " + members + ", bob\n");
  ASSERT_EQ(CfgDelUserFromGrp("user0", path.c_str()), 0);
  EXPECT_EQ(qeltest::readFile(path), "web: " + members.substr(strlen("user0, ")) + ", bob\n");
}

TEST(GroupFileEdits, FilesAndModes) {
  qeltest::TempDir dir;
  std::string path = dir.path() + "/new.group";
  // No group name: nothing is created.
  EXPECT_EQ(CfgAddUserToGrp("bob", "", path.c_str()), 1);
  EXPECT_EQ(CfgAddUserToGrp("bob", nullptr, path.c_str()), 1);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
  // A missing file is created by an add; a delete cannot read it.
  EXPECT_EQ(CfgDelUserFromGrp("bob", path.c_str()), 1);
  // A new file gets mode 0644 less the process's umask.
  mode_t mask = umask(027);
  int rc = CfgAddUserToGrp("bob", "web", path.c_str());
  umask(mask);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(qeltest::readFile(path), "web: bob\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A rewrite keeps the file's mode.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(CfgAddUserToGrp("carol", "web", path.c_str()), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // A directory that does not exist cannot take the file.
  EXPECT_EQ(CfgAddUserToGrp("bob", "web", (dir.path() + "/none/g").c_str()), 1);
  if (geteuid() != 0) {
    // A directory that may not be written keeps the file as it was.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    EXPECT_EQ(CfgDelUserFromGrp("bob", path.c_str()), 2);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(qeltest::readFile(path), "web: bob, carol\n");
  }
}

}  // namespace
