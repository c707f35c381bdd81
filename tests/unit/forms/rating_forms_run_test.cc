// The content-rating rule forms of advancedforms, run as a CGI program on a
// configuration with CR LF lines: the DefinePicsRule blocks they write are
// loaded by the engine's own rule parser (through cfgdump) without an error
// line, with the names, days, times, lists and services as posted; refused
// posts leave the file byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adv_post.h"
#include "cfg_dump.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

// Drives the rating-rule forms with posts and gets against a configuration in a temporary
// directory, then checks the returned pages, the bytes on disk and the rules that cfgDump reports.
// SetUp writes the configuration and records the errors it causes by itself; engineRules compares
// later errors with that record, so a complaint about a written rule fails the test. Posts build
// on the file left by the ones before, so their order decides the row numbers that later posts
// use.
class RatingForms : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.write("etc/qelproxy.conf", "ServerRoot " + dir_.path() + "\r\nPort 8080\r\n");
    // Must be taken before the first post. A test that points conf_ at other contents has to take
    // it again, or engineRules compares with the errors of a different set.
    baseErrors_ = qeltest::cfgDump(conf_).errors;
  }
  // Makes no check of its own, so tests of refusals use it directly; posted() adds the check of
  // the code.
  FormsRun post(const std::string& form, const Fields& fields) const {
    return advPost(dir_.path(), conf_, form, fields);
  }
  // The query goes into the environment as it stands, so callers encode it themselves, as in
  // Two+words for the rule "Two words".
  FormsRun get(const std::string& form, const std::string& query) const {
    Env env = {{"SERVER_ROOT", dir_.path()},
               {"RULE_FILE", conf_},
               {"REQUEST_METHOD", "GET"},
               {"PATH_INFO", "/x/" + form},
               {"QUERY_STRING", query}};
    return runForms(env, "", QEL_ADVANCEDFORMS);
  }
  // Posts and expects the code; the page for more checks.
  std::string posted(const std::string& form, const Fields& fields, const char* code = "1") const {
    FormsRun r = post(form, fields);
    // Not fatal: the test goes on after a wrong code, and the printed status message gives the
    // form's reason.
    EXPECT_EQ(codeOf(r.out), code) << form << ": " << statusMessage(r.out);
    return r.out;
  }
  // A rule made by the name form.
  void makeRule(const std::string& name, const Fields& more = {}) const {
    // Row 99 is past the rules made here, so new rules line up in the order of the calls.
    // FILTERDESC stands last so that a FILTERDESC opening the extra fields directly follows it; of
    // two fields of one name in a row the second counts.
    Fields f = {{"ACTION", "1"}, {"ACTIONA", "2"}, {"LIST", "99"}, {"FILTERNAME", name}, {"FILTERDESC", ""}};
    f.insert(f.end(), more.begin(), more.end());
    posted("PFHEAD", f);
  }
  // The engine's reading of the set: its rule lines, and no error line
  // beyond those of the set the test began with.
  std::vector<std::string> engineRules() const {
    qeltest::CfgDump d = qeltest::cfgDump(conf_);
    EXPECT_EQ(d.status, 0);
    // Compares the whole error text, so an error that vanishes fails the test as well as a new
    // one.
    EXPECT_EQ(d.errors, baseErrors_);
    std::vector<std::string> rules;
    size_t b = 0;
    while (b < d.out.size()) {
      size_t e = d.out.find('\n', b);
      // A last line without a line end still counts; b then moves past the size and ends the loop.
      if (e == std::string::npos) e = d.out.size();
      std::string line = d.out.substr(b, e - b);
      // The prefix is 12 characters long. What follows is kept as it is, so the lines for the
      // parts of a rule begin with a blank, as in " filter none", while the rule's own line does
      // not.
      if (line.rfind("engine-rule ", 0) == 0) rules.push_back(line.substr(12));
      b = e + 1;
    }
    return rules;
  }
  std::string file() const { return qeltest::readFile(conf_); }

  qeltest::TempDir dir_;
  std::string conf_;
  std::string baseErrors_;
};

