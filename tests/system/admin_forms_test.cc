// The administration programs through the real server: configforms run as
// a CGI program behind Basic authentication with a password file made by
// qelpasswd, driven by libcurl.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg_dump.h"
#include "curl_request.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// The administration mapping of the shipped configuration, on a test root.
std::string adminConfig() {
  // The password file named here through @ROOT@ is the one both fixtures fill at
  // root()/etc/webadmin.passwd, so the two paths must change together. canonical() removes the
  // ".." from the program directory's path and throws if that directory does not exist.
  return BaseConfig().text() +
         "Protection WebAdmin {\n"
         "  ServerId \"Proxy administration\"\n"
         "  AuthType Basic\n"
         "  PasswdFile @ROOT@/etc/webadmin.passwd\n"
         "  Mask All@127.*\n"
         "}\n"
         "Protect /admin-bin/configforms* WebAdmin\n"
         "Protect /admin-bin/helppages* WebAdmin\n"
         "Exec /admin-bin/* " +
         std::filesystem::canonical(buildProgram("../admin-bin")).string() + "/*\n";
}

// One server answers the whole suite, so a test here must leave the configuration and the password
// file as it found them. Tests that save changes belong in AdminFormSaves.
class AdminForms : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is made first because the password file lies under the root it reports. The
    // account is then added before any test sends credentials.
    server_ = std::make_unique<QelServer>(ServerOptions(adminConfig()));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    std::string passwd = server_->root() + "/etc/webadmin.passwd";
    // The password goes to qelpasswd through its standard input, hence a pipe opened for writing.
    // The single quotes keep a path with spaces in one argument.
    FILE* p =
        popen(("'" + buildProgram("qelpasswd") + "' Q-adduser '" + passwd + "' admin Administrator").c_str(), "w");
    ASSERT_NE(p, nullptr);
    fputs("adm1n pw\n", p);
    // pclose waits for the program to end, so the password file is finished, and its exit status
    // known, before the first test runs.
    ASSERT_EQ(pclose(p), 0);
  }
  // Dropping the server here ends it with the suite instead of leaving it to the destruction of
  // static objects at exit.
  static void TearDownTestSuite() { server_.reset(); }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Sets no Origin or Referer of its own. The case without headers in the posting test depends on
  // that.
  static CurlReply send(const std::string& path, const std::string& credentials, const std::string& method = "GET",
                        const std::string& body = "", const std::vector<std::string>& headers = {}) {
    CurlRequest r;
    r.method = method;
    r.path = path;
    r.credentials = credentials;
    r.body = body;
    r.headers = headers;
    return curlSend(server_->port(), r);
  }
  static std::unique_ptr<QelServer> server_;
};
std::unique_ptr<QelServer> AdminForms::server_;

TEST_F(AdminForms, OnlyACheckedAdministratorGetsThePages) {
  struct Case {
    const char* credentials;
    long status;
  };
  // The refusals cover no credentials, a known user with a wrong password, and an unknown user
  // with the right password. Only the matching pair gets in.
  const Case cases[] = {{"", 401}, {"admin:wrong", 401}, {"nobody:adm1n pw", 401}, {"admin:adm1n pw", 200}};
  for (const Case& c : cases) {
    CurlReply r = send("/admin-bin/configforms/CFG_INTRO", c.credentials);
    EXPECT_EQ(r.status, c.status) << c.credentials;
    // The page's title is looked for both ways: a refusal must not carry the page's text along
    // with its 401.
    if (c.status == 200) {
      EXPECT_NE(r.body.find("Proxy server administration"), std::string::npos) << r.body;
      EXPECT_NE(r.headers.find("Pragma: no-cache"), std::string::npos) << r.headers;
    } else {
      EXPECT_EQ(r.body.find("Proxy server administration"), std::string::npos);
    }
  }
}

