// The DIRECT and SOCKS forms run as advancedforms processes: the lines
// they write into the SOCKS rule file, where they find the file, and the
// values they refuse because the engine would not take them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

class SocksFormsRun : public ::testing::Test {
 protected:
  void SetUp() override { conf_ = dir_.write("etc/qelproxy.conf", "Port 8080\n"); }
  FormsRun post(const std::string& form, const std::string& body, Env extra = {}) const {
    Env env = adminPost(dir_.path(), conf_, "/" + form, body);
    env["QELPROXY_ETC"] = dir_.path() + "/no-etc";
    for (const auto& [k, v] : extra) env[k] = v;
    return checked(runForms(env, body, QEL_ADVANCEDFORMS));
  }
  FormsRun get(const std::string& form, Env extra = {}) const {
    Env env = {{"SERVER_ROOT", dir_.path()},
               {"RULE_FILE", conf_},
               {"REQUEST_METHOD", "GET"},
               {"PATH_INFO", "/" + form},
               {"QELPROXY_ETC", dir_.path() + "/no-etc"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return checked(runForms(env, "", QEL_ADVANCEDFORMS));
  }
  std::string socks() const { return qeltest::readFile(dir_.path() + "/etc/socks.cnf"); }
  qeltest::TempDir dir_;
  std::string conf_;
};

const char kDone[] = "The requested configuration changes have been completed successfully.";

// Each post edits the file left by the one before; the file keeps its
// untouched lines byte for byte, and every line the forms write ends in
// CR LF.
TEST_F(SocksFormsRun, RuleEditsWriteTheLinesOfTheFileFormat) {
  dir_.write("etc/socks.cnf",
             "# local rules\n"
             "direct 10.0.0.0 255.0.0.0\r\n"
             "sockd @=127.0.0.1:1080 0.0.0.0 0.0.0.0\r\n");
  struct Step {
    const char* what;
    const char* form;
    std::string body;
    std::string file;
  };
  const std::string head = "# local rules\n";
  const std::string d10 = "direct 10.0.0.0 255.0.0.0\r\n";
  const std::string s0 = "sockd @=127.0.0.1:1080 0.0.0.0 0.0.0.0\r\n";
  const std::string d192 = "direct       192.168.0.0   255.255.0.0   eq 80\r\n";
  const std::string d172 = "direct       172.16.0.0   255.240.0.0\r\n";
  const std::string deny = "deny       10.1.0.0   255.255.0.0   lt 1024\r\n";
  const std::string s1 = "sockd     @=relay1:1080,relay2   10.2.0.0   255.255.0.0\r\n";
  const std::string s2 = "sockd     10.3.0.0   255.255.0.0   neq 25\r\n";
  const Step steps[] = {
      {"direct after row 1, with a port test", "DIRECT",
       "ACTIONA=2&LISTA=1&DSTADDRA=192.168.0.0&DSTMASKA=255.255.0.0&DSTOPA=EQ&DSTPORTA=80&ACTIONC=1",
       head + d10 + "direct       192.168.0.0   255.255.0.0   EQ 80\r\n" + s0},
      {"replace row 2; the any-port test drops the port", "DIRECT",
       "ACTIONA=3&LISTA=2&DSTADDRA=172.16.0.0&DSTMASKA=255.240.0.0&DSTOPA=ALL&DSTPORTA=80", head + d10 + d172 + s0},
      {"direct before row 1", "DIRECT",
       "ACTIONA=1&LISTA=1&DSTADDRA=192.168.0.0&DSTMASKA=255.255.0.0&DSTOPA=eq&DSTPORTA=80",
       head + d192 + d10 + d172 + s0},
      {"a deny line without deny lines goes at the end", "DIRECT",
       "ACTIONA=1&DSTOPA=all&ACTIONC=2&LISTC=5&DSTADDRC=10.1.0.0&DSTMASKC=255.255.0.0&DSTOPC=lt&DSTPORTC=1024",
       head + d192 + d10 + d172 + s0 + deny},
      {"sockd with a server list posted with blanks around it", "SOCKS",
       "ACTIONB=2&LISTB=1&SERVERLIST=+relay1%3A1080%2Crelay2+&DSTADDRB=10.2.0.0&DSTMASKB=255.255.0.0&DSTOPB=all",
       head + d192 + d10 + d172 + s0 + s1 + deny},
      {"sockd without a server list, with a port", "SOCKS",
       "ACTIONB=2&LISTB=2&DSTADDRB=10.3.0.0&DSTMASKB=255.255.0.0&DSTOPB=neq&DSTPORTB=25",
       head + d192 + d10 + d172 + s0 + s1 + s2 + deny},
      {"deleting sockd row 1 of three leaves the others in place", "SOCKS", "ACTIONB=4&LISTB=1",
       head + d192 + d10 + d172 + s1 + s2 + deny},
      {"a delete of row 0 changes nothing", "SOCKS", "ACTIONB=4&LISTB=0", head + d192 + d10 + d172 + s1 + s2 + deny},
      {"a replace past the last row changes nothing", "DIRECT",
       "ACTIONA=3&LISTA=9&DSTADDRA=1.2.3.4&DSTMASKA=255.255.255.255", head + d192 + d10 + d172 + s1 + s2 + deny},
      {"deleting the only deny line", "DIRECT", "ACTIONA=1&ACTIONC=4&LISTC=1", head + d192 + d10 + d172 + s1 + s2},
      {"deleting every direct line", "DIRECT", "ACTIONA=4&LISTA=1", head + d10 + d172 + s1 + s2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    FormsRun r = post(s.form, s.body);
    EXPECT_EQ(messageOf(r.out), kDone) << r.out;
    EXPECT_EQ(codeOf(r.out), "1");
    EXPECT_EQ(socks(), s.file);
  }
  for (const char* body : {"ACTIONA=4&LISTA=1", "ACTIONA=4&LISTA=1"}) post("DIRECT", body);
  EXPECT_EQ(socks(), head + s1 + s2);
  // Without a "direct" line a new one goes before the first "sockd" line,
  // whatever row and action were posted, and a delete does nothing.
  post("DIRECT", "ACTIONA=4&LISTA=1");
  EXPECT_EQ(socks(), head + s1 + s2);
  post("DIRECT", "ACTIONA=2&LISTA=7&DSTADDRA=172.16.0.0&DSTMASKA=255.240.0.0");
  EXPECT_EQ(socks(), head + d172 + s1 + s2);
}

TEST_F(SocksFormsRun, TheDirectPageListsOnlyDirectLinesAndTheSocksPageTheSockdOnes) {
  dir_.write("etc/socks.cnf",
             "direct 10.0.0.0 255.0.0.0\r\ndeny 10.9.0.0 255.255.0.0\r\n"
             "sockd @=relay:1080 0.0.0.0 0.0.0.0 eq 443\r\n");
  FormsRun direct = get("DIRECT");
  EXPECT_NE(direct.out.find("<tr><td>1</td><td>10.0.0.0</td><td>255.0.0.0</td>"), std::string::npos) << direct.out;
  EXPECT_EQ(direct.out.find("10.9.0.0"), std::string::npos);
  EXPECT_EQ(direct.out.find("<td>2</td>"), std::string::npos);
  EXPECT_NE(direct.out.find(dir_.path() + "/etc/socks.cnf"), std::string::npos);
  EXPECT_EQ(messageOf(direct.out), "Ready");
  FormsRun sockd = get("SOCKS");
  EXPECT_NE(sockd.out.find("<td>1</td><td>0.0.0.0</td><td>0.0.0.0</td>"), std::string::npos) << sockd.out;
  EXPECT_NE(sockd.out.find("relay:1080"), std::string::npos);
  EXPECT_EQ(sockd.out.find("10.0.0.0"), std::string::npos);
  EXPECT_NE(sockd.out.find("<OPTION SELECTED>1"), std::string::npos);
}

// Values the engine would not read as a rule are refused like a failed
// field check, and the file stays as it was.
TEST_F(SocksFormsRun, ValuesTheEngineWouldNotTakeAreRefused) {
  const std::string before = "direct 10.0.0.0 255.0.0.0\r\n";
  dir_.write("etc/socks.cnf", before);
  struct Case {
    const char* form;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"DIRECT", "ACTIONA=1&DSTADDRA=a+b&DSTMASKA=255.0.0.0", "DSTADDRA or DSTADDRB is not a valid host name"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.*&DSTMASKA=255.0.0.0", "DSTADDRA or DSTADDRB is not a valid host name"},
      {"DIRECT", "ACTIONC=1&DSTADDRC=10.0.0.0%3A80&DSTMASKC=255.0.0.0", "DSTADDRC is not a valid host name"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0", "dotted mask"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0+x", "dotted mask"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0&DSTOPA=like&DSTPORTA=80", "must be eq, neq"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0&DSTOPA=eq&DSTPORTA=70000", "from 0 to 65535"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0&DSTOPA=eq&DSTPORTA=8a", "from 0 to 65535"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0&DSTPORTA=80", "A port needs a port test"},
      {"DIRECT", "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0&DSTOPA=eq", "A port needs a port test"},
      {"SOCKS", "ACTIONB=1&SERVERLIST=a+b&DSTADDRB=10.0.0.0&DSTMASKB=255.0.0.0", "may not hold blanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FormsRun r = post(c.form, c.body);
    EXPECT_NE(messageOf(r.out).find("Incorrect value: "), std::string::npos) << r.out;
    EXPECT_NE(messageOf(r.out).find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(codeOf(r.out), "3");
    // No rows after a refusal.
    EXPECT_EQ(r.out.find("<td>10.0.0.0</td>"), std::string::npos);
    EXPECT_EQ(socks(), before);
  }
}

// The file the forms edit is the one the engine reads: a SocksConfigFile
// line (a relative name below ServerRoot), else "socks.cnf" beside the
// configuration, else in the etc directory; message 110 names the path
// tried last.
TEST_F(SocksFormsRun, TheFileIsFoundWhereTheEngineLooks) {
  const std::string body = "ACTIONA=1&DSTADDRA=10.0.0.0&DSTMASKA=255.0.0.0";
  const std::string line = "direct       10.0.0.0   255.0.0.0\r\n";
  // Nowhere: the etc directory is the last place tried.
  FormsRun none = post("DIRECT", body);
  EXPECT_EQ(messageOf(none.out), "Unable to open SOCKS configuration file ( " + dir_.path() + "/no-etc/socks.cnf ).");
  EXPECT_EQ(codeOf(none.out), "3");
  EXPECT_EQ(none.out.find("<tr><td>1"), std::string::npos);

  qeltest::TempDir etc;
  etc.write("socks.cnf", "");
  post("DIRECT", body, {{"QELPROXY_ETC", etc.path()}});
  EXPECT_EQ(qeltest::readFile(etc.path() + "/socks.cnf"), line);

  dir_.write("etc/socks.cnf", "");
  post("DIRECT", body, {{"QELPROXY_ETC", etc.path()}});
  EXPECT_EQ(socks(), line);
  EXPECT_EQ(qeltest::readFile(etc.path() + "/socks.cnf"), line);

  // The last SocksConfigFile line counts; a relative name lies below
  // ServerRoot.
  std::string named = dir_.write("root/rules/named.cnf", "");
  dir_.write("etc/qelproxy.conf",
             "ServerRoot ../root\nSocksConfigFile /nonexistent/first.cnf\n"
             "SocksConfigFile rules/named.cnf\nPort 8080\n");
  FormsRun relative = post("DIRECT", body);
  EXPECT_NE(relative.out.find(named), std::string::npos) << relative.out;
  EXPECT_EQ(qeltest::readFile(named), line);
  EXPECT_EQ(socks(), line);
  dir_.write("etc/qelproxy.conf", "SocksConfigFile " + dir_.path() + "/missing.cnf\n");
  FormsRun missing = get("SOCKS");
  EXPECT_EQ(messageOf(missing.out), "Unable to open SOCKS configuration file ( " + dir_.path() + "/missing.cnf ).");
}

// A post without fields runs the processor: nothing to apply, success, and
// the configuration set written back unchanged.
TEST_F(SocksFormsRun, APostWithoutFieldsSucceedsAndChangesNothing) {
  dir_.write("etc/socks.cnf", "direct 10.0.0.0 255.0.0.0\n");
  FormsRun r = post("SOCKS", "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(messageOf(r.out), kDone) << r.out;
  EXPECT_EQ(codeOf(r.out), "1");
  EXPECT_EQ(socks(), "direct 10.0.0.0 255.0.0.0\n");
  EXPECT_EQ(qeltest::readFile(conf_), "Port 8080\n");
  // Of two fields of one name in a row only the second counts.
  post("DIRECT", "ACTIONA=1&DSTADDRA=1.1.1.1&DSTADDRA=2.2.2.2&DSTMASKA=255.255.255.255");
  EXPECT_EQ(socks(), "direct       2.2.2.2   255.255.255.255\r\ndirect 10.0.0.0 255.0.0.0\n");
}

}  // namespace
