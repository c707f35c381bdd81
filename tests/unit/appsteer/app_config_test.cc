// The ApplicationProxy section reader: section texts into settings,
// applications and rules, the files it finds the section in, and a round
// trip through the configuration-file library's section writer.
#include <gtest/gtest.h>

#include <string>

#include "admin/common/cfgfile.h"
#include "appsteer_fixture.h"
#include "qel_server.h"

using appsteertest::RouterTables;

namespace {

// Checks which code the section reader returns and what it leaves behind. Text goes in by two
// paths: parse() hands a bare section to the parser, while parseFile() goes through a real file
// and so exercises the search for the section too. Both fill the same globals, gAppSteerSettings,
// gAppTable and the rule tables, which owner() and decision() then query. Repeated parse() calls
// add to the application table instead of clearing it, so a test that needs an empty one calls
// SetUp() again.
class SectionReader : public RouterTables {
 protected:
  // Overwrites the same file in the test's own directory on each call; it does not rebuild the
  // tables in between.
  int parseFile(const std::string& text) {
    std::string path = dir_.write("qelproxy.conf", text);
    return parseAppSteerConfig(path.c_str());
  }
  qeltest::TempDir dir_;
};

TEST_F(SectionReader, ResultCodesOfSectionTexts) {
  struct Case {
    const char* text;
    int rc;
    // Checked on failures as well, because an error does not undo what was read before it: an
    // application followed by a bad port value still counts 1.
    int apps;
  } cases[] = {
      {"AppSteerAdminPort 7000 AppSteerLocalDNXPort 9090 AppsteerRetryInterval 120", 0, 0},
      {"<Application> { EarName a Context-root /a } <Application>{ EarName b Context-root /b }", 0, 2},
      {"\"AppSteerAdminPort\" \"7000\"", 0, 0},
      {"AppSteer2AdminPort 7000", APPSTEER_ERR_TEXT, 0},  // a digit in a name
      {"DNX_CONF_FILE /x", APPSTEER_ERR_TEXT, 0},
      {"AppSteerAdminPort 70a0", APPSTEER_ERR_TEXT, 0},
      {"AppSteerAdminPort", APPSTEER_ERR_TEXT, 0},  // no value
      {"Colour red", APPSTEER_ERR_TEXT, 0},
      {"<Application> { EarName a Colour red }", APPSTEER_ERR_TEXT, 1},
      {"<Application> { EarName a Context-root /a } AppSteerAdminPort x", APPSTEER_ERR_TEXT, 1},
      {"<Application> { EarName a Context-root "
       "/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/"
       "x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/ }",
       APPSTEER_ERR_RULE, 1},  // a prefix of 128 characters
  };
  for (const Case& c : cases) {
    // Without fresh tables the two applications of the second case would still be counted in the
    // third, which expects 0.
    SetUp();
    EXPECT_EQ(parse(c.text), c.rc) << c.text;
    EXPECT_EQ(gAppTable.count, c.apps) << c.text;
  }
  // No setting has this name, yet the answer is APPSTEER_ERR_SPACE and not APPSTEER_ERR_TEXT: the
  // length is refused before the name is judged.
  std::string longName(512, 'a');
  EXPECT_EQ(parse(longName + " 1"), APPSTEER_ERR_SPACE);
  EXPECT_EQ(parse("appsteeradminport " + std::string(512, '1')), APPSTEER_ERR_SPACE);
}

TEST_F(SectionReader, SettingsApplicationsAndTheirKeys) {
  ASSERT_EQ(parse("AppSteerAdminPort 7000 AppSteerLocalDNXPort 9090 AppsteerRetryInterval 120 "
                  "<Application> { EarName a Enable yes HTTPFailoverStatusCodes \"500, 502,\t503\" } "
                  "<Application> { Enable 1 } "  // no EarName: skipped, takes no slot
                  "<Application> { EarName b Enable no Context-root /b } "
                  "<Application> { EarName c Enable true DistributionType PreLoaded }"),
            0);
  EXPECT_EQ(gAppSteerSettings.adminPort, 7000);
  EXPECT_EQ(gAppSteerSettings.localPort, 9090);
  EXPECT_EQ(gAppSteerSettings.retryInterval, 120);
  ASSERT_EQ(gAppTable.count, 3);
  EXPECT_EQ(gAppTable.apps[0].enable, 1);
  // The quotes keep the blank and the tab inside one value, which then splits into 500, 502 and
  // 503.
  ASSERT_EQ(gAppTable.apps[0].statusCount, 3);
  EXPECT_EQ(gAppTable.apps[0].statuses[2], 503);
  EXPECT_EQ(gAppTable.apps[1].enable, 0);
  EXPECT_EQ(gAppTable.apps[2].enable, 0);  // only "1", "Y" or "y" enable
  EXPECT_EQ(owner("/b/x"), 1);             // the definition after the skipped one took slot 1
}

TEST_F(SectionReader, ApplicationAndStatusLimits) {
  std::string text;
  // The letter repeats after 26 names, so "appa" comes up again at i = 26; a duplicate EarName
  // still takes a slot of its own.
  for (int i = 0; i < 50; ++i)
    text += "<Application> { EarName app" + std::string(1, static_cast<char>('a' + i % 26)) + " } ";
  ASSERT_EQ(parse(text), 0);
  EXPECT_EQ(gAppTable.count, 50);
  // This parse continues on the full table, so its one application would be number 51.
  EXPECT_EQ(parse("<Application> { EarName one-more }"), APPSTEER_ERR_RULE);
  SetUp();
  // A rule for slot 32 or above cannot be stored.
  text.clear();
  // These 32 applications fill slots 0 to 31, which leaves slot 32 for "y". Its Context-root is
  // what fails: the 50 applications above had no rules and loaded.
  for (int i = 0; i < 32; ++i) text += "<Application> { EarName x } ";
  EXPECT_EQ(parse(text + "<Application> { EarName y Context-root /y }"), APPSTEER_ERR_RULE);
  SetUp();
  std::string statuses;
  for (int i = 0; i < 20; ++i) statuses += std::to_string(500 + i) + ",";
  // The list holds 500 to 519. The count stops at APPSTEER_MAX_STATUSES while the parse still
  // returns 0, and codes keep their order, so index 15 holds 500 + 15.
  ASSERT_EQ(parse("<Application> { EarName a HTTPFailoverStatusCodes " + statuses + " }"), 0);
  EXPECT_EQ(gAppTable.apps[0].statusCount, APPSTEER_MAX_STATUSES);
  EXPECT_EQ(gAppTable.apps[0].statuses[15], 515);
}

TEST_F(SectionReader, FindsTheFirstSectionOfTheFile) {
  // "Colour red" would be an error in the right section, so a result of 0 shows that the other
  // module was passed over. Reading the second ApplicationProxy section would have left port 7002.
  EXPECT_EQ(parseFile("Port 80\n"
                      "<ModuleBegin> Other\n  Colour red\n<ModuleEnd>\n"
                      "<ModuleBegin> ApplicationProxy\n"
                      "# a comment line with 1 digit\n"
                      "\t\tAppSteerAdminPort 7001\n"
                      "\t\t<Application> {\n\t\tEarName ab\n\t\tContext-root /ab\n\t\t}\n"
                      "<ModuleEnd>\n"
                      "<ModuleBegin> ApplicationProxy\n\t\tAppSteerAdminPort 7002\n<ModuleEnd>\n"),
            0);
  EXPECT_EQ(gAppSteerSettings.adminPort, 7001);
  EXPECT_EQ(gAppTable.count, 1);
  EXPECT_EQ(owner("/ab"), 0);

  EXPECT_EQ(parseFile("Port 80\n"), APPSTEER_ERR_SECTION);
  // A section without its <ModuleEnd> is reported like a file that has no section at all.
  EXPECT_EQ(parseFile("<ModuleBegin> ApplicationProxy\n AppSteerAdminPort 7001\n"), APPSTEER_ERR_SECTION);
  EXPECT_EQ(parseFile("<ModuleBegin> ApplicationProxy\n" + std::string(1100, 'w') + "\n<ModuleEnd>\n"),
            APPSTEER_ERR_SPACE);
  EXPECT_EQ(parseAppSteerConfig((dir_.path() + "/missing.conf").c_str()), APPSTEER_ERR_OPEN);
  // A section longer than the buffer's first 4096 characters.
  std::string big = "<ModuleBegin> ApplicationProxy\n";
  // Each line is 25 characters, so the section comes to 10000. The last value of a repeated
  // setting stays, so port 7399 proves that the text was read to its end.
  for (int i = 0; i < 400; ++i) big += "\t\tAppSteerAdminPort " + std::to_string(7000 + i) + "\n";
  EXPECT_EQ(parseFile(big + "<ModuleEnd>\n"), 0);
  EXPECT_EQ(gAppSteerSettings.adminPort, 7399);
  // Reading a file needs the buffer that initAppSteerParser() sets up. TearDown() frees the parser
  // once more, so freeAppSteerParser() has to accept a second call.
  freeAppSteerParser();
  EXPECT_EQ(parseFile(big + "<ModuleEnd>\n"), APPSTEER_ERR_BUFFER);
}

TEST_F(SectionReader, ReadsBackWhatTheSectionWriterWrote) {
  std::string path = dir_.write("qelproxy.conf", "Port 80\r\n");
  CfgFile* files = CfgReadFiles(path.c_str());
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(CfgAddAppProxyModule(files), 1);
  ASSERT_EQ(CfgSetAppSteerAdminPort(files, 7005), 1);
  ASSERT_EQ(CfgSetAppSteerLocalDnxPort(files, 9085), 1);
  ASSERT_EQ(CfgSetAppSteerInterval(files, 90), 1);
  char earA[] = "shop", earB[] = "wiki", rootA[] = "/shop", rootA2[] = "/store", rootB[] = "/wiki", nq[] = "/shop/img",
       codes[] = "500,503";
  CfgApplication a{};
  a.EarName = earA;
  a.enable = 1;
  a.contextRoots[0] = rootA;
  a.contextRoots[1] = rootA2;
  a.nonOffloadedURIs[0] = nq;
  a.HTTPFailoverStatusCodes = codes;
  // The braces zero every field not set here, so enable stays 0 and is expected as 0 after reading
  // back.
  CfgApplication b{};
  b.EarName = earB;
  b.preloaded = 1;
  b.contextRoots[0] = rootB;
  ASSERT_EQ(CfgInsertApplication(files, 0, 0), 1);
  ASSERT_EQ(CfgWriteApplication(files, 0, &a), 1);
  // Same arguments as the first insert, yet the new entry lands behind it: "wiki" is written at
  // index 1 and "shop" keeps index 0, the slots checked below.
  ASSERT_EQ(CfgInsertApplication(files, 0, 0), 1);
  ASSERT_EQ(CfgWriteApplication(files, 1, &b), 1);
  ASSERT_EQ(CfgFreeFiles(files, 1), 0);

  ASSERT_EQ(parseAppSteerConfig(path.c_str()), 0);
  EXPECT_EQ(gAppSteerSettings.adminPort, 7005);
  EXPECT_EQ(gAppSteerSettings.localPort, 9085);
  EXPECT_EQ(gAppSteerSettings.retryInterval, 90);
  ASSERT_EQ(gAppTable.count, 2);
  EXPECT_EQ(gAppTable.apps[0].enable, 1);
  EXPECT_EQ(gAppTable.apps[1].enable, 0);
  ASSERT_EQ(gAppTable.apps[0].statusCount, 2);
  EXPECT_EQ(gAppTable.apps[0].statuses[1], 503);
  EXPECT_EQ(owner("/store/x"), 0);
  EXPECT_EQ(owner("/wiki/x"), 1);
  // Inside the /shop context root, but the nonOffloadedURIs entry is looked up first and wins.
  EXPECT_EQ(decision("/shop/img/a.png"), 0);
  EXPECT_EQ(decision("/shop/a"), 1);
}

}  // namespace
