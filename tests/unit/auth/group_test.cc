// Group definitions, the membership test and group files.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "auth_fixture.h"
#include "corvlib/dn.h"
#include "corvlib/list.h"
#include "server/auth/auth_lex.h"
#include "server/auth/group_file.h"

namespace {

using authtest::TempDir;

// Parses group definitions from short texts and group files, then asks whether a user at an
// address belongs to them. parse() resets the thread's lexer, reads one definition and hands it to
// the caller, who releases it with GroupDef_delete; a syntax error gives null. Membership answers
// are codes: 0 grants, 4 refuses the user, 5 refuses the address, and 7 comes from a null
// definition or one made of distinguished names. The file tests put a step in between: names are
// bound to the groups of a file, and that binding ends when the file is released.
GroupDef* parse(const std::string& text, LTHD* lthd) {
  FILE* f = authtest::textStream(text);
  HTLex_reset(lthd);
  GroupDef* def = HTAA_parseGroupDef(f, lthd);
  fclose(f);
  return def;
}

// An empty user is a request without a user name: "users" refuses it with 4, while "anyone" grants
// it with 0. The host is null where the case does not turn on a host name.
struct MemberCase {
  const char* definition;
  const char* user;
  const char* address;
  const char* host;
  int expected;
};

TEST(GroupDefinitions, Membership) {
  LTHD* lthd = authtest::threadContext();
  const MemberCase cases[] = {
      {"Anybody@(10.*.*.*)", "", "10.1.2.3", nullptr, 0},
      {"Anybody@(10.*.*.*)", "", "11.1.2.3", nullptr, 5},
      {"john, mary", "fred", "1.2.3.4", nullptr, 4},
      {"john, mary", "mary", "1.2.3.4", nullptr, 0},
      {"john, mary", "Mary", "1.2.3.4", nullptr, 4},  // user names are case-sensitive
      {"(john,\n mary)", "mary", "1.2.3.4", nullptr, 0},
      {"@(10.*.*.*)", "", "10.9.9.9", nullptr, 0},  // by address alone
      {"users", "", "1.2.3.4", nullptr, 4},         // any user, but there is none
      {"USERS", "x", "1.2.3.4", nullptr, 0},        // special words without case
      {"*", "x", "1.2.3.4", nullptr, 0},
      {"anyone", "", "1.2.3.4", nullptr, 0},
      {"john@10.*, Users@192.168.*", "mary", "192.168.0.7", nullptr, 0},
      {"john@10.*, Users@192.168.*", "mary", "10.0.0.7", nullptr, 4},
      // Networks in address/length form.
      {"Anybody@10.1.0.0/16", "", "10.1.200.3", nullptr, 0},
      {"Anybody@10.1.0.0/255.255.0.0", "", "10.2.0.3", nullptr, 5},
      // A numeric template never matches a host name, however it looks.
      {"Anybody@10.*.*.*", "", "203.0.113.5", "10.attacker.example", 5},
      // A name template needs a host name that resolves back to the client.
      {"Anybody@*.invalid", "", "203.0.113.5", "trusted.invalid", 5},
      {"Anybody@localhost", "", "127.0.0.1", "localhost", 0},
      {"Anybody@localhost", "", "203.0.113.5", "localhost", 5},
      // Distinguished names never grant.
      {"!\"CN=x, O=y\"", "x", "1.2.3.4", nullptr, 7},
  };
  for (const MemberCase& c : cases) {
    // A line end closes a definition, so one is added here; the break inside the parentheses of
    // the john and mary case does not close it.
    GroupDef* def = parse(std::string(c.definition) + "\n", lthd);
    ASSERT_NE(def, nullptr) << c.definition;
    EXPECT_EQ(HTAA_userAndInetInGroup(def, c.user, c.address, c.host, nullptr, lthd), c.expected)
        << c.definition << " user " << c.user << " from " << c.address;
    GroupDef_delete(def, lthd);
  }
  // A null definition is accepted and answers 7, so a caller without a mask gets a refusal, not a
  // grant.
  EXPECT_EQ(HTAA_userAndInetInGroup(nullptr, "x", "1.2.3.4", nullptr, nullptr, lthd), 7);
}

TEST(GroupDefinitions, DistinguishedNamePrefixList) {
  LTHD* lthd = authtest::threadContext();
  // The quoted text before the parenthesis is put in front of each name in the list: "O=corp, "
  // and "CN=b" become "O=corp, CN=b", the second entry.
  GroupDef* def = parse("!\"O=corp, \"(\"CN=a\", \"CN=b\")\n", lthd);
  ASSERT_NE(def, nullptr);
  auto* item = static_cast<GroupItem*>(HTList_slot(def->items, 0));
  ASSERT_EQ(HTList_length(item->dns), 2);
  EXPECT_STREQ(static_cast<GroupName*>(HTList_slot(item->dns, 1))->text, "O=corp, CN=b");
  GroupDef_delete(def, lthd);
}

TEST(GroupDefinitions, SyntaxErrorsGiveNoDefinition) {
  LTHD* lthd = authtest::threadContext();
  const struct {
    const char* text;
    int message;
  } cases[] = {
      {"john@\n", 429},       {"john@,\n", 423}, {"@(10.*, )\n", 424}, {"@(10.* 11.*\n", 425}, {"(john, ,)\n", 427},
      {"(john mary)\n", 428}, {",\n", 430},      {"john mary\n", 431}, {"john,\n", 430},       {"!(\n", 426},
  };
  // The same mistake has its own number inside parentheses: "(john mary)" gives 428, "john mary"
  // gives 431.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, lthd), nullptr) << c.text;
    // The two null arguments leave the thread's context as the only link to the failed parse, so
    // this must follow it before anything else is parsed.
    EXPECT_EQ(HTAA_groupSyntaxError(nullptr, nullptr, lthd), c.message) << c.text;
  }
}