// The help pages and their frames, behind the same login; a frame query
// that is no plain help key gets the error page.
TEST_F(AdminForms, HelpPagesAndFrames) {
  struct Case {
    const char* path;
    const char* credentials;
    long status;
    const char* present;
  };
  // A null text means that only the status and the absence of a script tag are checked. The query
  // %22%3E%3Cscript%3E decodes to "><script>, which would close a quoted attribute and open a tag
  // if it were copied into the frame page unchanged. The error page still comes with status 200.
  const Case cases[] = {
      {"/admin-bin/helppages/HLPFRAME?HLPBASIC", "", 401, nullptr},
      {"/admin-bin/helppages/HLPBASIC", "admin:bad", 401, nullptr},
      {"/admin-bin/helppages/HLPFRAME?HLPBASIC", "admin:adm1n pw", 200, "src=\"HLPBASIC\""},
      {"/admin-bin/helppages/HLPBASIC", "admin:adm1n pw", 200, "Help: Basic settings"},
      {"/admin-bin/helppages/HLPFRAME?%22%3E%3Cscript%3E", "admin:adm1n pw", 200, "id=\"error\""},
      {"/admin-bin/qelpasswd", "admin:adm1n pw", 500, nullptr},  // not a program of the directory
  };
  for (const Case& c : cases) {
    CurlReply r = send(c.path, c.credentials);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.body;
    if (c.present) {
      EXPECT_NE(r.body.find(c.present), std::string::npos) << c.path << "\n" << r.body;
    }
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  }
}

TEST_F(AdminForms, MarkupInTheFormNameShowsAsText) {
  // The path decodes to <img src=x onerror=alert(1)>, a name no form has. The reply repeats that
  // name in its message, so the test wants the escaped form present as well as the raw tag absent.
  CurlReply r = send("/admin-bin/configforms/%3Cimg%20src=x%20onerror=alert(1)%3E", "admin:adm1n pw");
  ASSERT_EQ(r.status, 200) << r.body << r.headers;
  EXPECT_EQ(r.body.find("<img"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("HTML form information not found: &lt;img src=x onerror=alert(1)&gt;"), std::string::npos)
      << r.body;
}

// A post from the server's own page reaches the form; one from elsewhere,
// or by GET, changes nothing and says why. The configuration stays as it was.
TEST_F(AdminForms, PostsAreCheckedForTheirOriginBeforeAnyForm) {
  std::string conf = server_->root() + "/etc/qelproxy.conf";
  std::string before = readFile(conf);
  struct Case {
    std::vector<std::string> headers;
    const char* message;
  };
  // The body posted below holds %0D%0A, a line break inside SERVERROOT, which the form itself
  // refuses. The "control character" message therefore proves that a post got past the origin
  // check, without a valid save altering the file. An Origin header or a Referer from this server
  // is enough.
  const Case cases[] = {
      {{"Origin: " + origin()}, "control character"},
      {{"Referer: " + origin() + "/admin-bin/configforms/BASIC"}, "control character"},
      {{"Origin: http://evil.example"}, "not posted from this server"},
      {{}, "not posted from this server"},
  };
  for (const Case& c : cases) {
    CurlReply r =
        send("/admin-bin/configforms/BASIC", "admin:adm1n pw", "POST", "SERVERROOT=%2Ftmp%0D%0APort+1", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    // Both kinds of refusal carry code 3, so only the message tells which check stopped the post.
    EXPECT_NE(r.body.find("data-code=\"3\""), std::string::npos);
  }
  EXPECT_EQ(readFile(conf), before);
}

}  // namespace

namespace {

// The fields a browser posts for the page's form when its button is
// pressed: text and hidden inputs, ticked boxes and radios, the selected
// option of each list (the first without one), the submit button.
std::vector<std::pair<std::string, std::string>> postedFields(const std::string& page) {
  // A list of pairs, not a map: it keeps the page's order and lets a name come twice, as LOGTOGUI
  // does in a post further down.
  std::vector<std::pair<std::string, std::string>> fields;
  // Group 1 is the kind of element and group 2 its attributes. The tag is taken to end at the
  // first ">", so the pages must escape that character inside attribute values.
  static const std::regex control(R"re(<(input|select)\b([^>]*)>)re", std::regex::icase);
  // Gives the text between the double quotes, or an empty string when the attribute is missing, so
  // a caller that must tell missing from empty has to look for itself.
  auto attr = [](const std::string& tag, const char* name) {
    std::smatch m;
    std::regex re(std::string("\\b") + name + "=\"([^\"]*)\"", std::regex::icase);
    return std::regex_search(tag, m, re) ? std::string(m[1]) : std::string();
  };
  auto unescape = [](std::string s) {
    // "&amp;" has to come last. The text "&amp;lt;" stands for "&lt;"; undoing the ampersand first
    // would turn it into "<".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      // The search goes on after the inserted text, so a replacement is not read again:
      // "&amp;amp;" becomes "&amp;" and stays so.
      for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    }
    return s;
  };
  for (std::sregex_iterator m(page.begin(), page.end(), control), end; m != end; ++m) {
    std::string kind = (*m)[1], tag = (*m)[2];
    size_t after = static_cast<size_t>(m->position(0) + m->length(0));
    // Only a select uses this: the text from the end of its tag up to its closing tag, so that
    // options of later lists are not counted. Without a closing tag it runs to the end of the
    // page.
    std::string rest = page.substr(after, page.find("</select>", after) - after);
    std::string name = attr(tag, "name");
    // A browser does not post a control that has no name.
    if (name.empty()) continue;
    if (strcasecmp(kind.c_str(), "select") == 0) {
      static const std::regex option(R"re(<OPTION\b([^>]*)>([^<]*))re", std::regex::icase);
      static const std::regex selected(R"re(\bSELECTED\b)re", std::regex::icase);
      std::string chosen, first;
      bool any = false, picked = false;
      for (std::sregex_iterator o(rest.begin(), rest.end(), option); o != end; ++o) {
        std::string attrs = (*o)[1];
        // An option posts its value attribute, and its text only when it has none. Looking for
        // "value=" first keeps an explicit empty value from being replaced by the option's text.
        std::string v = attrs.find("value=") != std::string::npos ? attr(attrs, "value") : std::string((*o)[2]);
        if (!any) first = v;
        any = true;
        // The first selected option wins. A flag records the choice because the chosen value may
        // itself be empty, and must not then give way to the first option.
        if (!picked && std::regex_search(attrs, selected)) {
          chosen = v;
          picked = true;
        }
      }
      fields.emplace_back(name, unescape(picked ? chosen : first));
      continue;
    }
    std::string type = attr(tag, "type");
    // CHECKED is matched in capitals only, unlike the patterns above. A box or radio that is not
    // ticked posts nothing at all, not an empty value.
    bool ticked = tag.find("CHECKED") != std::string::npos;
    if ((type == "checkbox" || type == "radio") && !ticked) continue;
    fields.emplace_back(name, unescape(attr(tag, "value")));
  }
  return fields;
}

// Only the values are escaped; names go in as they are, so they must hold no character that is
// special in a form body.
std::string encoded(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    // For an empty value the length is 0, which makes curl measure the string itself, and the
    // result is still an empty string. The returned text is curl's own allocation and has to go
    // back through curl_free.
    char* e = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    body += k + "=" + e;
    curl_free(e);
  }
  return body;
}

