// Per-directory ACL files: names, the entry walk, reloads, and files that
// cannot be read or do not parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "corvlib/methods.h"
#include "server/auth/acl_file.h"
#include "server/auth/group_file.h"

namespace {

using authtest::TempDir;

class AclFiles : public testing::Test {
 protected:
  LTHD* lthd = authtest::threadContext();
  TempDir dir;

  // Opens the ACL of path and walks it as the access decision does: the
  // membership answer of each applicable entry, in order, until one grants.
  std::vector<int> walk(const std::string& path, int method, const char* user, const char* address = "1.2.3.4") {
    std::vector<int> answers;
    HTAAOpenAcl* acl = HTAA_openAcl(path.c_str(), lthd);
    if (!acl) return {-1};
    if (HTAA_aclIsBroken(acl)) answers.push_back(-10);
    int out = 1;
    while (GroupDef* def = HTAA_nextAclEntry(acl, path.c_str(), &out, method, lthd)) {
      answers.push_back(HTAA_userAndInetInGroup(def, user, address, nullptr, nullptr, lthd));
      if (answers.back() == 0) break;
    }
    EXPECT_EQ(out, 0);
    HTAA_releaseAcl();
    return answers;
  }
};

TEST_F(AclFiles, FileNames) {
  EXPECT_STREQ(HTAA_aclFileName("/docs/a.html", lthd), "/docs/.www_acl");
  EXPECT_STREQ(HTAA_aclFileName("a.html", lthd), "./.www_acl");
  EXPECT_STREQ(HTAA_aclFileName("/a.html", lthd), "/.www_acl");
}

TEST_F(AclFiles, EntriesApplyByTemplateAndMethod) {
  dir.write("docs/.www_acl",
            "# who may read what\n"
            "*.html : GET, HEAD : john, Users@(10.*.*.*)\n"
            "\n"
            "*.html : POST : mary\r\n"
            "secret.html : GET : mary\n"
            "*.txt  : get : Anybody\n");
  std::string page = dir.path() + "/docs/page.html";
  std::string secret = dir.path() + "/docs/secret.html";
  EXPECT_EQ(walk(page, HT_METHOD_GET, "john"), std::vector<int>{0});
  EXPECT_EQ(walk(page, HT_METHOD_GET, "mary"), std::vector<int>{4});
  EXPECT_EQ(walk(page, HT_METHOD_GET, "mary", "10.0.0.1"), std::vector<int>{0});
  EXPECT_EQ(walk(page, HT_METHOD_POST, "mary"), std::vector<int>{0});  // only the POST entry applies
  EXPECT_EQ(walk(page, HT_METHOD_PUT, "john"), std::vector<int>{});    // none applies
  // Two entries for one file: the first that grants decides, else the last answer.
  EXPECT_EQ(walk(secret, HT_METHOD_GET, "mary"), (std::vector<int>{4, 0}));
  EXPECT_EQ(walk(secret, HT_METHOD_GET, "fred"), (std::vector<int>{4, 4}));
  EXPECT_EQ(walk(dir.path() + "/docs/a.txt", HT_METHOD_GET, ""), std::vector<int>{0});  // method names without case
  // A directory without an ACL file has none.
  EXPECT_EQ(walk(dir.path() + "/other/page.html", HT_METHOD_GET, "john"), std::vector<int>{-1});
}

TEST_F(AclFiles, EditedFileIsSeenAtTheNextOpen) {
  std::string acl = dir.write("d/.www_acl", "*.html : GET : alice\n");
  std::string page = dir.path() + "/d/p.html";
  EXPECT_EQ(walk(page, HT_METHOD_GET, "alice"), std::vector<int>{0});
  // An open ACL keeps its entries while the file is replaced.
  HTAAOpenAcl* open = HTAA_openAcl(page.c_str(), lthd);
  ASSERT_NE(open, nullptr);
  authtest::rewriteSameSecond(acl, "*.html : GET : bobby\n");
  EXPECT_EQ(walk(page, HT_METHOD_GET, "alice"), std::vector<int>{4});
  EXPECT_EQ(walk(page, HT_METHOD_GET, "bobby"), std::vector<int>{0});
  GroupDef* old = HTAA_nextAclEntry(open, page.c_str(), nullptr, HT_METHOD_GET, lthd);
  EXPECT_EQ(HTAA_userAndInetInGroup(old, "alice", "1.2.3.4", nullptr, nullptr, lthd), 0);
  HTAA_releaseAcl();
}

TEST_F(AclFiles, UnreadableFileRefuses) {
  // A file that exists but cannot be read, or whose existence cannot be
  // told, never falls back to "no ACL".
  dir.write("isdir/.www_acl/x", "");
  dir.write("loop/x", "");
  ASSERT_EQ(symlink(".www_acl", (dir.path() + "/loop/.www_acl").c_str()), 0);  // stat fails with ELOOP
  for (const char* sub : {"isdir", "loop"}) {
    std::string page = dir.path() + "/" + sub + "/p.html";
    std::string log = authtest::errorLines([&] { EXPECT_EQ(walk(page, HT_METHOD_GET, "x"), std::vector<int>{-10}); });
    EXPECT_NE(log.find("access is refused"), std::string::npos) << sub << ": " << log;
  }
}

TEST_F(AclFiles, MalformedLinesNeverGrant) {
  // Each file: a POST entry, the malformed line, and a GET entry for
  // Anybody. A malformed entry for the file ends the walk, so the Anybody
  // entry after it is never reached; a line without its fields is an entry
  // that never applies.
  const struct {
    const char* line;
    const char* logged;
    std::vector<int> answers;
  } cases[] = {
      {"p.html : GET : john mary\n", "line 2: Garbage after group definition", {}},
      {"p.html : GET : (john\n", "line 2: Expecting ')' closing user/group list", {}},
      {"p.html : GET : john }\n", "line 2: '}'", {}},
      {"p.html : GET : @\n", "line 2: Expected address part", {}},
      {"p.html : GET :\n", "line 2: Empty item not allowed", {}},
      {"p.html GET Anybody\n", "line 2: Empty item not allowed", {0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sub = "m" + std::to_string(n++);
    std::string acl =
        dir.write(sub + "/.www_acl", std::string("p.html : POST : Anybody\n") + c.line + "p.html : GET : Anybody\n");
    std::string page = dir.path() + "/" + sub + "/p.html";
    std::vector<int> answers;
    std::string log = authtest::errorLines([&] { answers = walk(page, HT_METHOD_GET, "mary"); });
    EXPECT_NE(log.find(acl + " at " + c.logged), std::string::npos) << c.line << log;
    EXPECT_EQ(answers, c.answers) << c.line;
  }
}

}  // namespace