TEST_F(RatingForms, RulesMadeByEveryFormLoadInTheEngineAsPosted) {
  // MON is posted twice in a row, off and then 1, and the second counts. The engine's days run
  // from Sunday to Saturday, so Monday to Friday read 0111110.
  makeRule("Kids rule", {{"FILTERDESC", "school hours"},
                         {"MON", "off"},
                         {"MON", "1"},
                         {"TUE", "1"},
                         {"WED", "1"},
                         {"THU", "1"},
                         {"FRI", "1"},
                         {"STARTTIME", "8:00"},
                         {"ENDTIME", "16:30:15"}});
  // With Kids rule in row 1 these take rows 2 and 3. The copy of R becomes R_2 in row 4, deleting
  // row 3 moves it up, and R is still row 2 when it is renamed.
  makeRule("R");
  makeRule("R_10");
  std::string summary = posted("PFSINFO", {{"ACTION", "1"},
                                           {"FILTERNAME", "Kids rule"},
                                           {"SHORTNAME", "S"},
                                           {"SERVICENAMEURL", "http://rating.example/v1"},
                                           {"BUREAUURL", "http://bureau.example/"},
                                           {"AVAILWITHCONTENT", "NO"}});
  EXPECT_EQ(statusMessage(summary), "Service Information updated for current PICS filter");
  // ACTION 2 with LIST 1 places T after S. T posts neither BUREAUURL nor AVAILWITHCONTENT, so its
  // expected line has no bureau and withcontent=1, where S, posted with NO, has withcontent=0.
  posted("PFSINFO", {{"ACTION", "2"},
                     {"LIST", "1"},
                     {"FILTERNAME", "Kids rule"},
                     {"SHORTNAME", "T"},
                     {"SERVICENAMEURL", "http://other.example/v2"}});
  // The engine reports the condition S.v < 3 as the range ]*,3[, which has no lower bound and
  // leaves out 3 itself.
  posted("PFACOND", {{"ACTION", "3"}, {"FILTERNAME", "Kids rule"}, {"FILTERTEXT", "filter (pass \"(S.v < 3)\")"}});
  posted("PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "Kids rule"}, {"PASSURL", "http://a.example/"}});
  // Inserts after row 1, and at a place beyond the end (kept at the end).
  posted("PFFAIL", {{"ACTION", "1"}, {"FILTERNAME", "Kids rule"}, {"FAILURL", "http://b.example/"}});
  posted("PFFAIL", {{"ACTION", "1"}, {"LIST", "9"}, {"FILTERNAME", "Kids rule"}, {"FAILURL", "http://d.example/"}});
  // The list holds b and d by now, so placing c after row 1 gives b, c, d, the order expected from
  // the engine.
  posted("PFFAIL", {{"ACTION", "2"}, {"LIST", "1"}, {"FILTERNAME", "Kids rule"}, {"FAILURL", "http://c.example/"}});
  posted("PFUSER", {{"ACTION", "1"}, {"FILTERNAME", "Kids rule"}, {"APPLIESTO", "joe@127.0.0.1"}});
  posted("PFUSER", {{"ACTION", "1"}, {"FILTERNAME", "Kids rule"}, {"APPLIESTO", "ann@127.0.0.2"}});
  // Copy row 2 (R) after row 3: R_1 counts as taken, as R_10 begins with it.
  std::string copied = posted("PFMAN", {{"ACTION", "2"}, {"LISTC", "2"}, {"ACTIONB", "2"}, {"LISTD", "3"}});
  EXPECT_EQ(statusMessage(copied), "DefinePicsRule directive successfully copied.");
  // Delete R_10 (row 3).
  posted("PFMAN", {{"ACTION", "4"}, {"LISTF", "3"}});
  // Rename R: the head form updates a rule by its row.
  posted(
      "PFHEAD",
      {{"ACTION", "3"}, {"LIST", "2"}, {"FILTERNAME", "R renamed"}, {"FILTERDESC", "d"}, {"SUN", "1"}, {"SAT", "1"}});

  EXPECT_NE(file().find("\r\nPort 8080\r\n"), std::string::npos) << "unchanged lines keep their CR LF";
  // A rule made without times reads 0:0:0-24:60:60, and 8:00 gains its seconds as 8:0:0. R_2 was
  // copied before the rename, so it keeps R's empty days, while the renamed rule has Sunday and
  // Saturday, 1000001.
  EXPECT_EQ(engineRules(),
            (std::vector<std::string>{
                "rule \"Kids rule\" active=1 filterlocal=1 useexpired=0 days=0111110 time=8:0:0-16:30:15 appliesto",
                " service S \"http://rating.example/v1\" bureau=http://bureau.example/ unknown=fail withcontent=0",
                " service T \"http://other.example/v2\" unknown=fail withcontent=1",
                " pass http://a.example/*",
                " fail http://b.example/*",
                " fail http://c.example/*",
                " fail http://d.example/*",
                " filter (S.v ]*,3[)",
                "rule \"R renamed\" active=1 filterlocal=1 useexpired=0 days=1000001 time=0:0:0-24:60:60",
                " filter none",
                "rule \"R_2\" active=1 filterlocal=1 useexpired=0 days=0000000 time=0:0:0-24:60:60",
                " filter none",
            }));
  // The engine's line says only that the rule has an appliesto part, so the user names are checked
  // on the form's page.
  std::string users = get("PFUSER", "Kids+rule").out;
  EXPECT_NE(users.find("<td>joe@127.0.0.1</td>"), std::string::npos) << users;
  EXPECT_NE(users.find("<td>ann@127.0.0.2</td>"), std::string::npos) << users;
}

// Deleting an item keeps the others in order; a list of 20 takes no more.
TEST_F(RatingForms, ListsDeleteInPlaceAndStopAtTwentyItems) {
  makeRule("L");
  // In round i the list holds i - 1 items, so row i is just past its end and the URLs stand in
  // order from f1 to f20.
  for (int i = 1; i <= 20; ++i) {
    posted("PFFAIL", {{"ACTION", "1"},
                      {"LIST", std::to_string(i)},
                      {"FILTERNAME", "L"},
                      {"FAILURL", "http://f" + std::to_string(i) + ".example/"}});
  }
  // Taken with the list full, so that the refused 21st URL can be shown to leave no trace.
  std::string before = file();
  FormsRun full = post("PFFAIL", {{"ACTION", "1"}, {"FILTERNAME", "L"}, {"FAILURL", "http://x.example/"}});
  EXPECT_EQ(statusMessage(full.out), "Max 20 items allowed.");
  EXPECT_EQ(codeOf(full.out), "3");
  EXPECT_EQ(file(), before);
  posted("PFFAIL", {{"ACTION", "4"}, {"LIST", "2"}, {"FILTERNAME", "L"}});
  std::vector<std::string> rules = engineRules();
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(rules.size(), 21u);  // the rule, 19 fail URLs and its filter
  // Index 0 is the rule's own line, so item n is at index n: with f2 gone, f3 is at 2 and f20 at
  // 19.
  EXPECT_EQ(rules[1], " fail http://f1.example/*");
  EXPECT_EQ(rules[2], " fail http://f3.example/*");
  EXPECT_EQ(rules[19], " fail http://f20.example/*");
}

// Every refusal leaves the file as it was, byte for byte.
TEST_F(RatingForms, RefusalsLeaveTheFileAsItWas) {
  // A is row 1 and B row 2, and A gets one pass URL. The cases rely on this: rows 5 and 7 do not
  // exist, and A's list is not empty when row 5 of it is asked for.
  makeRule("A");
  makeRule("B");
  posted("PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"PASSURL", "http://a.example/"}});
  struct Case {
    const char* form;
    Fields fields;
    const char* message;  // the beginning of the status message
  };
  const Case cases[] = {
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERNAME", "C"}, {"STARTTIME", "8h"}}, "Incorrect value: STARTTIME"},
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERNAME", "C"}, {"ENDTIME", "25:00"}}, "Incorrect value: STARTTIME"},
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERNAME", "C\"x"}}, "Incorrect value: FILTERNAME"},
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERNAME", "C{x"}}, "Incorrect value: FILTERNAME"},
      {"PFHEAD",
       {{"ACTION", "1"}, {"FILTERNAME", "C"}, {"FILTERDESC", "a \"b\""}},
       "Incorrect value: The value may not hold a double quote"},
      {"PFHEAD",
       {{"ACTION", "1"}, {"FILTERNAME", "C"}, {"FILTERDESC", "x\r\nServerInit evil.so:init"}},
       "Incorrect value: A value holds a control character"},
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERDESC", "no name"}}, "PICS Filter Name"},
      {"PFHEAD", {{"ACTION", "1"}, {"FILTERNAME", "a"}}, "DefinePicsRule already exists"},
      {"PFHEAD", {{"ACTION", "3"}, {"LIST", "2"}, {"FILTERNAME", "a"}}, "DefinePicsRule already exists"},
      {"PFHEAD", {{"ACTION", "3"}, {"LIST", "7"}, {"FILTERNAME", "Z"}}, "PICS Filter Name"},
      {"PFACOND",
       {{"ACTION", "3"}, {"FILTERNAME", "A"}, {"FILTERTEXT", "Filter ((pass \"x\")"}},
       "Mismatched brackets"},
      {"PFACOND", {{"ACTION", "3"}, {"FILTERNAME", "A"}, {"FILTERTEXT", "Pass (x)"}}, "Invalid syntax"},
      {"PFACOND", {{"ACTION", "3"}, {"FILTERNAME", "A"}}, "PICS Filter Name"},
      {"PFUSER", {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"APPLIESTO", "joe"}}, "User address should be"},
      {"PFUSER", {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"APPLIESTO", "joe@a, ann@b"}}, "Incorrect value: APPLIESTO"},
      {"PFPASS",
       {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"PASSURL", "http://q.example/\""}},
       "Incorrect value: The value may not hold a double quote"},
      {"PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "A"}}, "PICS Filter Name"},
      {"PFPASS",
       {{"ACTION", "3"}, {"LIST", "5"}, {"FILTERNAME", "A"}, {"PASSURL", "http://q/"}},
       "There are no entries"},
      {"PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "nosuch"}, {"PASSURL", "http://q/"}}, "There are no entries"},
      {"PFSINFO", {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"SHORTNAME", "S"}}, "Required fields are missing"},
      {"PFSINFO",
       {{"ACTION", "1"},
        {"FILTERNAME", "A"},
        {"SHORTNAME", "S"},
        {"SERVICENAMEURL", "http://r/"},
        {"BUREAUURL", "bureau.example"}},
       "Incorrect value: BUREAUURL"},
      {"PFSINFO",
       {{"ACTION", "1"},
        {"FILTERNAME", "A"},
        {"SHORTNAME", "S"},
        {"SERVICENAMEURL", "http://r/"},
        {"BUREAUURL", "http:///x"}},
       "Incorrect value: BUREAUURL"},
      {"PFSINFO",
       {{"ACTION", "1"}, {"FILTERNAME", "A"}, {"SHORTNAME", "S T"}, {"SERVICENAMEURL", "http://r/"}},
       "Incorrect value: SHORTNAME"},
      {"PFMAN", {{"ACTION", "2"}, {"LISTC", "5"}}, "There are no entries to modify."},
      {"PFMAN", {{"ACTION", "4"}, {"LISTF", "5"}}, "There are no entries to modify."},
  };
  // One snapshot serves all cases, since a refused post leaves the file ready for the next.
  const std::string before = file();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + formBody(c.fields));
    FormsRun r = post(c.form, c.fields);
    EXPECT_EQ(codeOf(r.out), "3");
    // A prefix test, as the table holds just the beginning of the messages.
    EXPECT_EQ(statusMessage(r.out).rfind(c.message, 0), 0u) << statusMessage(r.out);
    // Compared inside the loop, so that the trace names the post that changed the file.
    EXPECT_EQ(file(), before);
  }
}