// A server of its own, as its configuration changes and it restarts.
class AdminFormSaves : public testing::Test {
 protected:
  void SetUp() override {
    // These lines give the pages existing settings to show and post back, so a form that loses or
    // alters one of them is noticed when the configuration is compared.
    ServerOptions o(adminConfig() +
                    "Enable CONNECT outgoingports 443 incomingips 127.*\nInputTimeout 90 seconds\n"
                    "CacheUnused ftp:* 2 days\nCacheOnly http://a/*\nCacheQueries PUBLIC http://q/*\n"
                    "CacheLastModifiedFactor http://* 0.10\nGcLowWater 50\nProxy http:*\nSSLTunneling on\n"
                    "http_proxy http://127.0.0.1:9/\nAccessLog var/log/access.log\n");
    server_ = std::make_unique<QelServer>(o);
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    FILE* p = popen(("'" + buildProgram("qelpasswd") + "' Q-adduser '" + server_->root() +
                     "/etc/webadmin.passwd' admin Administrator")
                        .c_str(),
                    "w");
    ASSERT_NE(p, nullptr);
    fputs("adm1n pw\n", p);
    ASSERT_EQ(pclose(p), 0);
  }
  std::string conf() const { return server_->root() + "/etc/qelproxy.conf"; }
  CurlReply send(const std::string& form, const std::string& method = "GET", const std::string& body = "") {
    CurlRequest r;
    r.method = method;
    r.path = "/admin-bin/configforms/" + form;
    r.credentials = "admin:adm1n pw";
    r.body = body;
    // Posts without a sign of coming from this server are refused before any form sees them, so
    // this header is needed for a save to work.
    r.headers = {"Origin: http://127.0.0.1:" + std::to_string(server_->port())};
    return curlSend(server_->port(), r);
  }
  long statusOf(const std::string& method) {
    CurlRequest r;
    r.method = method;
    r.path = "/";
    return curlSend(server_->port(), r).status;
  }
  std::unique_ptr<QelServer> server_;
};

