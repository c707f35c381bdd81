// DefinePicsRule blocks: the rules the writers make, the heads and lists
// the readers give back, and every written rule read by the rule-language
// grammar the engine's rule parser follows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::Set;
using cfgtest::SetDir;

// Edits DefinePicsRule blocks in temporary configuration files and checks three results: what the
// calls return, the exact text written back, and how that text parses. Each test lays out files
// with SetDir, opens them as a Set, changes rules in memory and then calls write(). The inner
// scope ends the Set before the files are read back or dumped. ruleBlock gives the layout expected
// of a newly added rule, while head, list and setList turn C++ values into the pointer structures
// the calls take. rulesRead closes the loop by running the written files through the configuration
// dump.
std::string ruleBlock(const char* name, const char* description, const char* days, const char* start, const char* end) {
  std::string t = std::string("DefinePicsRule \"") + name + "\" {\n" +
                  "     (PicsRule-1.0\n"
                  "          (\n"
                  "          name     (\n"
                  "                   rulename \"" +
                  name + "\"\n" + "                   description \"" + description + "\"\n" +
                  "                   )\n"
                  "          qel-sorvel-extensions (\n";
  if (days) t += std::string("               active-days \"") + days + "\"\n";
  if (start) t += std::string("               start-time \"") + start + "\"\n";
  if (end) t += std::string("               end-time \"") + end + "\"\n";
  return t + "                                )\n         )\n    )\n}\n";
}

// Fills the fields by position: name, description, activeDays, startTime, endTime. The strings are
// borrowed and the casts only drop const, so a head made here must not have its strings changed or
// freed. A null field means the attribute is absent.
CfgPicsRuleHead head(const char* name, const char* description, const char* days = nullptr, const char* start = nullptr,
                     const char* end = nullptr) {
  return {const_cast<char*>(name), const_cast<char*>(description), const_cast<char*>(days), const_cast<char*>(start),
          const_cast<char*>(end)};
}

// The items of a list part, freed.
std::vector<std::string> list(CfgFile* files, const char* part, const char* rule, int* count = nullptr) {
  // Slot 0 carries the array's capacity, as an integer cast to a pointer, and the items come back
  // from slot 1 on. The other slots start out null, which ends the loop below even when nothing is
  // stored.
  char* items[22] = {reinterpret_cast<char*>(static_cast<intptr_t>(22))};
  int n = CfgGetPicsRuleList(files, part, items, rule);
  // This is the call's own return value, not the size of the vector. The two differ when a rule
  // holds more items than the array has room for.
  if (count) *count = n;
  std::vector<std::string> out;
  for (int i = 1; i < 22 && items[i]; ++i) {
    out.emplace_back(items[i]);
    // The strings belong to the caller once returned, so each is freed after it has been copied.
    free(items[i]);
  }
  return out;
}

// Sets a list part from the given items.
int setList(CfgFile* files, const char* part, const std::vector<std::string>& items, const char* rule) {
  // Items start at slot 1 here too, but slot 0 is null instead of a capacity, and a null after the
  // last item ends the array. The pointers lead into the strings of items, which outlive the call.
  std::vector<char*> array{nullptr};
  for (const std::string& i : items) array.push_back(const_cast<char*>(i.c_str()));
  array.push_back(nullptr);
  return CfgSetPicsRuleList(files, part, array.data(), rule);
}

// Every rule of the set reads by the rule grammar: the dump's picsrule
// lines, and no rule that failed to parse.
std::vector<std::string> rulesRead(const SetDir& dir) {
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  // A rule that failed to parse might merely be absent from the dump, so the error text is
  // searched as well. The check does not stop the test, and the caller still gets the rules that
  // were read.
  EXPECT_EQ(dump.errors.find("PICS Rule starting at line"), std::string::npos) << dump.errors;
  std::vector<std::string> rules;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    // Nine is the length of "picsrule " with its blank, so a longer word with the same beginning
    // does not match.
    if (line.compare(0, 9, "picsrule ") == 0) rules.push_back(line);
  }
  return rules;
}

