// The ApplicationProxy module section: the section, its application blocks
// and its keys, and the engine skipping the section without a word.
#include <stdlib.h>
#include <string.h>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::Set;
using cfgtest::SetDir;

// Two applications for the read, write and delete test: block 0 has four keys and block 1 only
// "Enable no". The admin port line stands before the blocks, and "Port 80" and "HostName h" stand
// outside the section, so the final text shows that edits stay inside it.
const char* const kModule =
    "Port 80\n"
    "<ModuleBegin> ApplicationProxy\n"
    "\t\tAppSteerAdminPort 9000\n"
    "\t\t<Application> {\n"
    "\t\tEarName first.ear\n"
    "\t\tDistributionType PRELOADED\n"
    "\t\tEnable Yes\n"
    "\t\tContext-root /one\n"
    "\t\t}\n"
    "\t\t<Application> {\n"
    "\t\tEnable no\n"
    "\t\t}\n"
    "<ModuleEnd>\n"
    "HostName h\n";

// The set starts without a module, so the count is 0 and an insert is refused until
// CfgAddAppProxyModule has run.
TEST(CfgAppProxy, AModuleIsAddedToTheFirstFileAndTakesAnEmptyApplication) {
  SetDir dir(Files{{"qelproxy.conf", "ConfigFile two.conf\nPort 80\n"}, {"two.conf", "HostName h\n"}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(CfgHasAppProxyModule(set), 0);
    EXPECT_EQ(CfgCountApplications(set), 0);
    EXPECT_EQ(CfgInsertApplication(set, 0, 0), 0);  // no module yet
    EXPECT_EQ(CfgAddAppProxyModule(set), 1);
    EXPECT_EQ(CfgHasAppProxyModule(set), 1);
    // While the module has no application, position 1 and a last argument of 1 are both refused.
    // Position 0 with a last argument of 0 is taken, and the count of 1 shows that the refused
    // calls added nothing.
    EXPECT_EQ(CfgInsertApplication(set, 1, 0), 0);
    EXPECT_EQ(CfgInsertApplication(set, 0, 1), 0);
    EXPECT_EQ(CfgInsertApplication(set, 0, 0), 1);
    EXPECT_EQ(CfgCountApplications(set), 1);
    ASSERT_EQ(set.write(), 0);
  }
  // The module goes at the end of the first file, after "Port 80", although two.conf is part of
  // the same set.
  EXPECT_EQ(dir.read(),
            "ConfigFile two.conf\nPort 80\n<ModuleBegin> ApplicationProxy\n\t\t<Application> {\n\t\t}\n"
            "<ModuleEnd>\n");
  EXPECT_EQ(dir.read("two.conf"), "HostName h\n");
  // The engine skips the section: the set loads with the same error lines
  // as without it.
  qeltest::CfgDump with = qeltest::cfgDump(dir.path());
  SetDir plain(Files{{"qelproxy.conf", "ConfigFile two.conf\nPort 80\n"}, {"two.conf", "HostName h\n"}});
  EXPECT_EQ(with.errors, qeltest::cfgDump(plain.path()).errors);
  EXPECT_EQ(with.status, 0);
}

TEST(CfgAppProxy, ApplicationsReadWriteDeleteAndKeys) {
  SetDir dir(Files{{"qelproxy.conf", kModule}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(CfgCountApplications(set), 2);
    // Starting at -1 proves that the reader stores 0 for a well-formed module and does not leave
    // the variable alone.
    int malformed = -1;
    CfgApplication* first = CfgReadApplication(set, 0, &malformed);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(malformed, 0);
    EXPECT_STREQ(first->EarName, "first.ear");
    // The file says PRELOADED and the writer gives PreLoaded, so the value is matched without
    // regard to case.
    EXPECT_EQ(first->preloaded, 1);
    EXPECT_EQ(first->CDSManaged, 0);
    EXPECT_EQ(first->enable, 1);
    EXPECT_STREQ(first->contextRoots[0], "/one");
    EXPECT_EQ(first->contextRoots[1], nullptr);
    CfgFreeApplication(first);
    // With two applications the valid indexes are 0 and 1. The malformed pointer may be null.
    EXPECT_EQ(CfgReadApplication(set, 2, nullptr), nullptr);

    // A record with only the enable flag gives a body of two lines.
    CfgApplication enabled{};
    enabled.enable = 1;
    // With preloaded at 0 the writer gives "DistributionType CDSManaged", the other line being
    // "Enable yes". Null strings and empty lists give no line.
    EXPECT_EQ(CfgWriteApplication(set, 1, &enabled), 1);
    // Every field round trips.
    CfgApplication full{};
    // The fields point at literals, so this record is not passed to CfgFreeApplication, unlike the
    // ones CfgReadApplication returns.
    full.EarName = const_cast<char*>("full.ear");
    full.preloaded = 1;
    full.enable = 1;
    full.contextRoots[0] = const_cast<char*>("/a");
    // The gap at slot 1 leaves no trace in the file, so "/c" comes back in slot 1. The list below
    // is closed up in the same way, from slots 0 and 3 to 0 and 1.
    full.contextRoots[2] = const_cast<char*>("/c");
    full.nonOffloadedURIs[0] = const_cast<char*>("/x/*");
    full.nonOffloadedURIs[3] = const_cast<char*>("/y/*");
    full.HTTPFailoverStatusCodes = const_cast<char*>("500,503");
    // The empty block goes in after index 1, which makes it index 2, the one written next.
    EXPECT_EQ(CfgInsertApplication(set, 1, 0), 1);
    EXPECT_EQ(CfgWriteApplication(set, 2, &full), 1);
    CfgApplication* back = CfgReadApplication(set, 2, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->EarName, "full.ear");
    EXPECT_EQ(back->preloaded, 1);
    EXPECT_EQ(back->enable, 1);
    EXPECT_STREQ(back->contextRoots[0], "/a");
    EXPECT_STREQ(back->contextRoots[1], "/c");  // the set values, in order
    EXPECT_STREQ(back->nonOffloadedURIs[0], "/x/*");
    EXPECT_STREQ(back->nonOffloadedURIs[1], "/y/*");
    EXPECT_STREQ(back->HTTPFailoverStatusCodes, "500,503");
    CfgFreeApplication(back);
    // A value that would break the block or be cut on reading changes nothing.
    full.EarName = const_cast<char*>("two words.ear");
    EXPECT_EQ(CfgWriteApplication(set, 2, &full), 0);
    full.EarName = const_cast<char*>("x}.ear");
    EXPECT_EQ(CfgWriteApplication(set, 2, &full), 0);

    // The later applications move down by one: of three, the enabled one becomes index 0 and
    // full.ear index 1. Index 5 is out of range and removes nothing.
    EXPECT_EQ(CfgDeleteApplication(set, 0), 1);
    EXPECT_EQ(CfgCountApplications(set), 2);
    EXPECT_EQ(CfgDeleteApplication(set, 5), 0);

    long port = 0;
    EXPECT_EQ(CfgGetAppSteerAdminPort(set, &port), 1);
    EXPECT_EQ(port, 9000);
    // A missing key still returns 1, so a caller must put its default in the variable first.
    long interval = 77;
    EXPECT_EQ(CfgGetAppSteerInterval(set, &interval), 1);
    EXPECT_EQ(interval, 77);  // absent: unchanged
    // The existing line is changed in place, from 9000 by way of 9001 to 9002, and no second line
    // appears.
    EXPECT_EQ(CfgSetAppSteerAdminPort(set, 9001), 1);
    EXPECT_EQ(CfgSetAppSteerAdminPort(set, 9002), 1);
    // A key that is not there yet goes directly below the module start. The interval, set after
    // this port, therefore ends up above it in the file.
    EXPECT_EQ(CfgSetAppSteerLocalDnxPort(set, 9100), 1);
    EXPECT_EQ(CfgSetAppSteerInterval(set, 30), 1);
    long dnx = 0;
    EXPECT_EQ(CfgGetAppSteerLocalDnxPort(set, &dnx), 1);
    EXPECT_EQ(dnx, 9100);
    ASSERT_EQ(set.write(), 0);
  }
  EXPECT_EQ(dir.read(),
            "Port 80\n"
            "<ModuleBegin> ApplicationProxy\n"
            "\t\tAppsteerRetryInterval 30\n"
            "\t\tAppSteerLocalDNXPort 9100\n"
            "\t\tAppSteerAdminPort 9002\n"
            "\t\t<Application> {\n"
            "\t\tDistributionType CDSManaged\n"
            "\t\tEnable yes\n"
            "\t\t}\n"
            "\t\t<Application> {\n"
            "\t\tEarName full.ear\n"
            "\t\tDistributionType PreLoaded\n"
            "\t\tEnable yes\n"
            "\t\tContext-root /a\n"
            "\t\tContext-root /c\n"
            "\t\tNonQuillonableURI /x/*\n"
            "\t\tNonQuillonableURI /y/*\n"
            "\t\tHTTPFailoverStatusCodes 500,503\n"
            "\t\t}\n"
            "<ModuleEnd>\n"
            "HostName h\n");
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  EXPECT_EQ(dump.errors.find("Bad configuration directive"), std::string::npos) << dump.errors;
}

// A malformed module counts as -1, which tells it from a module without applications, where the
// count is 0.
TEST(CfgAppProxy, AMalformedModuleIsReportedAndLeftAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"two module starts", "<ModuleBegin> ApplicationProxy\n<ModuleBegin> ApplicationProxy\n<ModuleEnd>\n"},
      {"a block without its end", "<ModuleBegin> ApplicationProxy\n\t\t<Application> {\n\t\tEnable yes\n<ModuleEnd>\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    SetDir dir(Files{{"qelproxy.conf", text}});
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(CfgCountApplications(set), -1);
    int malformed = 0;
    EXPECT_EQ(CfgReadApplication(set, 0, &malformed), nullptr);
    EXPECT_EQ(malformed, 1);
    EXPECT_EQ(CfgDeleteApplication(set, 0), 0);
  }
  SetDir open(Files{{"qelproxy.conf", "Port 80\n<ModuleBegin> ApplicationProxy\nHostName h\n"}});
  Set set(open.path());
  int malformed = 0;
  // For a module without its end the finder still returns a line, so a caller must look at
  // malformed as well as at the pointer. CfgHasAppProxyModule gives 0 here and the setter refuses.
  EXPECT_NE(CfgFindAppProxyModule(set, &malformed), nullptr);
  EXPECT_EQ(malformed, 1);
  EXPECT_EQ(CfgHasAppProxyModule(set), 0);
  EXPECT_EQ(CfgSetAppSteerAdminPort(set, 1), 0);
}

}  // namespace
