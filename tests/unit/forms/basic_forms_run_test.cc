// The server basics forms run as posts through configforms: the lines each
// writes, the refusals that leave the file as it was, and the restart
// message the restart page sends to the server program's endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datagrams.h"
#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

std::string withoutCr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

class BasicForms : public ::testing::Test {
 protected:
  std::string conf() const { return dir_.path() + "/etc/qelproxy.conf"; }
  Env env(const std::string& form, const std::string& body, const std::string& method = "POST") const {
    Env e = {{"SERVER_ROOT", dir_.path()},
             {"RULE_FILE", conf()},
             {"REQUEST_METHOD", method},
             {"PATH_INFO", "/" + form},
             {"REMOTE_USER", "admin"},
             {"HTTP_HOST", "127.0.0.1:8081"},
             {"HTTP_ORIGIN", "http://127.0.0.1:8081"},
             {"QELPROXY_RUNDIR", dir_.path()}};
    if (method == "POST") e["CONTENT_LENGTH"] = std::to_string(body.size());
    return e;
  }
  // Posts the body to the form over the configuration text; the page.
  FormsRun post(const std::string& config, const std::string& form, const std::string& body) {
    dir_.write("etc/qelproxy.conf", config);
    return runForms(env(form, body), body);
  }
  std::string file() const { return withoutCr(qeltest::readFile(conf())); }
  qeltest::TempDir dir_;
};

struct Case {
  const char* what;
  const char* form;
  std::string config;
  std::string body;
  const char* code;
  const char* message;  // a part of the page's message
  std::string after;    // the file after the post ("" : unchanged)
};