TEST(GroupDefinitions, NetworksInAddressLengthForm) {
  const struct {
    const char* spec;
    const char* address;
    int expected;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", 1}, {"10.0.0.0/8", "11.0.0.1", 0}, {"192.168.1.0/255.255.255.0", "192.168.1.9", 1},
      {"0.0.0.0/0", "8.8.8.8", 1},     {"fd00::/8", "fd12::1", 1},    {"fd00::/8", "10.0.0.1", 0},
  };
  for (const auto& c : cases) {
    HTDn* dn = HTDn_parse(c.spec);
    ASSERT_NE(dn, nullptr) << c.spec;
    EXPECT_EQ(HTDn_match(dn, c.address), c.expected) << c.spec << " " << c.address;
    HTDn_free(dn);
  }
  for (const char* notSpec : {"10.*", "10.0.0.1", "10.0.0.0/33", "10.0.0.0/255.0.255.0", "host/8", "/8", "1.2.3.4/"}) {
    EXPECT_EQ(HTDn_parse(notSpec), nullptr) << notSpec;
  }
}

// Each test gets a new fixture object, hence its own temporary directory.
class GroupFiles : public testing::Test {
 protected:
  LTHD* lthd = authtest::threadContext();
  TempDir dir;

  // Reads the file, tests the definition against it and releases it.
  int check(const std::string& path, const std::string& definition, const char* user, const char* address) {
    GroupDef* def = parse(definition + "\n", lthd);
    // An ASSERT would not compile in a function that returns a value, since it leaves with a plain
    // return.
    EXPECT_NE(def, nullptr);
    GroupDefList* groups = HTAA_readGroupFile(path.c_str(), lthd);
    HTAA_resolveGroupReferences(def, groups);
    int rc = HTAA_userAndInetInGroup(def, user, address, nullptr, nullptr, lthd);
    // The release pairs with a successful read only, and it has to wait until after the membership
    // test because it undoes the name bindings.
    if (groups) HTAA_releaseGroupFile();
    GroupDef_delete(def, lthd);
    return rc;
  }
};

TEST_F(GroupFiles, GroupsAndNesting) {
  std::string path = dir.write("groups",
                               "# staff and their friends\n"
                               "staff: alice, bob\n"
                               "later: carol,\n"
                               "       staff@10.*\n"
                               "b: a\n"
                               "a: dave\r\n");
  EXPECT_EQ(check(path, "staff", "bob", "1.1.1.1"), 0);
  EXPECT_EQ(check(path, "staff", "carol", "1.1.1.1"), 4);
  EXPECT_EQ(check(path, "later", "alice", "10.0.0.1"), 0);  // a group inside a group
  EXPECT_EQ(check(path, "later", "alice", "11.0.0.1"), 4);
  EXPECT_EQ(check(path, "later", "carol", "11.0.0.1"), 0);
  // "a" is defined after "b": in b it is a user name.
  EXPECT_EQ(check(path, "b", "dave", "1.1.1.1"), 4);
  EXPECT_EQ(check(path, "b", "a", "1.1.1.1"), 0);
  EXPECT_EQ(check(path, "a", "dave", "1.1.1.1"), 0);
  // Without the group file the names are user names only.
  EXPECT_EQ(check(dir.path() + "/missing", "staff", "bob", "1.1.1.1"), 4);
}

