// Rating rule texts: clauses, expressions, URL lists and what is refused,
// and DefinePicsRule blocks read from a configuration file.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

#include "corvlib/list.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "tests/unit/pics/pics_fixture.h"

namespace {

using qeltest::parseRule;
using qeltest::ruleText;

// The filter line of a rule's dump.
std::string filterOf(const HTPicsRule* rule) {
  std::string dump = HTPicsRule_dump(rule);
  size_t at = dump.find(" filter ");
  // The match needs a blank on both sides, so the "filterlocal=" field of the first dump line
  // isn't taken for the filter. The 8 skipped characters are " filter " itself, and the ninth one
  // left out of the length is the newline that ends the dump: " filter none\n" gives "none".
  // Without a filter line the whole dump comes back, so a failed comparison shows it.
  return at == std::string::npos ? dump : dump.substr(at + 8, dump.size() - at - 9);
}

// The expression is put between double quotes unchanged, so it must hold none of its own. The
// quote and parenthesis added after it are the start of the tail that the excerpts of refused
// expressions end with.
std::string passRule(const std::string& expression) { return ruleText("filter (pass \"" + expression + "\")"); }

// Checks the parser through the dump. In the dump's interval notation a bracket turned inward
// includes its bound, one turned outward excludes it, and * is an open end: "<= 3" reads [*,3] and
// "< 3" reads ]*,3[. Equality becomes an interval with equal ends.
TEST(PicsRuleText, ExpressionsBecomeClauseTrees) {
  // The spellings =< and => count as <= and >=, and != turns into a notin list of one value.
  // Clauses side by side with no word between them join the combiner already in use, so "S.b = 2
  // S.c = 3" after an "and" gives one flat list of three.
  const struct {
    const char* expression;
    // The expected filter text, or "none" when the expression has to be refused. Below the table
    // the same word is the dump of an accepted rule that has no filter.
    const char* filter;
  } cases[] = {
      {"(S.v < 3)", "(S.v ]*,3[)"},
      {"(S.v <= 3)", "(S.v [*,3])"},
      {"(S.v > 1.5)", "(S.v ]1.5,*[)"},
      {"(S.v >= 1)", "(S.v [1,*])"},
      {"(S.v =< 2)", "(S.v [*,2])"},
      {"(S.v => 2)", "(S.v [2,*])"},
      {"(S.v = -1)", "(S.v [-1,-1])"},
      {"(S.v ir 1 - 4)", "(S.v ]1,4[)"},
      {"(S.v ir 2)", "(S.v ]2,0[)"},
      {"(S.a in 1, 2 ,3)", "(S.a in 1 2 3)"},
      {"(S.a notin 1 2)", "(S.a notin 1 2)"},
      {"(S.a != 4)", "(S.a notin 4)"},
      {"(S.a IN 0)", "(S.a in 0)"},
      {"(S.a = 1 and S.b = 2 S.c = 3)", "(and (S.a [1,1]) (S.b [2,2]) (S.c [3,3]))"},
      {"(S.a = 1 && S.b = 2)", "(and (S.a [1,1]) (S.b [2,2]))"},
      {"(S.a > 1 or (S.b < 2 and S.c = 0))", "(or (S.a ]1,*[) (and (S.b ]*,2[) (S.c [0,0])))"},
      {"((S.a = 1) || (S.b = 2))", "(or (S.a [1,1]) (S.b [2,2]))"},
      {"(android.vq = 1)", "(android.vq [1,1])"},  // "and" only as a word of its own
      {"(Unless-Prohibited)", "unless-prohibited"},
      {"'Unless-Prohibited'", "none"},  // only double quotes make the simple form: not an expression
  };
  for (const auto& c : cases) {
    std::string excerpt;
    // The excerpt isn't compared here; it serves the message of the assertion below, to show where
    // an expression that should parse was given up.
    qeltest::RulePtr rule = parseRule(passRule(c.expression), &excerpt);
    if (std::string(c.filter) == "none") {
      EXPECT_FALSE(rule) << c.expression;
      continue;
    }
    // An assertion and not an expectation, because filterOf needs a rule to dump.
    ASSERT_TRUE(rule) << c.expression << " near " << excerpt;
    EXPECT_EQ(filterOf(rule.get()), c.filter) << c.expression;
  }
  // Pass and block: the block expression joins inverted.
  std::string both = ruleText("filter (pass \"(S.a < 2)\" block \"(S.b > 1)\")");
  // An exclamation mark in front of a clause marks it as inverted. The temporary rule lives to the
  // end of the full expression, and filterOf returns a string of its own, so nothing points into
  // the rule afterwards.
  EXPECT_EQ(filterOf(parseRule(both).get()), "(and (S.a ]*,2[) !(S.b ]1,*[))");
  // A block expression alone still gets an "and" around it, with the inverted clause as its one
  // member, while a pass expression alone stands without a combiner.
  EXPECT_EQ(filterOf(parseRule(ruleText("filter (block \"(S.b > 1)\")")).get()), "(and !(S.b ]1,*[))");
  EXPECT_EQ(filterOf(parseRule(ruleText("filter (\"(S.b > 1)\")")).get()), "(S.b ]1,*[)");  // unnamed: pass
  // A rule text with no filter clause is accepted and dumps "none".
  EXPECT_EQ(filterOf(parseRule(ruleText("name (rulename \"x\")")).get()), "none");
}

// The excerpt begins at the token the parser could not accept, not at the start of the clause.
// Mixing "or" into an "and" list without parentheses points at the "or", a bad operator or a bad
// value points at the operator, and an eleventh list value points at that value.
TEST(PicsRuleText, RefusedTextsNameThePlaceOfTheError) {
  const struct {
    // A complete rule text. The entries built with passRule or ruleText carry the closing
    // parentheses of their wrappers, which is why so many excerpts end in several of them.
    std::string text;
    const char* excerpt;
  } cases[] = {
      {passRule("(S.a > 1 and S.b < 2 or S.c = 0)"), "or S.c = 0)\")))"},
      {passRule("((S.a = 1) (S.b = 2))"), "(S.b = 2))\")))"},
      {passRule("(S.a = 1"), "\")))"},
      {passRule("(Sa < 1)"), "Sa < 1)\")))"},
      {passRule("(.a < 1)"), ".a < 1)\")))"},
      {passRule("(S. < 1)"), "S. < 1)\")))"},
      {passRule("(S.a ~ 1)"), "~ 1)\")))"},
      {passRule("(S.a < x)"), "< x)\")))"},
      {passRule("()"), ")\")))"},
      {passRule("(and S.a < 1)"), "and S.a < 1)\")))"},
      {passRule("S.a < 1"), "S.a < 1\")))"},
      {passRule("(S.a < 1) x"), "x\")))"},
      {passRule("(S.a in 1 2 3 4 5 6 7 8 9 10 11)"), "11)\")))"},
      {ruleText("reqextension (\"http://x.example/ext\")"), "reqextension (\"http://x.example/ext\")))"},
      {ruleText("serviceinfo (name \"http://s/\" bureauurl \"nohost\")"), "nohost\")))"},
      {ruleText("serviceinfo (name \"http://s/\" bureau \"\")"), "\")))"},
      {ruleText("passURL (\"http://a/\" x)"), "x)))"},
      {ruleText("filter (pass)"), "pass)))"},
      {ruleText("filter (pass \"(S.a < 1)\""), ""},
      {"(PicsRule-1.0 (name (rulename \"x\"))) extra", "extra"},
      {"(PicsRule-2.0 ())", "PicsRule-2.0 ())"},
      {"PicsRule-1.0 ()", "PicsRule-1.0 ()"},
      // The excerpt stops after 40 characters, or before the third of three blanks.
      {passRule("(S.a < 1) 123456789012345678901234567890123456789012345"), "1234567890123456789012345678901234567890"},
      {passRule("(S.a < 1) ab   cd"), "ab  "},
  };
  for (const auto& c : cases) {
    // Preset so that the case with an empty excerpt, where the text runs out before its last
    // parenthesis, passes just when the parser has really written the empty string.
    std::string excerpt = "unset";
    EXPECT_FALSE(parseRule(c.text, &excerpt)) << c.text;
    EXPECT_EQ(excerpt, c.excerpt) << c.text;
  }
  // 21 subclauses are too many, both at a combiner and at the closing parenthesis.
  std::string twenty = "(S.a = 0";
  // Gives twenty comparisons, with the values 0 to 19, and leaves the parenthesis open so that
  // each check below can add its own ending.
  for (int i = 1; i < 20; ++i) twenty += " and S.a = " + std::to_string(i);
  EXPECT_TRUE(parseRule(passRule(twenty + ")")));
  EXPECT_FALSE(parseRule(passRule(twenty + " and S.a = 20)")));
  // Here the twenty-first clause follows without an "and", so no combiner word comes after the
  // limit is reached and the refusal has to come from the clause's own end.
  EXPECT_FALSE(parseRule(passRule(twenty + " S.a = 20)")));
  // Nesting is bounded: deep parentheses fail the rule instead of the stack.
  auto nested = [](int depth) { return std::string(depth, '(') + "S.a = 1" + std::string(depth, ')'); };
  // Sixty levels must stay usable and 100000 must be refused. The exact limit between the two
  // isn't fixed by this test.
  EXPECT_TRUE(parseRule(passRule(nested(60))));
  EXPECT_FALSE(parseRule(passRule(nested(100000))));
}

// One text covers clause order, odd spacing, comments, unknown clauses and alternative spellings,
// and the dump then shows what was kept. Words such as bureauURL and bureau, or
// available_with_content and available-with-content, set the same fields.
TEST(PicsRuleText, ClausesSetTheRuleAndItsServices) {
  qeltest::RulePtr rule = parseRule(
      "  ( PicsRule-1.0\n (\n"
      "   name (rulename \"R1\" description \"{kept}\") { a comment (\"with quotes\") }\n"
      "   source (sourceURL \"http://x.example/\")\n"
      "   optextension (extension-name \"http://x.example/opt\")\n"
      "   unknownclause (\"ignored\")\n"
      "   emptyclause ()\n"
      "   serviceinfo (\"http://s.example/v1\" shortname \"S\" bureauURL \"http://bureau.example/\"\n"
      "                Unknown \"pass\" default-value \"2.5\" ratfile (\"x\" (\"y\")))\n"
      "   serviceinfo (shortname \"T\" name '\"http://t.example/\"' available_with_content \"off\")\n"
      "   serviceinfo (bureau \"http://nameless.example/\")\n"
      "   passURL (\"http://a.example/\" \"http://b.example/x*\")\n"
      "   failURL (\"*.bad.example/*\")\n"
      "   filter (pass \"(S.v < 3)\")\n"
      " )\n)\n");
  ASSERT_TRUE(rule);
  EXPECT_EQ(HTPicsRule_dump(rule.get()),
            "rule \"R1\" active=1 filterlocal=1 useexpired=0\n"
            " service S \"http://s.example/v1\" bureau=http://bureau.example/ unknown=pass withcontent=1 default=2.5\n"
            " service T \"http://t.example/\" unknown=fail withcontent=0\n"
            " pass http://a.example/*\n"
            " pass http://b.example/x*\n"
            " fail *.bad.example/*\n"
            " filter (S.v ]*,3[)\n");
  // Services by short name and by URL, byte for byte.
  HTPicsBureauEntry* s = HTPicsRule_bureauByShortName(rule.get(), HTToken_for("S"));
  // The pointer found by short name is the one the lookup by URL has to return as well, so both
  // lookups must lead to the same entry and not to equal copies.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(HTPicsRule_bureauByService(rule.get(), "http://s.example/v1"), s);
  EXPECT_EQ(HTPicsRule_bureauByService(rule.get(), "HTTP://s.example/v1"), nullptr);
  EXPECT_EQ(HTPicsRule_bureauByShortName(rule.get(), HTToken_for("Z")), nullptr);
  // Only services whose labels come with the content are asked for.
  ASSERT_NE(rule->protocolRequest, nullptr);
  // T has withcontent=0 and is therefore absent. The blank before the closing braces belongs to
  // the text, since each service is followed by one.
  EXPECT_STREQ(rule->protocolRequest,
               "Protocol-Request: {PICS-1.1 {params full {services \"http://s.example/v1\" }}}\r\n");
  // The stored length leaves out the terminating null but counts the final line end.
  EXPECT_EQ(rule->protocolRequestLength, strlen(rule->protocolRequest));
  // When no service is left to ask for, the request is a null pointer and not a header with an
  // empty service list.
  EXPECT_EQ(parseRule(ruleText("serviceinfo (\"http://s/\" available-with-content \"no\")"))->protocolRequest, nullptr);
  // A rule without a name and filter has the defaults.
  qeltest::RulePtr plain = parseRule("(PicsRule-1.0 ())");
  ASSERT_TRUE(plain);
  // The name in this dump is a default text, so a rule without a name clause still has a name to
  // print.
  EXPECT_EQ(HTPicsRule_dump(plain.get()), "rule \"Unnamed Rule\" active=1 filterlocal=1 useexpired=0\n filter none\n");
  // An unterminated comment cuts the text there.
  EXPECT_TRUE(parseRule("(PicsRule-1.0 ()) { never closed"));
  // In the line above the rule was complete before the brace. Here both closing parentheses are
  // swallowed by the comment, so the rule stays open and is refused.
  EXPECT_FALSE(parseRule("(PicsRule-1.0 ( { never closed ))"));
}

// Covers the switches and the timetable of the extension clause. Its words are accepted with and
// without hyphens, and switch values in either case, as "YES" and "off" show.
TEST(PicsRuleText, VendorExtensionsScheduleTheRule) {
  qeltest::RulePtr rule =
      parseRule(ruleText("qel-sorvel-extensions (use-expired \"YES\" active-days \"0111110\" start-time \"08:00:00\" "
                         "end-time \"18:30:00\" active \"off\" filter-local \"no\")"));
  ASSERT_TRUE(rule);
  // Times are kept as numbers, so "08:00:00" is printed as 8:0:0. The seven day characters come
  // back in the order given.
  EXPECT_EQ(HTPicsRule_dump(rule.get()),
            "rule \"Unnamed Rule\" active=0 filterlocal=0 useexpired=1 days=0111110 time=8:0:0-18:30:0\n"
            " filter none\n");
  // Fewer day characters leave the other days; bad times are ignored, and
  // a time window without days leaves the rule never active.
  rule = parseRule(ruleText("qel-sorvel-extensions (activedays \"01\" starttime \"25:00:00\" endtime \"1:2\")"));
  ASSERT_TRUE(rule);
  // The second character of "01" sets day 1, and day 2, past the end of the string, stays 0.
  EXPECT_EQ(rule->activeDays[1], 1);
  EXPECT_EQ(rule->activeDays[2], 0);
  // Hour 25 is out of range and "1:2" lacks its seconds, so neither is taken and the window keeps
  // its defaults, from hour 0 to hour 24.
  EXPECT_EQ(rule->start.hour, 0);
  EXPECT_EQ(rule->end.hour, 24);
  rule = parseRule(ruleText("qel-sorvel-extensions (start-time \"24:60:60\")"));
  ASSERT_TRUE(rule);
  // A start time alone is enough to mark the rule as scheduled, though no day is set.
  EXPECT_EQ(rule->scheduled, 1);
  // The upper limits are inclusive: 24, 60 and 60 are accepted and stored as they are, with no
  // carry from the minutes into the hour.
  EXPECT_EQ(rule->start.minute, 60);
}

// Works on the clause records directly, without the parser, to pin down who owns a clause when an
// add is refused.
TEST(PicsRuleText, ClauseRecordsKeepTheirLimits) {
  HTPicsClause* all = HTPicsCombineClause_new();
  EXPECT_EQ(all->combined.op, HT_PICS_AND);
  // The last argument alternates between 0 and 1, so the limit is reached with both kinds of
  // entry. Each add returns 0 as long as there is room.
  for (int i = 0; i < HT_PICS_SUBCLAUSES_MAX; ++i)
    ASSERT_EQ(HTPicsCombineClause_add(all, HTPicsSimpleClause_new(), i % 2), 0);
  HTPicsClause* extra = HTPicsSimpleClause_new();
  // A full combiner answers with a nonzero code and does not take the clause, so extra still
  // belongs to the caller and has to be deleted separately below.
  EXPECT_NE(HTPicsCombineClause_add(all, extra, 0), 0);
  EXPECT_EQ(all->combined.count, HT_PICS_SUBCLAUSES_MAX);
  // A new simple clause starts with the result 1, and the refused add leaves that unchanged.
  EXPECT_EQ(extra->simple.result, 1);
  HTPicsClause_delete(extra);
  HTPicsClause_delete(all);  // frees the twenty subclauses (the sanitizer build sees a leak otherwise)
}

// In this locale strtod takes the comma as the decimal sign and would stop at the dot, reading
// "2.5" as 2. The rule and label parsers and the label formatter must not depend on that.
TEST(PicsRuleText, NumbersReadTheSameUnderADecimalCommaLocale) {
  // A writable array, because mkdtemp replaces the six X characters in place with the name it
  // creates.
  char dir[] = "/tmp/qelpicslocXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The locale is compiled into the temporary directory, so the machine needs its source
  // definitions but not an installed de_DE locale.
  std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << "localedef failed: the test needs the Debian package locales";
  // Must come before setlocale, which looks up the locale through LOCPATH.
  setenv("LOCPATH", dir, 1);
  ASSERT_TRUE(setlocale(LC_NUMERIC, "de_DE.UTF-8"));
  // Without this check the rest could pass in the plain C locale and prove nothing about the
  // comma.
  EXPECT_EQ(strtod("2,5", nullptr), 2.5);  // the locale is in force
  qeltest::RulePtr rule = parseRule(ruleText(
      "serviceinfo (name \"http://s/\" shortname \"S\" default-value \"1.25\") filter (pass \"(S.v < 2.5)\")"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(filterOf(rule.get()), "(S.v ]*,2.5[)");
  // 1.25 has an exact binary form, so comparing the float for equality is sound.
  EXPECT_EQ(HTPicsRule_bureauByShortName(rule.get(), HTToken_for("S"))->defaultValue, 1.25f);
  qeltest::Labels labels(rule.get(), "(PICS-1.1 \"http://s/\" l r (v 0.5:1.75))");
  ASSERT_EQ(labels.all().size(), 1u);
  // Values come out with three decimals and a dot, so the range 0.5:1.75 becomes 0.500:1.750.
  EXPECT_EQ(HTPicsLabel_formatFor(rule.get(), labels.all()[0], 0), "(PICS-1.1 \"http://s/\" l r (v 0.500:1.750 ))");
  // The locale belongs to the whole process, so it goes back to "C" for the tests that run
  // afterwards, and the directory it was loaded from is removed last.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  system((std::string("rm -rf ") + dir).c_str());
}

// ---- DefinePicsRule blocks in a configuration ----

class PicsRuleBlocks : public qeltest::SorvelConfigTest {
 protected:
  // Collects the rules in the order of the list, and nothing for a null configuration. The
  // pointers still belong to the configuration and are good for as long as it keeps its rules.
  std::vector<HTPicsRule*> rules(HTConfigData* c) {
    std::vector<HTPicsRule*> out;
    // The walk moves this copy of the list pointer, so the configuration's own pointer is
    // untouched.
    HTList* cur = c ? c->picsRules : nullptr;
    while (void* o = HTList_nextObject(&cur)) out.push_back(static_cast<HTPicsRule*>(o));
    return out;
  }
};

// The block as the configuration forms write it: a service whose short name
// comes before its name, YES for its labels in the content, applies-to among
// the extensions.
const char kFormBlock[] =
    "DefinePicsRule \"Kids\" {\n"
    "     (PicsRule-1.0\n"
    "          (\n"
    "          passurl ( \"http://a.example/\" )\n"
    "          serviceinfo (\n"
    "                      shortname \"S\"\n"
    "                      name \"http://rating.example/v1\"\n"
    "                      bureau \"http://bureau.example/\"\n"
    "                      available-with-content \"YES\"\n"
    "                      )\n"
    "          name     (\n"
    "                   rulename \"Kids\"\n"
    "                   description \"school hours\"\n"
    "                   )\n"
    "          qel-sorvel-extensions (\n"
    "               applies-to \"joe@127.0.0.1\"\n"
    "                    active-days \"0111110\"\n"
    "                    start-time \"08:00:00\"\n"
    "                    end-time \"16:00:00\"\n"
    "                    )\n"
    "           Filter (pass \"(S.v < 3)\")\n"
    "         )\n"
    "    )\n"
    "}\n";

TEST_F(PicsRuleBlocks, AFormWrittenBlockLoadsAsItsRule) {
  std::string errors;
  // The ServiceInfo block in front has a body that is no directive. It must be skipped as a block,
  // or its inner line would be reported as a bad directive below.
  HTConfigData* c =
      loadText(std::string("ServiceInfo x {\n  anything here\n}\n") + kFormBlock + "Port 8080\n", &errors);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(errors.find("PICS Rule"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  std::vector<HTPicsRule*> r = rules(c);
  // Checked with an assertion because the next line takes the first element.
  ASSERT_EQ(r.size(), 1u);
  // Shows that the short name may come before the name and that "Filter" and "passurl" are
  // accepted in this spelling. Of applies-to the dump prints just the word, not the address given.
  EXPECT_EQ(HTPicsRule_dump(r[0]),
            "rule \"Kids\" active=1 filterlocal=1 useexpired=0 days=0111110 time=8:0:0-16:0:0 appliesto\n"
            " service S \"http://rating.example/v1\" bureau=http://bureau.example/ unknown=fail withcontent=1\n"
            " pass http://a.example/*\n"
            " filter (S.v ]*,3[)\n");
  EXPECT_EQ(HTMyStaticConfig.port, 8080);  // the lines after the blocks are read as directives
}

TEST_F(PicsRuleBlocks, BadBlocksAreLoggedWithTheirLineAndTheLoadGoesOn) {
  std::string errors;
  HTConfigData* c = loadText(
      "# first line\n"
      "DefinePicsRule \"bad\" {\n"
      "  (PicsRule-1.0 ( filter (pass \"(S.a > 1 and S.b < 2 or S.c = 0)\") ))\n"
      "}\n"
      "DefinePicsRule \"worse\" {\n"
      "  not a rule\n"
      "}\n"
      "DefinePicsRule \"good\" {\n"
      "  (PicsRule-1.0 ( name (rulename \"good\") ))\n"
      "}\n"
      "DefinePicsRule \"open\" {\n"
      "  (PicsRule-1.0 ( name (rulename \"open\") ))\n",
      &errors);
  ASSERT_NE(c, nullptr);
  // The quoted excerpt ends in a blank where the block has its line break, and the two blocks with
  // errors are reported independently of each other.
  EXPECT_NE(errors.find("PICS Rule starting at line 2 could not be parsed. The error was detected near the text "
                        "\"or S.c = 0)\") )) \"."),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("at line 2 of " + dir.path() + "/qelproxy.conf"), std::string::npos) << errors;
  EXPECT_NE(errors.find("PICS Rule starting at line 5 could not be parsed. The error was detected near the text "
                        "\"not a rule \"."),
            std::string::npos)
      << errors;
  // The block that never reaches its "}" is dropped without a word.
  EXPECT_EQ(errors.find("line 11"), std::string::npos) << errors;
  // Two blocks fail to parse and one is never closed, which leaves "good" as the single rule.
  std::vector<HTPicsRule*> r = rules(c);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_STREQ(HTToken_text(r[0]->name), "good");
}

// The first rule has a readable group file and a valid applies-to, the second has neither.
// Comparing the two shows that each failure costs the rule just that one setting.
TEST_F(PicsRuleBlocks, GroupFilesAndAppliesToAreReadWithTheAccessControlCode) {
  // The returned path goes into the rule text and is later compared with the stored groupFile.
  std::string groups = dir.write("groups", "kids: joe, ann\n");
  std::string errors;
  HTConfigData* c = loadText(
      "DefinePicsRule \"g\" {\n"
      "  (PicsRule-1.0 ( qel-sorvel-extensions (groupfile \"" +
          groups +
          "\" appliesto \"kids\") ))\n"
          "}\n"
          "DefinePicsRule \"missing\" {\n"
          "  (PicsRule-1.0 ( qel-sorvel-extensions (groupfile \"" +
          dir.path() +
          "/nothere\" appliesto \"joe, (\") ))\n"
          "}\n",
      &errors);
  ASSERT_NE(c, nullptr);
  std::vector<HTPicsRule*> r = rules(c);
  ASSERT_EQ(r.size(), 2u);  // neither a missing group file nor a bad applies-to drops the rule
  EXPECT_NE(r[0]->appliesTo, nullptr);
  EXPECT_STREQ(r[0]->groupFile, groups.c_str());
  EXPECT_EQ(r[1]->appliesTo, nullptr);
  // The path of the missing file is still kept in the rule, although reading it failed.
  EXPECT_NE(r[1]->groupFile, nullptr);
  // Error 2 is ENOENT, for the file that doesn't exist.
  EXPECT_NE(errors.find("PICS rule group file couldn't be read, errno:  2"), std::string::npos) << errors;
  EXPECT_NE(errors.find("PICS rule applies-to couldn't be read."), std::string::npos) << errors;
  // A message with error 0 would mean that the readable group file had been reported too.
  EXPECT_EQ(errors.find("PICS rule group file couldn't be read, errno:  0"), std::string::npos) << errors;
}

TEST_F(PicsRuleBlocks, RulesThatPassLocalFilesPassThisServersUrls) {
  // Set before the load, because the added template is built from this host name and the
  // configured port.
  HTHostName_set("proxy.example");
  HTConfigData* c = loadText(
      "Port 8080\n"
      "DefinePicsRule \"a\" {\n"
      "  (PicsRule-1.0 ( qel-sorvel-extensions (filterlocal \"off\") ))\n"
      "}\n"
      "DefinePicsRule \"b\" {\n"
      "  (PicsRule-1.0 ( passURL (\"http://x.example/\") ))\n"
      "}\n");
  ASSERT_NE(c, nullptr);
  std::vector<HTPicsRule*> r = rules(c);
  ASSERT_EQ(r.size(), 2u);
  // Rule "a" names no pass URL, so this one entry was added by the load for filterlocal "off".
  ASSERT_EQ(HTList_length(r[0]->passUrls), 1);
  HTList* cur = r[0]->passUrls;
  EXPECT_STREQ(HTTemplate_pattern(static_cast<HTTemplate*>(HTList_nextObject(&cur))), "http://proxy.example:8080/*");
  EXPECT_EQ(HTList_length(r[1]->passUrls), 1);  // a rule that filters local files gets none
  // Dropping the rules sets the rating-filter flag.
  c->picsFilter = 0;
  // The flag is cleared first so that the 1 below can come from this call alone. The checks on r
  // have to stand before it, since the rules go with the list.
  HTPicsRule_deleteAll(c, lthd);
  EXPECT_EQ(c->picsRules, nullptr);
  EXPECT_EQ(c->picsFilter, 1);
}

}  // namespace