TEST_F(BasicForms, PostsWriteTheirLinesAndRefusalsWriteNothing) {
  const std::string base = "# settings\nHostName old.example\nPort 80\nPidFile var/run/q.pid\n";
  const std::vector<Case> cases = {
      {"basic: every field of the page", "BASIC", base,
       "HOSTNAME=new.example&BINDSPECIFIC=on&PORT=8081&ADMINPORT=8082&SERVERROOT=%2Fsrv%2Fq&DNSLOOKUP=off&"
       "DNSLOOKUP=on&IMBED=Files&IMBEDOPT=SSIonly&INHERITENV=PATH+LANG&DISINHERITENV=&PUSHBUTTON=Apply",
       "1", "completed successfully",
       "# settings\nHOSTNAME       new.example\nPort     8081\nPidFile var/run/q.pid\nBINDSPECIFIC       on\n"
       "SERVERROOT       /srv/q\nDNS-Lookup       on\nINHERITENV       PATH LANG\nImbeds   Files   SSIonly\n"
       "AdminPort       8082\n"},
      {"basic: the hidden off field alone", "BASIC", base + "DNS-Lookup on\n", "DNSLOOKUP=off", "1",
       "completed successfully", base + "DNS-Lookup       off\n"},
      {"basic: a shown default adds no line", "BASIC", base, "DNSLOOKUP=off&BINDSPECIFIC=off", "1",
       "completed successfully", base},
      {"basic: a field the page does not show is ignored", "BASIC", base, "PIDFILE=%2Fetc%2Fpasswd&PORT=80", "1",
       "completed successfully", base},
      {"basic: admin port out of range", "BASIC", base, "PORT=80&ADMINPORT=70000", "3", "ADMINPORT", ""},
      {"basic: two ports", "BASIC", base, "PORT=80%2C81", "3", "Incorrect value", ""},
      {"basic: admin port equal to the port", "BASIC", base, "PORT=80&ADMINPORT=80+", "3",
       "Aministrator Port cannot be same as Port", ""},
      {"basic: a value with a line break", "BASIC", base, "HOSTNAME=a%0D%0APort+1", "3", "control character", ""},
      {"basic: an unknown field", "BASIC", base, "NOSUCHFIELD=1", "3", "Incorrect value", ""},
      {"timeout: minutes only, the line ends in a blank", "TIMEOUT", base,
       "INPUTTIMEOUTHRS=0&INPUTTIMEOUTMINS=30&INPUTTIMEOUTSECS=0", "1", "completed",
       base + "InputTimeout         30 minutes \n"},
      {"timeout: all zero removes the directive", "TIMEOUT", base + "InputTimeout 2 minutes\nInputTimeout 5 seconds\n",
       "INPUTTIMEOUTHRS=0&INPUTTIMEOUTMINS=0&INPUTTIMEOUTSECS=0", "1", "completed", base},
      {"timeout: a leading zero keeps its value", "TIMEOUT", base + "ReadTimeout 1 hours\n",
       "READTIMEOUTHRS=1&READTIMEOUTMINS=05&READTIMEOUTSECS=", "1", "completed",
       base + "ReadTimeout          1 hours 5 minutes \n"},
      {"timeout: a part that is no number", "TIMEOUT", base, "SCRIPTTIMEOUTMINS=1x", "3", "whole numbers", ""},
      {"performa: the engine's backlog and a duration", "PERFORMA", base,
       "LISTENBACKLOG=2048&MAXACTIVETHREADS=&MAXPERSISTREQUEST=7&PERSISTTIMEOUTHRS=0&PERSISTTIMEOUTMINS=1&"
       "PERSISTTIMEOUTSECS=30",
       "1", "completed",
       base + "LISTENBACKLOG       2048\nMAXPERSISTREQUEST       7\nPersistTimeout       1 minutes 30 seconds \n"},
      {"performa: an equal duration keeps its line", "PERFORMA", base + "PersistTimeout 90 seconds\n",
       "LISTENBACKLOG=1024&PERSISTTIMEOUTHRS=0&PERSISTTIMEOUTMINS=1&PERSISTTIMEOUTSECS=30", "1", "completed",
       base + "PersistTimeout 90 seconds\n"},
      {"snmp: an empty value removes the line", "SNMPMIB", base + "SNMP on\nSNMPCommunity secret\n",
       "SNMPENABLED=off&SNMPENABLED=&SNMPCOMMUNITY=&WEBMASTEREMAIL=w%40x", "1", "completed",
       base + "WebMasterEMail       w@x\n"},
      {"methods: GET alone disables the others", "METHENAB",
       base + "Disable GET\nEnable CONNECT outgoingports 443 incomingips 127.*\n", "GET=1&GETHANDLER=", "1",
       "completed",
       base + "Disable      HEAD\nDisable      POST\nDisable      OPTIONS\nDisable      TRACE\nEnable       GET\n"
              "Disable      CONNECT\n"},
      {"methods: the engine's defaults need no line", "METHENAB", base,
       "GET=1&HEAD=1&POST=1&PUT=off&DELETE=off&OPTIONS=1&TRACE=1&CONNECT=off", "1", "completed", base},
      {"methods: CONNECT keeps its limits, a handler is added", "METHENAB",
       base + "Enable CONNECT outgoingports 443 incomingips 127.*\nEnable PUT withbody\n",
       "GET=1&HEAD=1&POST=1&PUT=1&PUTHANDLER=put.so%3Afn&DELETE=off&OPTIONS=1&TRACE=1&CONNECT=1", "1", "completed",
       base + "Enable CONNECT outgoingports 443 incomingips 127.*\nEnable       PUT withbody       put.so:fn\n"},
      {"user methods: add after the last row", "USERMETH", base + "Enable GET\nEnable FOO a.so:f\n",
       "ACTION=2&LIST=1&NEWMETHOD=bar&NEWMETHODHANDLER=", "1", "completed",
       base + "Enable GET\nEnable FOO a.so:f\nEnable       BAR\n"},
      {"user methods: a change touches only the selected line", "USERMETH",
       base + "Enable GET\nEnable FOO a.so:f\nEnable HEAD\nEnable BAR\n",
       "ACTION=3&LIST=2&NEWMETHOD=BAZ&NEWMETHODHANDLER=b.so%3Ag", "1", "completed",
       base + "Enable GET\nEnable FOO a.so:f\nEnable HEAD\nEnable       BAZ       b.so:g\n"},
      {"user methods: delete the selected line only", "USERMETH", base + "Enable GET\nEnable FOO a.so:f\nEnable BAR\n",
       "ACTION=4&LIST=1", "1", "completed", base + "Enable GET\nEnable BAR\n"},
      {"user methods: delete without a row changes nothing", "USERMETH", base + "Enable FOO a.so:f\n", "ACTION=4", "1",
       "completed", base + "Enable FOO a.so:f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormsRun r = post(c.config, c.form, c.body);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(codeOf(r.out), c.code) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(file(), c.after.empty() ? c.config : c.after);
    if (c.after.empty()) {
      EXPECT_EQ(qeltest::readFile(conf()), c.config) << "a refusal leaves the bytes as they were";
    }
  }
}

// The pages show the configuration: values escaped, the engine's defaults
// where a directive is missing, durations as selectors.
TEST_F(BasicForms, PagesShowTheConfiguration) {
  dir_.write("etc/qelproxy.conf",
             "HostName a\"b<c>\nPort 8080\nDisable GET\nPersistTimeout 90 seconds\nInputTimeout 30 hours\n"
             "Enable FOO <x>\n");
  struct Page {
    const char* form;
    std::vector<std::string> present;
  };
  const Page pages[] = {
      {"BASIC", {"value=\"a&quot;b&lt;c&gt;\"", "name=\"PORT\" size=\"6\" value=\"8080\"", "data-code=\"0\""}},
      {"PERFORMA", {"value=\"1024\"", "<OPTION SELECTED>1<OPTION>2", "<OPTION SELECTED>30<OPTION>31"}},
      {"TIMEOUT", {"<OPTION>23<OPTION SELECTED>30</select> hours"}},
      {"METHENAB", {"name=\"GET\" value=\"1\" >", "name=\"HEAD\" value=\"1\" CHECKED>", "name=\"PUT\" value=\"1\" >"}},
      {"USERMETH", {"<tr><td>1</td><td>FOO</td><td>&lt;x&gt;</td></tr>", "<OPTION SELECTED>1</select>"}},
      {"RESTART", {"action=\"RESTART\"", "data-code=\"0\""}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.form);
    FormsRun r = runForms(env(p.form, "", "GET"));
    for (const std::string& s : p.present) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(r.out.find("<x>"), std::string::npos);
  }
}

// The restart page sends "2125 0 0" to the endpoint of the window in
// HWND_FRAME only for a post, and only when that endpoint receives.
TEST_F(BasicForms, RestartIsRequestedOnlyByAPostToALiveEndpoint) {
  dir_.write("etc/qelproxy.conf", "Port 80\n");
  const std::string window = "424242";
  qeltest::Datagrams endpoint(dir_.path() + "/qelproxy-" + window + ".win");

  Env get = env("RESTART", "", "GET");
  get["HWND_FRAME"] = window;
  FormsRun r = runForms(get);
  EXPECT_NE(r.out.find("action=\"RESTART\""), std::string::npos) << r.out;
  EXPECT_EQ(endpoint.next(300), "");

  std::string body = "PUSHBUTTON=Restart";
  Env post = env("RESTART", body);
  post["HWND_FRAME"] = window;
  r = runForms(post, body);
  EXPECT_NE(r.out.find("The server restart has completed successfully."), std::string::npos) << r.out;
  EXPECT_EQ(codeOf(r.out), "1");
  EXPECT_EQ(endpoint.next(), "2125 0 0\n");

  for (const char* frame : {"424243", "", "x"}) {
    SCOPED_TRACE(frame);
    post["HWND_FRAME"] = frame;
    r = runForms(post, body);
    EXPECT_EQ(codeOf(r.out), "3") << r.out;
    EXPECT_NE(r.out.find("No restart could be requested"), std::string::npos) << r.out;
  }
  post.erase("HWND_FRAME");
  r = runForms(post, body);
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(endpoint.next(300), "");
  EXPECT_EQ(qeltest::readFile(conf()), "Port 80\n");
}

}  // namespace