TEST_F(GroupFiles, SyntaxErrorKeepsWhatCameBefore) {
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"ok: alice\nbad alice\nlate: bob\n", "line 2: Expecting field separator"},
      {"ok: alice\n: bob\nlate: bob\n", "line 2: Expecting group name"},
      {"ok: alice\nbad: (bob\nlate: bob\n", "line 2: Expecting ')' closing user/group list"},
      {"ok: alice\nbad: bob carol\nlate: bob\n", "line 2: Garbage after group definition"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.write("g" + std::to_string(n++), c.text);
    // The first check of each new file runs inside the capture, as this is the read that logs the
    // error.
    std::string log = authtest::errorLines([&] { EXPECT_EQ(check(path, "ok", "alice", "1.1.1.1"), 0) << c.text; });
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find(path), std::string::npos) << log;
    // Nothing after the error is defined, so it grants nobody by group.
    EXPECT_EQ(check(path, "late", "bob", "1.1.1.1"), 4) << c.text;
    // The faulty entry is dropped whole, even where bob had been read before the error, as in
    // "bad: bob carol".
    EXPECT_EQ(check(path, "bad", "bob", "1.1.1.1"), 4) << c.text;
  }
}

TEST_F(GroupFiles, ChangedFileIsReadAgain) {
  std::string path = dir.write("groups", "staff: alice\n");
  // This first read gives the later ones an old state that they must notice is out of date.
  EXPECT_EQ(check(path, "staff", "alice", "1.1.1.1"), 0);
  // Same size, same second: only the nanoseconds tell the edit.
  authtest::rewriteSameSecond(path, "staff: bobby\n");
  EXPECT_EQ(check(path, "staff", "alice", "1.1.1.1"), 4);
  EXPECT_EQ(check(path, "staff", "bobby", "1.1.1.1"), 0);
}

TEST_F(GroupFiles, SnapshotsOutliveAReplacement) {
  // One thread holds the old file while another reads the new one; both
  // resolve the same shared definition, each against its own snapshot.
  std::string path = dir.write("groups", "staff: alice\n");
  GroupDef* mask = parse("staff\n", lthd);
  ASSERT_NE(mask, nullptr);
  GroupDefList* old = HTAA_readGroupFile(path.c_str(), lthd);
  ASSERT_NE(old, nullptr);
  HTAA_resolveGroupReferences(mask, old);

  authtest::rewriteSameSecond(path, "staff: bobby\n");
  // No membership answer in these tests is -1, so the value shows whether the thread stored its
  // result.
  int other = -1;
  // The second reader needs a thread of its own because bindings belong to a thread's context;
  // join() makes its result visible here.
  std::thread([&] {
    LTHD* t = authtest::threadContext();
    GroupDefList* fresh = HTAA_readGroupFile(path.c_str(), t);
    HTAA_resolveGroupReferences(mask, fresh);
    other = HTAA_userAndInetInGroup(mask, "bobby", "1.1.1.1", nullptr, nullptr, t);
    HTAA_releaseGroupFile();
  }).join();
  EXPECT_EQ(other, 0);
  // The other thread's resolve and release left this thread's binding alone: it still sees alice
  // and not bobby.
  EXPECT_EQ(HTAA_userAndInetInGroup(mask, "alice", "1.1.1.1", nullptr, nullptr, lthd), 0);
  EXPECT_EQ(HTAA_userAndInetInGroup(mask, "bobby", "1.1.1.1", nullptr, nullptr, lthd), 4);
  HTAA_releaseGroupFile();
  // Released: the name is no longer bound to any group.
  EXPECT_EQ(HTAA_userAndInetInGroup(mask, "alice", "1.1.1.1", nullptr, nullptr, lthd), 4);
  GroupDef_delete(mask, lthd);
}

}  // namespace