TEST(CfgPicsRules, AddedRulesStandWhereTheyWereAskedFor) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\n"}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    CfgPicsRuleHead a = head("A", "first", "0111110", "08:00:00", "18:00:00");
    // A null description is not left out like a null day or time: the text expected below has a
    // description line with an empty string.
    CfgPicsRuleHead b = head("B rule", nullptr);
    CfgPicsRuleHead c = head("C", "third", "1000001");
    EXPECT_EQ(CfgAddPicsRule(set, &a, nullptr, 1), 1);
    // The last argument picks the side of the named rule: 2 puts C after A, and 1 in the next call
    // puts B before C. The file order is therefore A, B rule, C, although C was added before B.
    EXPECT_EQ(CfgAddPicsRule(set, &c, "A", 2), 1);
    EXPECT_EQ(CfgAddPicsRule(set, &b, "C", 1), 1);
    CfgPicsRuleHead bad = head("x\"y", "d");
    // A double quote in the name or a line break in the description would end the quoted string
    // early in the written block. Such a head is refused with 0, as is a null one, and the file
    // text compared below shows that nothing of it was added.
    EXPECT_EQ(CfgAddPicsRule(set, &bad, nullptr, 1), 0);
    bad = head("ok", "line\nbreak");
    EXPECT_EQ(CfgAddPicsRule(set, &bad, nullptr, 1), 0);
    EXPECT_EQ(CfgAddPicsRule(set, nullptr, nullptr, 1), 0);
    ASSERT_EQ(set.write(), 0);
  }
  EXPECT_EQ(dir.read(), "Port 80\n" + ruleBlock("A", "first", "0111110", "08:00:00", "18:00:00") +
                            ruleBlock("B rule", "", nullptr, nullptr, nullptr) +
                            ruleBlock("C", "third", "1000001", nullptr, nullptr));
  // Attributes missing from a block show up in the dump as defaults: days 0000000, start 0:0:0 and
  // end 24:60:60. B rule has all three defaults, C only the two times.
  EXPECT_EQ(rulesRead(dir),
            (std::vector<std::string>{"picsrule qelproxy.conf: \"A\" days=0111110 start=08:00:00 end=18:00:00",
                                      "picsrule qelproxy.conf: \"B rule\" days=0000000 start=0:0:0 end=24:60:60",
                                      "picsrule qelproxy.conf: \"C\" days=1000001 start=0:0:0 end=24:60:60"}));
}

TEST(CfgPicsRules, HeadsReadBackAsWrittenAndUpdatesKeepTheOtherAttributes) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\n" + ruleBlock("A", "first", "0111110", "08:00:00", "18:00:00")}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    CfgPicsRuleHead* a = CfgReadPicsRuleHead(set, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "A");
    EXPECT_STREQ(a->description, "first");
    EXPECT_STREQ(a->activeDays, "0111110");
    EXPECT_STREQ(a->startTime, "08:00:00");
    EXPECT_STREQ(a->endTime, "18:00:00");
    CfgFreePicsRuleHead(a);
    EXPECT_EQ(CfgReadPicsRuleHead(set, "a"), nullptr);  // names compare byte for byte
    // Setting a list returns 0 on success and -1 on refusal, whereas adding a rule or updating a
    // head returns 1 on success and 0 on refusal. The list is set before the rename so that its
    // survival can be checked afterwards.
    EXPECT_EQ(setList(set, "applies-to", {"joe@10.0.0.*", "ann@(*)"}, "A"), 0);
    // Rename, new description, no times, no days.
    CfgPicsRuleHead renamed = head("A two", "second text");
    EXPECT_EQ(CfgUpdatePicsRuleHead(set, &renamed, "A"), 1);
    // The first update renamed the rule, so nothing is called A any more and the same call now
    // fails.
    EXPECT_EQ(CfgUpdatePicsRuleHead(set, &renamed, "A"), 0);
    CfgPicsRuleHead* back = CfgReadPicsRuleHead(set, "A two");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->description, "second text");
    // A null field in an update removes the attribute instead of keeping the old value. The block
    // began with days and times, and the text check at the end finds no active-days line left.
    EXPECT_EQ(back->activeDays, nullptr);
    EXPECT_EQ(back->startTime, nullptr);
    CfgFreePicsRuleHead(back);
    EXPECT_EQ(list(set, "applies-to", "A two"), (std::vector<std::string>{"joe@10.0.0.*", "ann@(*)"}));
    ASSERT_EQ(set.write(), 0);
  }
  EXPECT_EQ(rulesRead(dir), (std::vector<std::string>{"picsrule qelproxy.conf: \"A two\" days=0000000 start=0:0:0 "
                                                      "end=24:60:60 appliesto=joe@10.0.0.*, ann@(*)"}));
  std::string text = dir.read();
  EXPECT_EQ(text.find("active-days"), std::string::npos) << text;
  EXPECT_NE(text.find("DefinePicsRule \"A two\" {\n"), std::string::npos) << text;
}

