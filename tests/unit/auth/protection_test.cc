// Protection setups: setup files and inline blocks, their keys, syntax
// errors, reloads, and a request's current and default setup.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "auth_fixture.h"
#include "corvlib/assoc.h"
#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/request.h"
#include "server/auth/access_state.h"
#include "server/auth/group_file.h"
#include "server/auth/protection.h"
#include "server/utils/sthd.h"

namespace {

using authtest::TempDir;

std::string schemes(const HTAAProt* p) {
  std::string out;
  HTList* cursor = p->schemes;
  while (HTList_nextObject(&cursor)) out += std::to_string(reinterpret_cast<intptr_t>(cursor->object)) + " ";
  return out;
}

class Setups : public testing::Test {
 protected:
  LTHD* lthd = authtest::threadContext();
  TempDir dir;
  int files = 0;

  // Loads a setup file of this text; the error-log lines go to *log.
  HTAAProt* load(const std::string& text, std::string* log = nullptr, std::string* path = nullptr) {
    std::string p = dir.write("prot" + std::to_string(files++), text);
    if (path) *path = p;
    HTAAProt* setup = nullptr;
    std::string lines = authtest::errorLines([&] { setup = HTAAProt_new(p.c_str(), lthd); });
    if (log) *log = lines;
    return setup;
  }
  int grants(const HTAAProt* p, int slot, const char* user) {
    return HTAA_userAndInetInGroup(p->masks[slot], user, "1.2.3.4", nullptr, nullptr, lthd);
  }
};

TEST_F(Setups, FileKeys) {
  HTAAProt* p = load(
      "# a setup\n"
      "ServerId \"Our Realm\"\n"
      "PasswdFile : /etc/qel/passwd   # where the users are\n"
      "GroupFile C:\\groups\n"
      "GetMask alice,\n"
      "        bob\n"
      "Put-Mask admins\n"
      "Mask Anybody\n"
      "SubscriptionsMask carol\n"
      "acl-override enabled\n");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->broken, 0);
  EXPECT_EQ(schemes(p), "2 ");  // a password file and no AuthType: Basic
  EXPECT_STREQ(HTAAProt_serverId(p), "Our Realm");
  EXPECT_STREQ(HTAAProt_passwordFile(p), "/etc/qel/passwd");
  EXPECT_STREQ(HTAAProt_groupFile(p), "C:\\groups");  // the drive letter stays joined
  EXPECT_EQ(grants(p, HT_MASK_GET, "bob"), 0);
  EXPECT_EQ(grants(p, HT_MASK_GET, "carol"), 4);
  EXPECT_EQ(grants(p, HT_MASK_PUT, "admins"), 0);
  EXPECT_EQ(grants(p, HT_MASK_GENERAL, ""), 0);
  EXPECT_EQ(grants(p, HT_MASK_SUBSCRIPTIONS, "carol"), 0);
  EXPECT_EQ(p->masks[HT_MASK_POST], nullptr);
  EXPECT_EQ(p->aclOverride, 1);
  EXPECT_EQ(p->uidGid, nullptr);
}

TEST_F(Setups, SchemesAndFlags) {
  EXPECT_EQ(schemes(load("AuthType Basic, \n  Basic\n")), "2 2 ");
  EXPECT_EQ(schemes(load("AuthType Kerberos\n")), "");                  // no plug-in claims it
  EXPECT_EQ(schemes(load("AuthType Kerberos\nPasswdFile x\n")), "2 ");  // nothing offered: Basic
  EXPECT_EQ(schemes(load("ServerId x\n")), "");
  const struct {
    const char* value;
    int set;
  } flags[] = {{"enabled", 1}, {"true", 0}, {"on", 1}, {"YES", 1}, {"off", 0}, {"enable", 1}};
  for (const auto& f : flags) {
    EXPECT_EQ(load(std::string("ACLOverride ") + f.value + "\n")->aclOverride, f.set) << f.value;
  }
}

TEST_F(Setups, KeysMatchWholeWords) {
  // A longer key that begins with a known one is not that key: it is warned
  // about and has no effect.
  std::string log;
  HTAAProt* p = load("GetMaskExtra alice\nAuthorized-Users Basic\nPasswdFileX /x\nServerIdentity y\n", &log);
  EXPECT_EQ(p->broken, 0);
  EXPECT_EQ(p->masks[HT_MASK_GET], nullptr);
  EXPECT_EQ(schemes(p), "");
  EXPECT_EQ(HTAAProt_passwordFile(p), nullptr);
  // Nothing of them is kept, so not even a look-up by prefix finds them.
  EXPECT_EQ(HTAssoc_count(p->keys), 0);
  for (const char* key : {"GetMaskExtra", "Authorized-Users", "PasswdFileX", "ServerIdentity"}) {
    EXPECT_NE(log.find(std::string("unknown key \"") + key + "\""), std::string::npos) << log;
  }
}

TEST_F(Setups, SyntaxErrorsMarkTheSetupBroken) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"Mask Anybody\nPutMask john mary\n", 2},
      {"Mask Anybody\nGetMask @\n", 2},
      {"Mask Anybody\nDeleteMask (a, b\n", 2},
      {"ServerId\nMask Anybody\n", 1},
      {"ServerId a b\nMask Anybody\n", 1},
      {"Mask Anybody\n}\n", 2},
      {": x\nMask Anybody\n", 1},
      {"PasswdFile\n", 1},
  };
  for (const auto& c : cases) {
    std::string log, path;
    HTAAProt* p = load(c.text, &log, &path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HTAAProt_isBroken(p), 1) << c.text;
    std::string expected = "SYNTAX ERROR on line " + std::to_string(c.line) + " of protection file " + path;
    EXPECT_NE(log.find(expected), std::string::npos) << c.text << log;
  }
}

