// The protection directives of the configuration file: Protection blocks
// read through the real configuration loader.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "corvlib/list.h"
#include "server/auth/group_file.h"
#include "server/auth/protection.h"
#include "server/config/rule_db.h"
#include "server/utils/user_dirs.h"
#include "tests/unit/config/config_fixture.h"

namespace {

using qeltest::occurrences;

// Loads configuration texts through the fixture's loadText and checks what the protection
// directives leave behind. Named blocks are looked up in the configuration's list by named(),
// while Protect and DefProt directives are followed along the chain of rules in the order they
// were written. Both tests also collect the logged errors, so a refused directive is checked by
// its message as well as by the state it leaves. Masks are tried out with the membership test,
// where 0 means granted.
class ProtectionDirectives : public qeltest::ConfigTest {
 protected:
  // The list is walked with a local cursor, so the configuration's own pointer stays at the head.
  // Null means that no setup has the name, which differs from a setup that exists but is marked
  // broken.
  HTAAProt* named(HTConfigData* c, const char* name) {
    HTList* cursor = c->namedProtections;
    while (void* object = HTList_nextObject(&cursor)) {
      auto* record = static_cast<HTNamedProtection*>(object);
      if (strcmp(record->name, name) == 0) return record->setup;
    }
    return nullptr;
  }
};

TEST_F(ProtectionDirectives, NamedBlocks) {
  std::string errors;
  HTConfigData* c = loadText(
      "Protection admins {\n"
      "   ServerId \"Admin area\"\n"
      "   PasswdFile /etc/qel/admins   # the users\n"
      "   GetMask alice, bob\n"
      "}\n"
      "Protection oneline { Mask Anybody }\n"
      "Protection broken {\n"
      "   Mask (alice\n"
      "}\n"
      "Protection nobrace\n"
      "Protection open { ServerId x\n"
      "   Mask Anybody\n"
      "}\n"
      "MaxActiveThreads 7\n",
      &errors);
  ASSERT_NE(c, nullptr);
  HTAAProt* admins = named(c, "admins");
  ASSERT_NE(admins, nullptr);
  EXPECT_EQ(admins->broken, 0);
  EXPECT_STREQ(HTAAProt_serverId(admins), "Admin area");
  // GetMask fills the slot for GET alone, whereas a plain Mask, as in "oneline", fills the general
  // slot.
  EXPECT_EQ(HTAA_userAndInetInGroup(admins->masks[HT_MASK_GET], "bob", "1.1.1.1", nullptr, nullptr, lthd), 0);

  HTAAProt* oneline = named(c, "oneline");
  ASSERT_NE(oneline, nullptr);
  EXPECT_EQ(oneline->broken, 0);
  EXPECT_EQ(HTAA_userAndInetInGroup(oneline->masks[HT_MASK_GENERAL], "", "1.1.1.1", nullptr, nullptr, lthd), 0);

  // Syntax errors: logged with the line of the configuration file, and the
  // setup refuses every request.
  ASSERT_NE(named(c, "broken"), nullptr);
  EXPECT_EQ(named(c, "broken")->broken, 1);
  EXPECT_EQ(occurrences(errors, "SYNTAX ERROR on line 8 of inline protection directive broken."), 1) << errors;
  ASSERT_NE(named(c, "open"), nullptr);
  // Text may follow the '{' only if the block also closes on that line, as "oneline" does; here
  // the '}' comes two lines later.
  EXPECT_EQ(named(c, "open")->broken, 1);
  EXPECT_EQ(occurrences(errors, "SYNTAX ERROR on line 11 of inline protection directive open."), 1) << errors;
  // Without a '{' no setup is recorded at all, unlike the two broken blocks, which stay in the
  // list under their names.
  EXPECT_EQ(named(c, "nobrace"), nullptr);
  EXPECT_EQ(occurrences(errors, "expecting '{' to start protection definition of nobrace"), 1) << errors;

  // The lines after every block are directives again.
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  // The last line of the text took effect, so reading went on past the unclosed parenthesis and
  // the missing brace.
  EXPECT_EQ(HTMyStaticConfig.maxActiveThreads, 7);
}

TEST_F(ProtectionDirectives, ProtectAndDefProtRules) {
  // The setup file has to exist before loadText runs, because the load reads it.
  std::string setupFile = dir.write("site.prot", "Mask Anybody\n");
  std::string errors;
  HTConfigData* c = loadText(
      "Protection staff {\n  Mask alice\n}\n"
      "Protect /named/* staff\n"
      "Protect /file/* " +
          setupFile +
          " www.web 10.1.2.3\n"
          "DefProt /inline/* {\n  ServerId inline\n  UserId nobody\n  Mask Anybody\n}\n"
          "Protect /bound/* 10.9.9.9 { Mask bob }\n"
          "Protect /missing/* undefinedname\n",
      &errors);
  ASSERT_NE(c, nullptr);
  // Each rule keeps the line of its directive, an inline block's first line
  // included, so that what is found wrong later can name it.
  const std::string file = dir.path() + "/qelproxy.conf";
  int expectedLines[] = {4, 5, 6, 11, 12};
  int i = 0;
  for (const HTRuleEntry* rule = c->rules; rule; rule = rule->next, ++i) {
    // Stops the test before a sixth rule would index past the five expected lines.
    ASSERT_LT(i, 5);
    EXPECT_STREQ(rule->site.file, file.c_str());
    EXPECT_EQ(rule->site.line, expectedLines[i]) << rule->templateText;
  }
  EXPECT_EQ(occurrences(errors, "Config...... at line 12 of " + file), 1) << errors;
  // A rule the engine adds by itself comes from no line.
  HTRuleEntry* added =
      HTAppendRule_wrap(HT_RULE_PASS, "/later/*", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c, lthd);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->site.file, nullptr);