TEST(CfgPicsRules, ListPartsReadAndReplace) {
  // The layout differs on purpose from what the writers produce: other indentation, two items on
  // one line, and a serviceinfo part with name ahead of shortname. The written text can then show
  // which lines were replaced and which were left alone.
  const std::string rule =
      "DefinePicsRule \"R x\" {\n"
      "  (PicsRule-1.0\n"
      "   (\n"
      "   name ( rulename \"R x\" )\n"
      "   passurl (\n"
      "      \"http://a.example/\"  \"http://b.example/(x)\"\n"
      "      \"http://c.example/*\"\n"
      "      )\n"
      "   serviceinfo ( name \"http://rating.example/v1\" shortname \"S\" bureau \"http://bureau.example/\" )\n"
      "   )\n"
      "  )\n"
      "}\n";
  SetDir dir(Files{{"qelproxy.conf", "ConfigFile rules.conf\nPort 80\n"}, {"rules.conf", rule}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    // A rule is found in whichever file holds it.
    int count = 0;
    // The part name matches in any case, as passURL finds the passurl part. The rule name does
    // not, as the lookup of "r x" below comes back empty.
    EXPECT_EQ(list(set, "passURL", "R x", &count),
              (std::vector<std::string>{"http://a.example/", "http://b.example/(x)", "http://c.example/*"}));
    EXPECT_EQ(count, 3);
    // An item is one string in a fixed order: shortname, name, bureau, ratfile,
    // available-with-content. OPT1 stands in for a missing bureau and OPT2 for a missing ratfile,
    // and YES is given when the rule does not state the last value.
    EXPECT_EQ(list(set, "serviceinfo", "R x"),
              (std::vector<std::string>{"S http://rating.example/v1 http://bureau.example/ OPT2 YES"}));
    EXPECT_EQ(list(set, "failurl", "R x"), std::vector<std::string>{});
    EXPECT_EQ(list(set, "passurl", "r x"), std::vector<std::string>{});

    // Capacity: items beyond capacity - 2 are counted, not stored.
    char* small[4] = {reinterpret_cast<char*>(static_cast<intptr_t>(4))};
    // With capacity 4, slot 0 is the capacity and slot 3 the closing null, which leaves slots 1
    // and 2 for items. The return value is still 3, the full number in the rule, and only two
    // strings need freeing.
    EXPECT_EQ(CfgGetPicsRuleList(set, "passurl", small, "R x"), 3);
    EXPECT_NE(small[2], nullptr);
    EXPECT_EQ(small[3], nullptr);
    free(small[1]);
    free(small[2]);

    EXPECT_EQ(setList(set, "failurl", {"http://bad.example/"}, "R x"), 0);
    // Setting a part again replaces its items instead of adding to them, so only worse.example
    // reaches the file.
    EXPECT_EQ(setList(set, "failurl", {"http://worse.example/"}, "R x"), 0);
    EXPECT_EQ(setList(set, "passurl", {"http://a.example/", "http://d.example/"}, "R x"), 0);
    EXPECT_EQ(setList(set, "serviceinfo",
                      {"S http://rating.example/v1 http://bureau.example/ OPT2 YES",
                       "T http://other.example/v2 OPT1 "
                       "t.rat NO"},
                      "R x"),
              0);
    EXPECT_EQ(list(set, "serviceinfo", "R x"),
              (std::vector<std::string>{"S http://rating.example/v1 http://bureau.example/ OPT2 YES",
                                        "T http://other.example/v2 OPT1 t.rat NO"}));
    EXPECT_EQ(setList(set, "serviceinfo", {"T http://other.example/v2 OPT1 t.rat NO"}, "R x"), 0);
    EXPECT_EQ(list(set, "serviceinfo", "R x"), (std::vector<std::string>{"T http://other.example/v2 OPT1 t.rat NO"}));
    // A quote inside an item is refused with -1, and the passurl part keeps the two items set
    // before.
    EXPECT_EQ(setList(set, "passurl", {"http://\"quoted\""}, "R x"), -1);
    ASSERT_EQ(set.write(), 0);
  }
  // A part that did not exist, failurl, goes in right after the opening parenthesis of the body,
  // while replaced parts stay in their place. A single URL is written on one line and several get
  // a line each. Untouched lines keep their own indentation.
  EXPECT_EQ(dir.read("rules.conf"),
            "DefinePicsRule \"R x\" {\n"
            "  (PicsRule-1.0\n"
            "   (\n"
            "          failurl ( \"http://worse.example/\" )\n"
            "   name ( rulename \"R x\" )\n"
            "          passurl (\n"
            "             \"http://a.example/\"\n"
            "             \"http://d.example/\"\n"
            "             )\n"
            "          serviceinfo (\n"
            "                      shortname \"T\"\n"
            "                      name \"http://other.example/v2\"\n"
            "                      ratfile \"t.rat\"\n"
            "                      available-with-content \"NO\"\n"
            "                      )\n"
            "   )\n"
            "  )\n"
            "}\n");
  EXPECT_EQ(rulesRead(dir),
            (std::vector<std::string>{"picsrule rules.conf: \"R x\" days=0000000 start=0:0:0 end=24:60:60 "
                                      "service=T:http://other.example/v2:-:no pass=http://a.example/* "
                                      "pass=http://d.example/* fail=http://worse.example/*"}));
}

TEST(CfgPicsRules, FiltersCopiesAndRemovals) {
  SetDir dir(Files{{"qelproxy.conf", ruleBlock("A", "first", "1111111", nullptr, nullptr) + "Port 80\n" +
                                         ruleBlock("B", "second", nullptr, nullptr, nullptr)}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(CfgSetPicsFilter(set, "A", "  Filter (pass \"(S.v < 3)\")"), 1);
    // A second filter replaces the first, so the copy made below carries only the (S.v < 4)
    // expression. Leading blanks, as in the call before, are accepted.
    EXPECT_EQ(CfgSetPicsFilter(set, "A", "Filter (pass \"(S.v < 4)\")"), 1);
    EXPECT_EQ(CfgSetPicsFilter(set, "A", "Filter (pass \"(S.v < 4)\""), 0);  // parentheses do not balance
    // The text has to begin with Filter, and the braced comment in the next call is refused too,
    // even though its parentheses balance.
    EXPECT_EQ(CfgSetPicsFilter(set, "A", "Pass (x)"), 0);
    EXPECT_EQ(CfgSetPicsFilter(set, "A", "Filter (pass (x)) { comment }"), 0);
    EXPECT_EQ(CfgSetPicsFilter(set, "none", "Filter (pass (x))"), 0);
    // The copy of A, placed before B, parses: its name part is written anew.
    EXPECT_EQ(CfgCopyPicsRule(set, "A", "B", "A_1", 1), 0);
    EXPECT_EQ(CfgCopyPicsRule(set, "A", "B", "bad\"name", 1), -1);
    // An unknown source rule gives 0, the same value as a copy that was made. Only a check such as
    // reading the new head tells the two apart; a bad new name gives -1.
    EXPECT_EQ(CfgCopyPicsRule(set, "none", "B", "x", 1), 0);
    CfgPicsRuleHead* copy = CfgReadPicsRuleHead(set, "A_1");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->description, "first");
    EXPECT_STREQ(copy->activeDays, "1111111");
    CfgFreePicsRuleHead(copy);
    EXPECT_NE(CfgSetPicsFilter(set, "B", "Filter (block \"(S.v > 1)\")"), 0);
    // The line returned is the one that followed the removed filter, here the parenthesis closing
    // the rule's body. A second removal finds no filter and returns null.
    CfgLine* after = CfgRemovePicsFilter(set, "B");
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->text, "         )\n");
    EXPECT_EQ(CfgRemovePicsFilter(set, "B"), nullptr);
    // Removing the first rule, whose head is the file's first line, keeps the rest.
    CfgLine* removed = CfgRemovePicsRule(set, "A");
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed->text, "DefinePicsRule \"A\" {\n");
    EXPECT_STREQ(set.get()->first->text, "Port 80\n");
    EXPECT_EQ(CfgRemovePicsRule(set, "A"), nullptr);
    ASSERT_EQ(set.write(), 0);
  }
  std::string copy = ruleBlock("A_1", "first", "1111111", nullptr, nullptr);
  // The copy's name part is the one the head update writes.
  copy.replace(copy.find("          name     ("),
               std::string("          name     (\n                   rulename "
                           "\"A_1\"\n                   description \"first\"\n"
                           "                   )\n")
                   .size(),
               "          name      (\n                    rulename \"A_1\"\n                    description "
               "\"first\"\n                    )\n");
  // The search text matches only at the start of the line closing the rule's body, because the
  // parenthesis line before it is not followed by the shorter one. The filter thus becomes the
  // last part. This and the replacement above depend on ruleBlock's exact spacing, so a change
  // there must be repeated here.
  copy.insert(copy.find("         )\n    )\n}\n"), "           Filter (pass \"(S.v < 4)\")\n");
  EXPECT_EQ(dir.read(), "Port 80\n" + copy + ruleBlock("B", "second", nullptr, nullptr, nullptr));
  EXPECT_EQ(rulesRead(dir),
            (std::vector<std::string>{"picsrule qelproxy.conf: \"A_1\" days=1111111 start=0:0:0 end=24:60:60 "
                                      "passexpr=(S.v < 4)",
                                      "picsrule qelproxy.conf: \"B\" days=0000000 start=0:0:0 end=24:60:60"}));
}