TEST_F(Setups, InlineBlocks) {
  // The block ends at '}', even in the middle of a line; what follows on
  // later lines is the configuration file's again.
  FILE* f = authtest::textStream("  ServerId inline\n  Mask Anybody }\nNextDirective x\n");
  HTAAProt* p = HTAAProt_parseInlined(f, "Protect", lthd);
  EXPECT_EQ(p->broken, 0);
  EXPECT_EQ(p->path, nullptr);
  EXPECT_STREQ(HTAAProt_serverId(p), "inline");
  EXPECT_EQ(grants(p, HT_MASK_GENERAL, ""), 0);
  char line[64] = {0};
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "NextDirective x\n");
  fclose(f);
  HTAAProt_delete(p, lthd);

  // A block whose '}' never comes, or a mask error before it.
  for (const char* text : {"ServerId x\nMask Anybody\n", "Mask @ }\nNext x\n"}) {
    f = authtest::textStream(text);
    std::string log = authtest::errorLines([&] { p = HTAAProt_parseInlined(f, "Defprot", lthd); });
    EXPECT_EQ(p->broken, 1) << text;
    EXPECT_NE(log.find("of inline protection directive Defprot"), std::string::npos) << log;
    fclose(f);
    HTAAProt_delete(p, lthd);
  }
}

TEST_F(Setups, EditedFilesTakeEffectAtTheNextLoad) {
  std::string path = dir.write("edited", "Mask alice\n");
  HTAAProt* first = HTAAProt_new(path.c_str(), lthd);
  EXPECT_EQ(HTAAProt_new(path.c_str(), lthd), first);  // unchanged: the same setup
  authtest::rewriteSameSecond(path, "Mask bobby\n");
  HTAAProt* second = HTAAProt_new(path.c_str(), lthd);
  ASSERT_NE(second, first);
  EXPECT_EQ(HTAAProt_find(path.c_str(), nullptr, lthd), second);
  EXPECT_EQ(grants(second, HT_MASK_GENERAL, "bobby"), 0);
  // Requests of the older configuration may still use the first one.
  EXPECT_EQ(grants(first, HT_MASK_GENERAL, "alice"), 0);

  // A file gone at the next load is not served from its old setup.
  unlink(path.c_str());
  std::string log = authtest::errorLines([&] { EXPECT_EQ(HTAAProt_new(path.c_str(), lthd), nullptr); });
  EXPECT_NE(log.find("unable to open protection setup file " + path + ", errno:  2"), std::string::npos) << log;
  log = authtest::errorLines([&] { EXPECT_EQ(HTAAProt_find(path.c_str(), nullptr, lthd), nullptr); });
  EXPECT_NE(log.find("unable to open protection setup file " + path), std::string::npos) << log;
}

TEST_F(Setups, RequestSetupsAndTheirErrors) {
  STHD* s = HTSthd(lthd);
  ASSERT_NE(s, nullptr);
  HTRqstObj request;
  std::string good = dir.write("good", "Mask Anybody\n");
  std::string bad = dir.write("bad", "Mask Anybody\nPutMask (x\n");
  authtest::errorLines([&] {
    HTAAProt_new(good.c_str(), lthd);
    HTAAProt_new(bad.c_str(), lthd);
  });
  auto reset = [&] { *HTAA_requestState(lthd) = HTAARequestState{}; };

  reset();
  HTAA_setDefaultProtection(&request, good.c_str(), nullptr, lthd);
  HTAA_setCurrentProtection(&request, nullptr, nullptr, lthd);  // Protect without a file: the default
  EXPECT_EQ(HTAA_requestState(lthd)->currentProt, HTAA_requestState(lthd)->defaultProt);
  EXPECT_EQ(HTAA_protectionSetupError(lthd), 0);

  const struct {
    const char* defprot;
    bool withDefault;
    const char* protect;
    bool withProtect;
    const char* logged;
  } errors[] = {
      {nullptr, false, nullptr, true, "Protection file not specified for Protect rule and default protection not set"},
      {nullptr, true, nullptr, false, "Protection file not given [obligatory for DefProt rule]"},
      {nullptr, false, "/no/such/setup", true, "unable to open protection setup file /no/such/setup"},
      {nullptr, false, "", true, ""},  // a broken setup: no new message
  };
  for (const auto& e : errors) {
    reset();
    std::string protect = e.protect && !*e.protect ? bad : (e.protect ? e.protect : "");
    std::string log = authtest::errorLines([&] {
      if (e.withDefault) HTAA_setDefaultProtection(&request, e.defprot, nullptr, lthd);
      if (e.withProtect) HTAA_setCurrentProtection(&request, e.protect ? protect.c_str() : nullptr, nullptr, lthd);
    });
    EXPECT_EQ(HTAA_protectionSetupError(lthd), 1) << e.logged;
    EXPECT_NE(log.find(e.logged), std::string::npos) << log;
  }
  reset();
}

}  // namespace