  const HTRuleEntry* r = c->rules;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->op, HT_RULE_PROTECT);
  // The same pointer, not an equal copy: the rule and the named list share one setup.
  EXPECT_EQ(r->protection, named(c, "staff"));

  r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->protectionFile, setupFile.c_str());
  EXPECT_STREQ(r->serverAddress, "10.1.2.3");
  ASSERT_NE(r->uidGid, nullptr);
  EXPECT_STREQ(r->uidGid->userName, "www");
  // The rule's setup file was read at the load, where requests find it.
  HTAAProt* loaded = HTAAProt_find(setupFile.c_str(), nullptr, lthd);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(HTAA_userAndInetInGroup(loaded->masks[HT_MASK_GENERAL], "", "1.1.1.1", nullptr, nullptr, lthd), 0);

  r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->op, HT_RULE_DEFPROT);
  ASSERT_NE(r->protection, nullptr);
  EXPECT_STREQ(HTAAProt_serverId(r->protection), "inline");
  ASSERT_NE(r->protection->uidGid, nullptr);  // an inline setup's own run-as identity
  EXPECT_STREQ(r->protection->uidGid->userName, "nobody");

  r = r->next;
  ASSERT_NE(r, nullptr);
  // The address in front of the '{' belongs to the rule, while the block behind it becomes the
  // rule's setup.
  EXPECT_STREQ(r->serverAddress, "10.9.9.9");
  ASSERT_NE(r->protection, nullptr);
  EXPECT_EQ(HTAA_userAndInetInGroup(r->protection->masks[HT_MASK_GENERAL], "bob", "1.1.1.1", nullptr, nullptr, lthd),
            0);

  r = r->next;
  ASSERT_NE(r, nullptr);
  // A rule with an undefined setup name is logged but stays in the chain with a null protection,
  // so code that walks the rules must expect null here.
  EXPECT_EQ(r->protection, nullptr);
  EXPECT_EQ(occurrences(errors, "Protection setup name undefined: undefinedname"), 1) << errors;
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
}

}  // namespace