// A rule written on one line has no line of its own inside its body, where
// a new part would go: the writers leave it as it is and fail.
TEST(CfgPicsRules, RulesWrittenOnOneLineAreNotEdited) {
  const std::string text = "DefinePicsRule \"T\" {\n  (PicsRule-1.0 ( name (rulename \"T\") ))\n}\n";
  SetDir dir(Files{{"qelproxy.conf", text}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    // Zero is the answer both for a rule that cannot be edited and for a name that does not exist.
    EXPECT_EQ(CfgPicsRuleEditable(set, "T"), 0);
    EXPECT_EQ(CfgPicsRuleEditable(set, "none"), 0);
    CfgPicsRuleHead h = head("T", "d", "1111111");
    EXPECT_EQ(CfgUpdatePicsRuleHead(set, &h, "T"), 0);
    // Each call reports the refusal with its own failure value: -1 for lists and copies, 0 for
    // heads and filters. The file is written afterwards all the same, and must come out byte for
    // byte as it was.
    EXPECT_EQ(setList(set, "passURL", {"http://a/"}, "T"), -1);
    EXPECT_EQ(CfgSetPicsFilter(set, "T", "Filter (pass \"(S.v < 3)\")"), 0);
    EXPECT_EQ(CfgCopyPicsRule(set, "T", nullptr, "T_1", 2), -1);
    ASSERT_EQ(set.write(), 0);
  }
  EXPECT_EQ(dir.read(), text);
  SetDir written(Files{{"qelproxy.conf", ruleBlock("A", "", nullptr, nullptr, nullptr)}});
  Set set(written.path());
  // The layout the writers themselves produce has to be editable, or an added rule could not be
  // changed later.
  EXPECT_EQ(CfgPicsRuleEditable(set, "A"), 1);
}

TEST(CfgPicsRules, WrittenRulesLoadThroughTheEnginesRuleParser) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\n"}});
  {
    Set set(dir.path());
    CfgPicsRuleHead a = head("A", "first", "0111110", "08:00:00", "18:00:00");
    ASSERT_EQ(CfgAddPicsRule(set, &a, nullptr, 1), 1);
    ASSERT_EQ(setList(set, "serviceinfo", {"S http://rating.example/v1 http://bureau.example/ OPT2 YES"}, "A"), 0);
    ASSERT_EQ(setList(set, "passurl", {"http://a.example/"}, "A"), 0);
    ASSERT_EQ(setList(set, "applies-to", {"joe@127.0.0.1"}, "A"), 0);
    ASSERT_EQ(CfgSetPicsFilter(set, "A", "Filter (pass \"(S.v < 3)\")"), 1);
    // The source also serves as the anchor, and 2 puts the copy after it. The copy is made last so
    // that it takes over the service, URL, user and filter parts as well.
    ASSERT_EQ(CfgCopyPicsRule(set, "A", "A", "A_1", 2), 0);
    ASSERT_EQ(set.write(), 0);
  }
  // This runs ahead of the possible skip below, so both rules are checked against the grammar even
  // when the engine's own parser is not there.
  EXPECT_EQ(rulesRead(dir).size(), 2u);
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  if (!dump.hasParser("PICS Rulz")) {
    GTEST_SKIP() << "the engine's rating-rule parser (\"PICS Rulz\", DefinePicsRule blocks) is not built yet";
  }
  EXPECT_EQ(dump.errors.find("PICS Rule starting at line"), std::string::npos) << dump.errors;
  // If no parser claimed the directive, the rules would go unread without any rule-parsing error.
  // The directive name is searched in lower case, as the message prints it.
  EXPECT_EQ(dump.errors.find("Bad configuration directive: \"definepicsrule\""), std::string::npos) << dump.errors;
}

}  // namespace