// Each page posted as it is shown changes nothing the engine reads.
TEST_F(AdminFormSaves, UnchangedSavesChangeNothingTheEngineReads) {
  // The comparison uses what the configuration reader reports, not the file's text, so a save may
  // lay the file out differently as long as its meaning stays.
  const CfgDump before = cfgDump(conf());
  ASSERT_EQ(before.status, 0) << before.errors;
  struct Form {
    const char* name;
    const char* code;  // the rule and step lists ask for the fields of a new row
  };
  const Form forms[] = {{"BASIC", "1"},    {"PERFORMA", "1"}, {"TIMEOUT", "1"},  {"SNMPMIB", "1"}, {"METHENAB", "1"},
                        {"USERMETH", "1"}, {"PROXBEHA", "1"}, {"PROXCACH", "1"}, {"PROXGC", "1"},  {"PROXEXP", "1"},
                        {"PROXMAP", "1"},  {"PROXTIME", "1"}, {"LMF", "1"},      {"MPFRULE", "3"}, {"PROXPROX", "1"},
                        {"PROXSERV", "1"}, {"APIMAP", "3"},   {"DOCAUTOS", "3"}, {"ACCCONF", "1"}, {"LOGFILES", "1"},
                        {"ARCHIVE", "1"},  {"ADDENCOD", "1"}, {"ADDTYPE", "3"},  {"ERRCUST", "3"}, {"INITPAGE", "1"},
                        {"LISTCNTS", "1"}, {"DIRICONS", "1"}};
  // The saves pile up in one file and each is compared with the state before the first. Once a
  // form changes something, the forms after it fail too, so the first failing trace names the
  // culprit.
  for (const Form& f : forms) {
    const char* form = f.name;
    SCOPED_TRACE(form);
    CurlReply page = send(form);
    ASSERT_EQ(page.status, 200);
    std::string body = encoded(postedFields(page.body));
    CurlReply saved = send(form, "POST", body);
    EXPECT_NE(saved.body.find(std::string("data-code=\"") + f.code + "\""), std::string::npos) << body << "\n"
                                                                                               << saved.body;
    CfgDump after = cfgDump(conf());
    EXPECT_EQ(after.out, before.out) << body << "\n" << readFile(conf());
    EXPECT_EQ(after.errors, before.errors);
  }
}

