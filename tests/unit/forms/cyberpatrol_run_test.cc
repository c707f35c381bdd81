// The content-filter form run as advancedforms with a CGI environment: what
// it writes is read back by the list generator (cplistgen, which loads the
// set with the engine's own parser), stored values survive a save of the
// page as shown, refused values write nothing, and the generator is started
// with an argument vector after the write, its output shown as text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "forms_run.h"
#include "program_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

// The installation directory of the built programs (build/bin/..).
std::string buildHome() {
  std::string p = QEL_CPLISTGEN;
  p = p.substr(0, p.rfind('/'));
  return p.substr(0, p.rfind('/'));
}

// A check box as the page posts it: the hidden "off", then the ticked box.
std::string box(const std::string& name, const std::string& value = "") {
  return "&" + name + "=off" + (value.empty() ? "" : "&" + name + "=" + value);
}

// Every weekday box, with the days given ticked.
std::string days(const std::vector<std::string>& ticked) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string body;
  for (const char* d : kDays) {
    std::string field = std::string("CYBERPATROL") + d;
    for (char& c : field) c = static_cast<char>(toupper(c));
    bool on = false;
    for (const std::string& t : ticked) on = on || t == d;
    body += box(field, on ? d : "");
  }
  return body;
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class CyberPatrolForm : public ::testing::Test {
 protected:
  void SetUp() override { write("ServerRoot " + dir_.path() + "\nPort 8080\n"); }
  void write(const std::string& text, const std::string& folder = "etc") {
    text_ = text;
    conf_ = dir_.write(folder + "/qelproxy.conf", text);
  }
  Env post(const std::string& body) const {
    return {{"SERVER_ROOT", dir_.path()},    {"RULE_FILE", conf_},
            {"REQUEST_METHOD", "POST"},      {"CONTENT_LENGTH", std::to_string(body.size())},
            {"PATH_INFO", "/CYBERPATROL"},   {"REMOTE_USER", "admin"},
            {"HTTP_HOST", "127.0.0.1:8081"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"},
            {"QELPROXY_HOME", home_}};
  }
  FormsRun submit(const std::string& body) const { return runForms(post(body), body, QEL_ADVANCEDFORMS); }
  FormsRun show() const {
    return runForms(
        {{"SERVER_ROOT", dir_.path()}, {"RULE_FILE", conf_}, {"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/CYBERPATROL"}},
        "", QEL_ADVANCEDFORMS);
  }
  // The generator's reading of the set.
  ProgramRun generate() const { return runProgram({QEL_CPLISTGEN, conf_, "0"}); }
  // A generator of the test's own in <home>/bin, a shell script.
  void stubGenerator(const std::string& script) {
    home_ = dir_.path() + "/stub home";
    std::string path = dir_.write("stub home/bin/cplistgen", "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
  }

  qeltest::TempDir dir_;
  std::string text_, conf_;
  std::string home_ = buildHome();
};

// A typical post, read back by the engine's parser: the list kind in lower
// case with two allowed categories gives the mask 0x801 (the ticked blocked
// category does not count), the days are written in order, the URL text is
// split into lines. The generator asked for in the same post reads these
// settings, not the ones before it.
TEST_F(CyberPatrolForm, SavedSettingsAreWhatTheEngineReads) {
  std::string body =
      "FilterCyberPatrolOnOff=off&FilterCyberPatrolOnOff=on&FilterActivePeriodOneFrom=08:00"
      "&FilterActivePeriodOneUntil=17:30&FilterActivePeriodTwoFrom=20:00&FilterActivePeriodTwoUntil=23:59" +
      days({"Monday", "Friday"}) + "&FilterCyberPatrolList=cyberyes" + box("VIOLENCE", "Violence") +
      box("GAMES", "games") + box("ART") + box("KIDS", "KIDS") +
      "&LIST=1&ACTIONA=1&FILTERADDITIONALURL=" + urlEncode("http://a.example/ http://b.example/,http://c.example/\t") +
      "&LISTB=1&ACTIONB=1&FILTEREXCEPTIONURL=http://ok.example/&UPDATEFILTERDB=Update";
  FormsRun r = submit(body);
  ASSERT_EQ(codeOf(r.out), "1") << r.out;
  std::string file = qeltest::readFile(conf_);
  EXPECT_NE(file.find("\nFilterActiveWeekDays         Monday Friday\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nFilterCyberPatrolRuleMask    0x801\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nFilterAdditionalURL          http://b.example/\n"), std::string::npos) << file;

  const std::string settings =
      "filter on\nlist CyberYES\nmask 0x801\ncategory games\ncategory kids\nperiod one 08:00 17:30\n"
      "period two 20:00 23:59\nweekdays Monday Friday\nadditional-url http://a.example/\n"
      "additional-url http://b.example/\nadditional-url http://c.example/\nexception-url http://ok.example/\n";
  ProgramRun g = generate();
  EXPECT_EQ(g.exitCode, 0) << g.out << g.err;
  EXPECT_EQ(g.out.substr(0, settings.size()), settings) << g.out;
  // The page showed the same reading, line by line, and its success, inside
  // the page above the status block.
  size_t shown = r.out.find("mask 0x801<br>\ncategory games<br>\n");
  EXPECT_NE(shown, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("</form>"), shown);
  EXPECT_LT(shown, r.out.find("id=\"status\""));
  EXPECT_EQ(r.out.find("regeneration failed"), std::string::npos) << r.out;

  // The page shows what was saved.
  FormsRun page = show();
  for (const char* shown : {"name=\"FilterCyberPatrolOnOff\" value=\"on\" CHECKED", "<option SELECTED>17:30</option>",
                            "value=\"Monday\" CHECKED", "value=\"Friday\" CHECKED", "value=\"CyberYES\" CHECKED",
                            "value=\"games\" CHECKED", "value=\"kids\" CHECKED", "<td>http://c.example/"}) {
    EXPECT_NE(page.out.find(shown), std::string::npos) << shown;
  }
  for (const char* notShown :
       {"value=\"Sunday\" CHECKED", "value=\"Violence\" CHECKED", "value=\"CyberNOT\" CHECKED"}) {
    EXPECT_EQ(page.out.find(notShown), std::string::npos) << notShown;
  }

  // No day ticked is written "none", which the engine takes without a
  // complaint as no day.
  ASSERT_EQ(codeOf(submit(days({}).substr(1)).out), "1");
  EXPECT_NE(qeltest::readFile(conf_).find("\nFilterActiveWeekDays         none\n"), std::string::npos);
  g = generate();
  EXPECT_NE(g.out.find("\nweekdays none\n"), std::string::npos) << g.out;
  EXPECT_EQ(g.err.find("Insufficient parameters"), std::string::npos) << g.err;
}

// Times that are none of the page's choices, and an empty day list, are
// shown as they are stored, so that the page posted as shown keeps them:
// 07:45 stays, the absent Until of the first period (the engine's 24:00)
// is not added, and no day stays "none", which the engine takes without a
// complaint.
TEST_F(CyberPatrolForm, StoredTimesAndNoDaysSurviveASaveOfThePageAsShown) {
  write(text_ + "FilterActivePeriodOneFrom 07:45\nFilterActivePeriodTwoUntil 7:30\nFilterActiveWeekDays none\n");
  FormsRun page = show();
  EXPECT_NE(page.out.find("<option SELECTED>07:45</option>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<option SELECTED>24:00</option>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<option SELECTED>7:30</option>"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("<option SELECTED>07:00"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("<option SELECTED>23:59"), std::string::npos) << page.out;
  for (const char* day : {"Sunday", "Monday", "Saturday"}) {
    EXPECT_EQ(page.out.find(std::string("value=\"") + day + "\" CHECKED"), std::string::npos) << day;
  }

  std::string body =
      "FilterCyberPatrolOnOff=off&FilterActivePeriodOneFrom=07:45&FilterActivePeriodOneUntil=24:00"
      "&FilterActivePeriodTwoFrom=00:00&FilterActivePeriodTwoUntil=7:30" +
      days({}) + "&FilterCyberPatrolList=CyberNOT" + box("VIOLENCE") + box("GAMES") +
      "&LIST=1&ACTIONA=1&FILTERADDITIONALURL=&LISTB=1&ACTIONB=1&FILTEREXCEPTIONURL=&PUSHBUTTON=Apply";
  FormsRun r = submit(body);
  ASSERT_EQ(codeOf(r.out), "1") << r.out;
  std::string file = qeltest::readFile(conf_);
  EXPECT_NE(file.find("FilterActivePeriodOneFrom 07:45\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("FilterActivePeriodOneUntil"), std::string::npos) << file;
  EXPECT_EQ(file.find("FilterActivePeriodTwoFrom"), std::string::npos) << file;
  EXPECT_EQ(file.find("FilterCyberPatrolOnOff"), std::string::npos) << file;
  EXPECT_NE(file.find("\nFilterActiveWeekDays none\n"), std::string::npos) << file;

  ProgramRun g = generate();
  EXPECT_EQ(g.exitCode, 0) << g.out << g.err;
  EXPECT_NE(g.out.find("period one 07:45 24:00\nperiod two 00:00 7:30\nweekdays none\n"), std::string::npos) << g.out;
  EXPECT_EQ(g.err.find("Insufficient parameters"), std::string::npos) << g.err;

  // A post without any field leaves the day line and the mask alone.
  FormsRun empty = submit("");
  EXPECT_EQ(codeOf(empty.out), "1") << empty.out;
  EXPECT_EQ(qeltest::readFile(conf_), file);
}

// A refused value writes nothing, and the generator asked for in the same
// post does not run; the page says why.
TEST_F(CyberPatrolForm, RefusedValuesWriteNothingAndStartNoGenerator) {
  stubGenerator("echo ran > \"$(dirname \"$0\")/ran\"\n");
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"FILTERCYBERPATROLLIST=CyberMAYBE", "must be CyberNOT or CyberYES"},
      {"FILTERCYBERPATROLLIST=%2Fetc%2Fcp.lst", "must be CyberNOT or CyberYES"},
      {"FILTERACTIVEPERIODONEFROM=10%3A00%3A00.00", "at most 9 characters"},
      {"FILTERACTIVEPERIODTWOUNTIL=12%3A00+13%3A00", "at most 9 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FormsRun r = submit(std::string("FILTERCYBERPATROLONOFF=on&") + c.body + "&UPDATEFILTERDB=Update");
    EXPECT_EQ(codeOf(r.out), "3");
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not saved, so the content-filter lists were not regenerated. "
                         "CyberLists regeneration failed! </p>"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(qeltest::readFile(conf_), text_);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/bin/ran"));
}

// Row numbers of a URL list count over all files of the set in order.
TEST_F(CyberPatrolForm, RemovingARowCountsOverAllFilesInOrder) {
  std::string include = dir_.write("etc/filter.conf",
                                   "FilterAdditionalURL http://b.example/\n"
                                   "FilterAdditionalURL http://c.example/\n");
  write(text_ + "FilterAdditionalURL http://a.example/\nConfigFile " + include + "\n");
  FormsRun page = show();
  EXPECT_NE(page.out.find("<OPTION SELECTED>1<OPTION>2<OPTION>3"), std::string::npos) << page.out;
  FormsRun r = submit("ACTIONA=4&LIST=2&FILTERADDITIONALURL=");
  ASSERT_EQ(codeOf(r.out), "1") << r.out;
  EXPECT_EQ(qeltest::readFile(include), "FilterAdditionalURL http://c.example/\n");
  EXPECT_NE(qeltest::readFile(conf_).find("http://a.example/"), std::string::npos);
  // Row 0 removes nothing; adding a URL the list holds adds no second line.
  std::string file = qeltest::readFile(conf_);
  submit("ACTIONA=4&LIST=0&ACTIONB=0&FILTEREXCEPTIONURL=");
  submit("ACTIONA=1&LIST=1&FILTERADDITIONALURL=http%3A%2F%2Fc.example%2F");
  EXPECT_EQ(qeltest::readFile(conf_), file);
  EXPECT_EQ(qeltest::readFile(include), "FilterAdditionalURL http://c.example/\n");
}

// The generator gets exactly two arguments, the RULE_FILE path and "0",
// also when the paths hold blanks; it runs after the write; what it prints
// is shown as text; a line beginning with "Error", an exit code other than
// 0 or a generator that cannot be started is a failure, and the post's
// changes stay made.
TEST_F(CyberPatrolForm, GeneratorGetsThePathAndZeroAndItsOutputIsText) {
  write(text_, "my etc");
  struct Case {
    const char* what;
    const char* script;  // none: no generator
    const char* shown;
    bool failed;
  };
  const Case cases[] = {
      {"output",
       "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/argv\"\n"
       "echo '<b>list</b> & \"more\"'\ngrep FilterCyberPatrolList \"$1\"\n",
       "&lt;b&gt;list&lt;/b&gt; &amp; &quot;more&quot;<br>\nFilterCyberPatrolList       CyberYES<br>\n</p>", false},
      {"an error line", "echo 'Error: no category data'\n",
       "Error: no category data<br>\nCyberLists regeneration failed! </p>", true},
      {"a failed exit", "exit 3\n", "<p>CyberLists regeneration failed! </p>", true},
      {"no generator", nullptr, "could not be started", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script) {
      stubGenerator(c.script);
    } else {
      home_ = dir_.path() + "/nowhere";
    }
    write(text_, "my etc");
    FormsRun r = submit("FilterCyberPatrolList=CyberYES&UPDATEFILTERDB=Update");
    EXPECT_EQ(codeOf(r.out), "1") << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("regeneration failed") != std::string::npos, c.failed) << r.out;
    EXPECT_EQ(r.out.find("<b>"), std::string::npos);
    EXPECT_NE(qeltest::readFile(conf_).find("FilterCyberPatrolRuleMask    0x0"), std::string::npos);
  }
  EXPECT_EQ(qeltest::readFile(dir_.path() + "/stub home/bin/argv"), "2\n" + conf_ + "\n0\n");
}

}  // namespace
