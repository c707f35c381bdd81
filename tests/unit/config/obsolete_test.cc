// Obsolete, deprecated and once-only directives.
#include <string>

#include "config_fixture.h"

namespace {

using qeltest::ConfigTest;
using qeltest::occurrences;

class Obsolete : public ConfigTest {};

TEST_F(Obsolete, ObsoleteNamesAreClaimedAndDeprecatedOnesPassedOn) {
  std::string errors;
  HTConfigData* c = loadText(
      "AgentLog /tmp/agent.log\nExecDirPass on\nCacheRoot /cache\n"  // obsolete: claimed, no effect
      "ReportDataExpire 3\n"                                         // deprecated, known to nobody
      "CgiErrorLog /tmp/cgi.log\n",                                  // deprecated, still applied
      &errors);
  ASSERT_NE(c, nullptr);
  for (const char* name : {"agentlog", "execdirpass", "cacheroot", "reportdataexpire", "cgierrorlog"}) {
    EXPECT_EQ(occurrences(errors, std::string("Directive \"") + name + "\" is not supported."), 1) << name << errors;
  }
  EXPECT_EQ(HTMyStaticConfig.agentLog, nullptr);
  EXPECT_EQ(c->execDirPass, 0);
  EXPECT_STREQ(HTMyStaticConfig.cgiErrorLog, "/tmp/cgi.log");
  // Only the name that no parser knows goes on to message 39.
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 1) << errors;
  EXPECT_EQ(occurrences(errors, "Bad configuration directive: \"reportdataexpire\""), 1) << errors;
}

TEST_F(Obsolete, ASecondSettingOfAOnceOnlyDirectiveWarnsWithTheFirstPlace) {
  std::string first = dir.write("first.conf", "# comment\nCaching on\nConfigFile second.conf\nSNMPCommunity public\n");
  dir.write("second.conf", "\nCaching off  # later wins\nSNMP-Community private\nDirShowCase on\n");
  HTConfig_addConfigFile(first.c_str(), lthd);
  std::string errors;
  load(&errors);
  EXPECT_EQ(occurrences(errors, "Directive \"caching\" already configured with parameter \"on\" in file " + first +
                                    " Line : 2. Overwriting with \"off  \"."),
            1)
      << errors;
  EXPECT_EQ(HTMyStaticConfig.cachingOff, 1);
  // Secrets are shown only as "x"s.
  EXPECT_EQ(occurrences(errors, "parameter \"xxxxxx\" in file " + first + " Line : 4. Overwriting with \"xxxxxxx\""), 1)
      << errors;
  EXPECT_EQ(errors.find("public"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("private"), std::string::npos) << errors;
  EXPECT_EQ(occurrences(errors, "already configured"), 2) << errors;
  // The array lived for that load only.
  EXPECT_EQ(HTConfig_newest()->onceOnlyDirectives, nullptr);

  // A restart starts a fresh array: each directive set once per file load
  // does not warn again.
  dir.write("second.conf", "DirShowCase on\n");
  dir.write("first.conf", "Caching on\nConfigFile second.conf\n");
  load(&errors);
  EXPECT_EQ(occurrences(errors, "already configured"), 0) << errors;
}

TEST_F(Obsolete, TheLastLineWithoutALineEndKeepsItsWholeParameter) {
  std::string errors;
  loadText("TimeStampId first\nTimeStampId second value", &errors);
  EXPECT_EQ(occurrences(errors, "Overwriting with \"second value\"."), 1) << errors;
}

}  // namespace