// A change saved from a form is what the engine runs after a restart asked
// for from the restart page; a GET of that page asks for nothing.
TEST_F(AdminFormSaves, ARestartFromThePageRunsTheSavedChange) {
  long before = statusOf("TRACE");
  ASSERT_NE(before, 0);
  CurlReply page = send("METHENAB");
  auto fields = postedFields(page.body);
  // Every other field goes back as the page showed it, so TRACE is the only setting meant to
  // change.
  for (auto& [k, v] : fields)
    if (k == "TRACE") v = "off";
  CurlReply saved = send("METHENAB", "POST", encoded(fields));
  EXPECT_NE(saved.body.find("data-code=\"1\""), std::string::npos) << saved.body;
  EXPECT_NE(readFile(conf()).find("Disable      TRACE\n"), std::string::npos) << readFile(conf());

  server_->dir().write("docs/a.html", "<p>served</p>\n");
  CurlRequest doc;
  doc.path = "/docs/a.html";
  long docBefore = curlSend(server_->port(), doc).status;
  // The file exists now but no rule maps /docs/ to it. This shows that the later 200 comes from
  // the Pass rule saved next.
  EXPECT_NE(docBefore, 200);
  // The server's root is put into the body unescaped, here and in the next post, so it must hold
  // no "&", "+" or "%".
  saved = send("MPFRULE", "POST",
               "ACTION=1&LIST=1&ACTIONA=Pass&URLTEMPLATE=%2Fdocs%2F*&FILEPATH=" + server_->root() + "%2Fdocs%2F*");
  EXPECT_NE(saved.body.find("data-code=\"1\""), std::string::npos) << saved.body;

  // The new protection uses the administration pages' password file, which is why the same login
  // opens /docs/ after the restart.
  saved = send("PROTECT", "POST",
               "ACTION=1&ACTIONA=1&ACTIONC=1&LIST=1&PROTECTA=%2Fdocs%2F*&SERVERID=Docs&MASK=All%40127.*&PASSWDFILE=" +
                   server_->root() + "%2Fetc%2Fwebadmin.passwd");
  EXPECT_NE(saved.body.find("data-code=\"1\""), std::string::npos) << saved.body;

  saved = send("APIMAP", "POST",
               std::string("ACTION=1&LIST=1&APIREQUEST=Service&URLTEMPLATE=%2Fsvc%2F*&FUNCTION=service&APIFILE=") +
                   QEL_TEST_PLUGIN_DIR + "%2Fstepplug.so");
  EXPECT_NE(saved.body.find("data-code=\"1\""), std::string::npos) << saved.body;
  CurlRequest svc;
  svc.path = "/svc/x";
  EXPECT_NE(curlSend(server_->port(), svc).status, 200);

  CurlReply get = send("RESTART");
  EXPECT_NE(get.body.find("action=\"RESTART\""), std::string::npos) << get.body;
  EXPECT_FALSE(server_->waitMessage(2125, 500)) << "a GET asked for a restart";
  // Several changes are saved by now, yet TRACE gets its old answer: saving alone does not alter
  // the running engine.
  EXPECT_EQ(statusOf("TRACE"), before);

  CurlReply restart = send("RESTART", "POST", "PUSHBUTTON=Restart");
  EXPECT_NE(restart.body.find("The server restart has completed successfully."), std::string::npos) << restart.body;
  // Message 2125 shows that a restart was asked for; its absence was checked after the GET.
  // Message 2036 is awaited after it, with a longer limit.
  ASSERT_TRUE(server_->waitMessage(2125, 5000));
  ASSERT_TRUE(server_->waitMessage(2036, 20000)) << server_->stderrText();
  long after = before;
  // The new methods may take effect a little after the message, so the answer is polled up to 100
  // times, 100 ms apart, until it differs from the old one.
  for (int i = 0; i < 100 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = statusOf("TRACE");
  }
  EXPECT_NE(after, before) << "the engine still runs the old methods";
  // The 401 shows the saved protection at work, and the 200 with the login shows the saved Pass
  // rule behind it.
  EXPECT_EQ(curlSend(server_->port(), doc).status, 401) << readFile(conf());
  doc.credentials = "admin:adm1n pw";
  EXPECT_EQ(curlSend(server_->port(), doc).status, 200) << readFile(conf());
  CurlReply step = curlSend(server_->port(), svc);
  EXPECT_EQ(step.status, 200) << readFile(conf());
  // The text in the body shows that the plugin's function answered, not merely that the request
  // succeeded.
  EXPECT_NE(step.body.find("URL=/svc/x"), std::string::npos) << step.body;
}