// The head form: a day not posted is '0'; the page of a rule asked for by
// name posts back the rule's own row; a head post leads to the summary.
TEST_F(RatingForms, HeadPagesShowAndPostTheRuleTheyAreAbout) {
  makeRule("First");
  // ACTIONA 2 with LIST 1 puts the new rule after First, in row 2, which the page and the list
  // below must show.
  std::string summary = posted("PFHEAD", {{"ACTION", "1"},
                                          {"ACTIONA", "2"},
                                          {"LIST", "1"},
                                          {"FILTERNAME", "Two words"},
                                          {"FILTERDESC", "<b>&"},
                                          {"SUN", "1"},
                                          {"FRI", "1"}});
  EXPECT_EQ(statusMessage(summary), "DefinePicsRule directive successfully created");
  // The posted <b>& must come back escaped, or the browser would take it as markup.
  EXPECT_NE(summary.find("<td id=\"description\">&lt;b&gt;&amp;</td>"), std::string::npos) << summary;
  // Posted days are set in strong and the others plain, so looking for a day together with its
  // neighbour checks both forms.
  EXPECT_NE(summary.find("<strong>Sunday</strong>\nMonday\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("<strong>Friday</strong>\nSaturday\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("href=\"PFPASS?Two+words\""), std::string::npos) << summary;
  // Sunday is the first digit and Friday the sixth, which gives 1000010.
  EXPECT_NE(file().find("active-days \"1000010\""), std::string::npos) << file();

  std::string page = get("PFHEAD", "Two+words").out;
  // The update goes by row, so a page carrying another row would make its post overwrite a
  // different rule.
  EXPECT_NE(page.find("name=\"LIST\" value=\"2\""), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"FILTERNAME\" size=\"40\" value=\"Two words\""), std::string::npos) << page;
  EXPECT_EQ(statusMessage(page), "Edit basic filter information for this filter");

  std::string list = get("PFMAN", "").out;
  EXPECT_NE(list.find("<tr><td>2</td><td>Two words</td></tr>"), std::string::npos) << list;

  // A rule that is not there is offered as a new one, not as an edit of the
  // first rule.
  std::string missing = get("PFHEAD", "No+such").out;
  // ACTION 1 creates a rule, where 3 would update the one in the posted row.
  EXPECT_NE(missing.find("name=\"ACTION\" value=\"1\""), std::string::npos) << missing;
  EXPECT_EQ(statusMessage(missing), "Enter basic filter information for a new filter");
}

