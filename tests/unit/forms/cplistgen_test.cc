// cplistgen on real configuration sets: the settings it reads with the
// engine's parser, and "Error" with a non-zero exit for a set it cannot
// read, a content-filter setting the engine refuses, or wrong arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "qel_server.h"

namespace {

using formsrun::ProgramRun;
using formsrun::runProgram;

// The engine's defaults, in a set without content-filter directives (its
// path holds a blank), and a set that spreads them over two files.
TEST(Cplistgen, PrintsTheSettingsTheEngineReads) {
  qeltest::TempDir dir;
  std::string plain = dir.write("my etc/plain.conf", "Port 8080\n");
  ProgramRun r = runProgram({QEL_CPLISTGEN, plain, "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "filter off\nlist CyberNOT\nmask 0x0\nperiod one 00:00 24:00\nperiod two 00:00 00:00\nweekdays none\n"
            "No list file written: the category list data are not installed.\n");

  std::string include = dir.write("etc/filter.conf",
                                  "FilterAdditionalURL http://b.example/x?a=1\n"
                                  "FilterExceptionURL http://ok.example/\n");
  std::string main = dir.write("etc/qelproxy.conf",
                               "Port 8080\nFilterCyberPatrolOnOff on\nFilterCyberPatrolList cybernot\n"
                               "FilterCyberPatrolRuleMask 0x8007\nFilterActiveWeekDays Sunday Saturday\n"
                               "FilterAdditionalURL http://a.example/\nConfigFile " +
                                   include + "\n");
  r = runProgram({QEL_CPLISTGEN, main, "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "filter on\nlist CyberNOT\nmask 0x8007\ncategory Violence\ncategory Partialnudity\ncategory Fullnudity\n"
            "category searchengine\nperiod one 00:00 24:00\nperiod two 00:00 00:00\nweekdays Sunday Saturday\n"
            "additional-url http://a.example/\nadditional-url http://b.example/x?a=1\n"
            "exception-url http://ok.example/\n"
            "No list file written: the category list data are not installed.\n");
}

TEST(Cplistgen, SaysErrorWhenItCannotBuildLists) {
  qeltest::TempDir dir;
  const struct {
    const char* what;
    std::string text;  // the main file; none: the file is missing
    const char* error;
  } cases[] = {
      {"missing file", "", "Error: the configuration file "},
      {"refused mask", "FilterCyberPatrolRuleMask xyz\n", "Error: Config...... \"xyz\" is not a valid value"},
      {"refused time", "FilterActivePeriodOneFrom 08:00:00.000\n", "Error: Config...... \"08:00:00.000\" is not a"},
      {"list path", "FilterCyberPatrolList /etc/cp.lst\n", "Error: FilterCyberPatrolList /etc/cp.lst names neither"},
      {"missing include", "ConfigFile " + dir.path() + "/none.conf\n", "Error: the configuration cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path() + "/etc/" + c.what + ".conf";
    if (!c.text.empty()) dir.write(std::string("etc/") + c.what + ".conf", "Port 8080\n" + c.text);
    ProgramRun r = runProgram({QEL_CPLISTGEN, path, "0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.error, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("filter "), std::string::npos) << r.out;
  }
  // A refusal of another directive is the engine's business, not the lists'.
  std::string other = dir.write("etc/other.conf", "Port 8080\nDNSTTL whenever\n");
  ProgramRun r = runProgram({QEL_CPLISTGEN, other, "0"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.err.find("DNS time-to-live"), std::string::npos) << r.err;

  for (const std::vector<std::string>& args : {std::vector<std::string>{QEL_CPLISTGEN},
                                               {QEL_CPLISTGEN, other},
                                               {QEL_CPLISTGEN, other, "1"},
                                               {QEL_CPLISTGEN, other, "0", "0"}}) {
    r = runProgram(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind("Error: usage: cplistgen CONFIGURATION-FILE 0", 0), 0u) << r.out;
  }
}

}  // namespace