// The logging and document forms' changes, saved through the pages, are
// what the engine reads after a restart; the lines it has no running part
// for yet are checked through its reader.
TEST_F(AdminFormSaves, LoggingAndDocumentChangesRunAfterARestart) {
  const std::string root = server_->root();
  // Taken before any change, for its error text only: the saves are meant to alter the settings
  // but to add no complaint from the reader.
  const CfgDump first = cfgDump(conf());
  for (const char* name : {"docs/quiet.txt", "docs/loud.txt", "docs/a.qel", "docs/b.QEL", "docs/c.qel.zq"})
    server_->dir().write(name, "x\n");
  server_->dir().write("docs/dir/start.html", "<p>start</p>\n");
  server_->dir().write("errors/missing.html", "<p>gone</p>\n");
  {
    // These lines are written straight to the file, as they only prepare the ground. The /errors/
    // rule lets the custom error page be found by its URL, and the /docs/ rule makes the sample
    // files reachable.
    std::string text = readFile(conf()) + "Pass /errors/* " + root + "/errors/*\nPass /docs/* " + root +
                       "/docs/*\nAddType .txt text/plain 8bit 1.0\n";
    server_->dir().write("etc/qelproxy.conf", text);
  }
  // Each row is a form's name and the body posted to it. LOGTOGUI is sent as off and then on, and
  // the check below expects on, so the later value has to win.
  const char* const posts[][2] = {
      {"ACCCONF", "ACTIONA=1&LISTA=1&ACCESSLOGEXCLUDEURL=%2Fdocs%2Fquiet*"},
      {"ERRCUST", "ACTION=1&LIST=1&ERRORPAGEA=multinotfound&ERRORPAGEB=%2Ferrors%2Fmissing.html"},
      {"INITPAGE", "ACTION=1&LIST=1&WELCOME=start.html"},
      {"ADDTYPE",
       "SUFFIXCASESENSE=on&ACTION=2&LIST=1&ADDTYPEA=.qel&ADDTYPEB=application%2Fx-qel&ADDTYPEC=binary&ADDTYPED=1.0"},
      {"ADDENCOD", "ACTION=1&LIST=1&ADDEXTENSION=.zq&ADDENCODING=x-zq"},
      {"LOGFILES", "LOGTOGUI=off&LOGTOGUI=on"},
      {"ARCHIVE", "LOGARCHIVE=PURGE&PURGEAGE=30"},
      {"LISTCNTS", "DIRSHOWDATE=off&DIRSHOWBYTES=on&DIRSHOWMAXLENGTH=40"},
      {"DIRICONS",
       "DIRSHOWICONS=off&ADDDIRICONA=folder.gif&ADDDIRICON=%5BD%5D&ADDBLANKICONA=%2Fi%2Fblank.gif&ADDBLANKICON=&ACTION="
       "1&"
       "ADDICONURL=t.gif&ADDICONTEXT=%5BT%5D&ADDICONTYPE=text%2F*"},
  };
  for (const auto& p : posts) {
    SCOPED_TRACE(p[0]);
    CurlReply saved = send(p[0], "POST", p[1]);
    EXPECT_NE(saved.body.find("data-code=\"1\""), std::string::npos) << saved.body;
  }
  CfgDump read = cfgDump(conf());
  EXPECT_EQ(read.errors, first.errors) << readFile(conf());
  // The leading ": " and the closing line break pin down the whole setting. Without the line
  // break, "dirshowmaxlength | 40" would also match a length of 400.
  for (const char* words :
       {"logtogui | on\n", "logarchive | PURGE\n", "purgeage | 30\n", "dirshowdate | off\n", "dirshowbytes | on\n",
        "dirshowmaxlength | 40\n", "dirshowicons | off\n", "adddiricon | folder.gif | [D]\n",
        "addblankicon | /i/blank.gif\n", "addicon | t.gif | [T] | text/*\n"})
    EXPECT_NE(read.out.find(std::string(": ") + words), std::string::npos) << words << "\n" << read.out;

  CurlReply restart = send("RESTART", "POST", "PUSHBUTTON=Restart");
  ASSERT_TRUE(server_->waitMessage(2125, 5000)) << restart.body;
  ASSERT_TRUE(server_->waitMessage(2036, 20000)) << server_->stderrText();
  auto get = [&](const std::string& path) {
    CurlRequest r;
    r.path = path;
    return curlSend(server_->port(), r);
  };
  CurlReply welcome;
  // The start page can appear only once the saved WELCOME name is in force, so this loop also
  // holds back the checks below until the new configuration runs.
  for (int i = 0; i < 100 && welcome.body != "<p>start</p>\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    welcome = get("/docs/dir/");
  }
  EXPECT_EQ(welcome.body, "<p>start</p>\n") << readFile(conf());
  CurlReply missing = get("/docs/none.txt");
  // The custom page replaces the body but must not turn the answer into a success.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<p>gone</p>\n");
  // The pattern is tied to the start of a line so that a name does not match inside a longer
  // header's name. The value is group 2, as group 1 is the line start; a missing header gives an
  // empty string.
  auto header = [](const CurlReply& r, const std::string& name) {
    std::smatch m;
    std::regex re("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(r.headers, m, re) ? std::string(m[2]) : std::string();
  };
  EXPECT_EQ(header(get("/docs/a.qel"), "Content-Type"), "application/x-qel");
  // Suffixes now compare in their case: .QEL is no .qel.
  EXPECT_NE(header(get("/docs/b.QEL"), "Content-Type"), "application/x-qel");
  // Both suffixes count: .zq sets the encoding, and .qel before it still sets the type.
  CurlReply encoded = get("/docs/c.qel.zq");
  EXPECT_EQ(header(encoded, "Content-Type"), "application/x-qel") << encoded.headers;
  EXPECT_EQ(header(encoded, "Content-Encoding"), "x-zq") << encoded.headers;

  EXPECT_EQ(get("/docs/quiet.txt").status, 200);
  EXPECT_EQ(get("/docs/loud.txt").status, 200);
  // The quiet file was asked for first. Once the loud one is in the log, the missing quiet line
  // means it was left out, not that it is still to be written.
  EXPECT_TRUE(waitFor([&] {
    return server_->logText("var/log/access.log").find("/docs/loud.txt") != std::string::npos;
  })) << server_->logText("var/log/access.log");
  EXPECT_EQ(server_->logText("var/log/access.log").find("/docs/quiet.txt"), std::string::npos);
}

}  // namespace