// The rules are counted over every file of the set; a rule of an included
// file is listed, edited where it stands and read there by the engine.
TEST_F(RatingForms, RulesOfIncludedFilesAreListedAndEdited) {
  // Inc has its body spread over several lines, which leaves room for new parts; Tiny has it on
  // one. Both must survive the edits of the other rules.
  std::string rules = dir_.write("etc/rules.conf",
                                 "DefinePicsRule \"Inc\" {\r\n"
                                 "  (PicsRule-1.0\r\n"
                                 "    (\r\n"
                                 "    name (rulename \"Inc\")\r\n"
                                 "    )\r\n"
                                 "  )\r\n"
                                 "}\r\n"
                                 "DefinePicsRule \"Tiny\" {\r\n"
                                 "  (PicsRule-1.0 ( name (rulename \"Tiny\") ))\r\n"
                                 "}\r\n");
  conf_ = dir_.write("etc/qelproxy.conf", "ServerRoot " + dir_.path() + "\r\nConfigFile " + rules + "\r\n");
  // The set now has different contents, so the errors recorded by SetUp no longer apply.
  baseErrors_ = qeltest::cfgDump(conf_).errors;
  // Main is listed as row 1 although the included rules were there first, so Inc is row 2, the row
  // the head post below names.
  makeRule("Main");
  std::string list = get("PFMAN", "").out;
  EXPECT_NE(list.find("<tr><td>1</td><td>Main</td></tr>"), std::string::npos) << list;
  EXPECT_NE(list.find("<tr><td>2</td><td>Inc</td></tr>"), std::string::npos) << list;
  // A rule written on one line has no line inside its body for a new part:
  // it is left as it is.
  std::string before = qeltest::readFile(rules);
  FormsRun compact = post("PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "Tiny"}, {"PASSURL", "http://t.example/"}});
  EXPECT_EQ(statusMessage(compact.out).rfind("This rule is written on too few lines", 0), 0u) << compact.out;
  EXPECT_EQ(qeltest::readFile(rules), before);
  posted("PFPASS", {{"ACTION", "1"}, {"FILTERNAME", "Inc"}, {"PASSURL", "http://inc.example/"}});
  // Posts the rule's own name again: an update may keep its name, and only the name of a different
  // rule counts as taken.
  posted("PFHEAD", {{"ACTION", "3"}, {"LIST", "2"}, {"FILTERNAME", "Inc"}, {"STARTTIME", "9:15"}});
  // The URL is in the included file as posted; the engine's line for it ends in an added *.
  EXPECT_NE(qeltest::readFile(rules).find("passURL ( \"http://inc.example/\" )"), std::string::npos)
      << qeltest::readFile(rules);
  // Inc posted no days, so its head update wrote them all as 0. Tiny never had a head post and its
  // text holds neither days nor times, so its line shows none.
  EXPECT_EQ(engineRules(), (std::vector<std::string>{
                               "rule \"Main\" active=1 filterlocal=1 useexpired=0 days=0000000 time=0:0:0-24:60:60",
                               " filter none",
                               "rule \"Inc\" active=1 filterlocal=1 useexpired=0 days=0000000 time=9:15:0-24:60:60",
                               " pass http://inc.example/*",
                               " filter none",
                               "rule \"Tiny\" active=1 filterlocal=1 useexpired=0",
                               " filter none",
                           }));
}

}  // namespace
