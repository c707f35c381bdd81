// Include pages served by the real server: nested FILE and VIRTUAL
// includes with their variables, file sizes and dates, programs run by
// EXEC and program output parsed for includes, and hostile pages and
// requests (escaped echoes, paths that leave the page's directory, a
// program's source, a page that includes itself).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qel_server.h"

using namespace qeltest;

namespace {

// The trailing space belongs to the text: the golden bodies append the failed directive's message
// directly to it.
const std::string kErr = "[an error occurred while processing this directive] ";

// A path relative to the server's root, the content, and the mode that start() sets after writing.
// The programs need their execute bits to be run.
struct File {
  const char* path;
  const char* text;
  mode_t mode;
};

// One tree serves the three suites. secret.txt lies outside docs and private/key.txt inside it, as
// bait whose text must not turn up in a page. In nest.shtml, inner.shtml and leaf.shtml the same
// name x is set or read at three levels, so the result shows which level each value belongs to.
const File kFiles[] = {
    {"docs/nest.shtml",
     "<!--#set var=\"x\" value=\"outer\" -->"
     "[<!--#include file=\"sub/inner.shtml\" -->]"
     "x=<!--#echo var=\"x\" --> g=<!--#echo var=\"g\" --> dir=<!--#echo var=\"SSI_DIR\" -->"
     " file=<!--#echo var=\"SSI_FILE\" --> inc=<!--#echo var=\"SSI_INCLUDE\" -->",
     0644},
    {"docs/sub/inner.shtml",
     "<!--#set var=\"x\" value=\"inner\" --><!--#global var=\"g\" value=\"glob\" -->"
     "i:<!--#echo var=\"x\" -->,<!--#echo var=\"SSI_DIR\" -->,<!--#echo var=\"SSI_FILE\" -->,"
     "<!--#echo var=\"SSI_PARENT\" -->,<!--#echo var=\"SSI_INCLUDE\" -->"
     "<!--#include file=\"leaf.shtml\" -->",
     0644},
    {"docs/sub/leaf.shtml", "{leaf <!--#echo var=\"x\" -->}", 0644},
    {"docs/virt.shtml",
     "<!--#include virtual=\"/docs/sub/inner.shtml\" -->|root=<!--#echo var=\"SSI_FILE\" -->"
     "|<!--#include virtual=\"/cgi-bin/hello.sh\" -->|<!--#include virtual=\"/nowhere/x\" -->|end",
     0644},
    {"docs/sizes.shtml",
     "<!--#fsize file=\"s1023\" -->|<!--#fsize file=\"s1024\" -->|<!--#fsize file=\"s5m\" -->|"
     "<!--#config sizefmt=\"bytes\" --><!--#fsize file=\"s1023\" -->|<!--#fsize virtual=\"/docs/s5m\" -->",
     0644},
    {"docs/date.shtml", "<!--#config timefmt=\"%H:%M %Z\" --><!--#flastmod file=\"dated\" -->", 0644},
    {"docs/lastmod.shtml",
     "<!--#include file=\"newer.txt\" --><!--#config timefmt=\"%s\" -->"
     "<!--#set var=\"m\" value=\"&LAST_MODIFIED;\" --><!--#echo var=\"m\" -->",
     0644},
    {"docs/newer.txt", "", 0644},
    {"docs/exec.shtml",
     "a<!--#exec cgi=\"/cgi-bin/hello.sh?q=1\" -->b<!--#exec cgi=\"/cgi-bin/ssiout.sh\" -->c"
     "<!--#exec cgi=\"/cgi-bin/missing.sh\" -->d",
     0644},
    {"docs/hostile.shtml",
     "ua=<!--#echo var=\"HTTP_USER_AGENT\" -->|q=<!--#echo var=\"QUERY_STRING\" -->|"
     "<!--#include file=\"../secret.txt\" -->|<!--#include file=\"%2e%2e/secret.txt\" -->|"
     "<!--#include file=\"out/secret.txt\" -->|<!--#include file=\"&HTTP_X_FILE;\" -->|"
     "<!--#include file=\"/&QUERY_STRING;\" -->|end",
     0644},
    {"docs/self.shtml", "+<!--#include file=\"self.shtml\" -->", 0644},
    {"docs/private/key.txt", "KEY", 0644},
    {"secret.txt", "SECRET", 0644},
    {"cgi-bin/hello.sh",
     "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n(hello %s %s %s)' \"$QUERY_STRING\" \"$SSI_INCLUDE\" "
     "\"$SSI_PARENT\"\n",
     0755},
    {"cgi-bin/ssiout.sh",
     "#!/bin/sh\nprintf 'X-Long: %02000d\\nContent-Type: text/x-ssi-html\\nLast-Modified: Thu, 01 Jan 1970 00:00:00 "
     "GMT\\n\\n<!--#echo var=\"SSI_INCLUDE\" -->'\n",
     0755},
    {"cgi-bin/page.sh",
     "#!/bin/sh\nprintf 'Content-Type: text/x-ssi-html\\r\\n\\r\\nscript page <!--#echo var=\"QUERY_STRING\" -->'\n",
     0755},
    {"cgi-bin/redirect.sh", "#!/bin/sh\nprintf '\\n%s %s' \"$REDIRECT_URL\" \"$REDIRECT_STATUS\"\n", 0755},
    {"docs/servlet.shtml",
     "A<servlet code=\"Hello.class\">ignored<param name=a value=1><param name=b value=\"2\"><param name=c></servlet>"
     "B<SERVLET name=\"Named\" code=\"Hello\" color=\"red\" size=3></SERVLET>C<servlet name=\"Refused\"></servlet>"
     "D<servlet code=\"NotFound\"></servlet>E<servlet code=\"Broken\"></servlet>F<servlet id=1></servlet>G",
     0644},
    {"errors/missing.shtml", "missing: <!--#exec cgi=\"/cgi-bin/redirect.sh\" -->", 0644},
};

// One server per suite. A derived fixture calls start() with its own settings, its tests share
// that server through the static pointer, and the inherited TearDownTestSuite ends it before the
// next suite starts another.
class Includes : public testing::Test {
 protected:
  // The extra lines stand after "Imbeds on" and ahead of the common Exec and Pass rules, so a
  // suite can set Imbeds again or put its own Service rules first.
  static void start(const std::string& extra, const std::vector<std::string>& env = {}) {
    ServerOptions o(BaseConfig().text() + "Imbeds on\n" + extra +
                    "ErrorPage notfound /errors/missing.shtml\n"
                    "ErrorPage multinotfound /errors/missing.shtml\n"
                    "Exec /cgi-bin/* @ROOT@/cgi-bin/*\n"
                    "Pass /errors/* @ROOT@/errors/*\n"
                    "Pass /docs/* @ROOT@/docs/*\n");
    o.env = env;
    server_ = std::make_unique<QelServer>(o);
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    const QelServer& s = *server_;
    // The files are written into the root of the server just started, so no page may be requested
    // before start() returns. chmod sets the exact mode, whatever the umask made of it.
    for (const File& f : kFiles) chmod(s.dir().write(f.path, f.text).c_str(), f.mode);
    // Sizes around the step to kilobytes, and one beyond five megabytes. 1023 and 1024 bytes both
    // show as "   1K"; the 7 extra bytes of the last are lost in "   5M" but appear in the exact
    // form, 5242887.
    s.dir().write("docs/s1023", std::string(1023, 'a'));
    s.dir().write("docs/s1024", std::string(1024, 'a'));
    s.dir().write("docs/s5m", std::string(5 * 1048576 + 7, 'a'));
    s.dir().write("docs/dated", "d");
    // A value of 102400 bytes that must pass through #set and #echo whole.
    s.dir().write("docs/big.shtml",
                  "<!--#set var=\"b\" value=\"" + std::string(100 * 1024, 'b') + "\" --><!--#echo var=\"b\" -->");
    // The times are set after writing, since a write would replace them. Noon UTC reads as 07:00
    // under TZ=EST5 and as 12:00 when the server uses GMT.
    struct utimbuf times = {1577880000, 1577880000};  // 2020-01-01 12:00:00 UTC
    utime((s.root() + "/docs/dated").c_str(), &times);
    // The page is made older than the file it includes, so LAST_MODIFIED must come out as the
    // included file's 1700000000 rather than the page's own 1000000000.
    struct utimbuf old = {1000000000, 1000000000};
    utime((s.root() + "/docs/lastmod.shtml").c_str(), &old);
    struct utimbuf recent = {1700000000, 1700000000};
    utime((s.root() + "/docs/newer.txt").c_str(), &recent);
    // A link from docs back to the root: "out/secret.txt" leaves the page's directory without any
    // ".." in its name.
    std::filesystem::create_directory_symlink(s.root(), s.root() + "/docs/out");
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Additional header lines must each end in CRLF, because the blank line that closes the head
  // follows them directly.
  static HttpResponse get(const std::string& path, const std::string& headers = "") {
    RawClient c(server_->port(), 15000);
    c.send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + headers + "\r\n");
    std::string reply = c.readResponse(15000);
    HttpResponse r = parseResponse(reply, false);
    EXPECT_TRUE(r.ok) << r.error << "\n" << reply;
    return r;
  }
  // The error log holds the text (its writer runs behind the requests).
  static bool logged(const std::string& text) {
    return waitFor([&text] { return server_->logText("var/log/error.log").find(text) != std::string::npos; }, 5000);
  }

  static std::unique_ptr<QelServer> server_;
};
std::unique_ptr<QelServer> Includes::server_;

class IncludesLocal : public Includes {
 protected:
  // EST5 is a POSIX zone five hours behind UTC with no daylight saving rule, so the expected hour
  // does not depend on the date.
  static void SetUpTestSuite() { start("", {"TZ=EST5"}); }
};

TEST_F(IncludesLocal, PagesGiveTheirGoldenText) {
  // In the first row the inner page's x stays its own: the leaf below it reads (None) and the
  // outer page still reads outer afterwards. g, set with #global, is visible to the outer page
  // once the include has run.
  struct Row {
    const char* path;
    std::string body;
  } rows[] = {
      {"/docs/nest.shtml",
       "[i:inner,/sub/,inner.shtml,/nest.shtml,sub/inner.shtml{leaf (None)}]x=outer g=glob dir=/ file=nest.shtml "
       "inc=(None)"},
      // A virtual include is rooted in its own directory; a program path and
      // an untranslated path include nothing.
      {"/docs/virt.shtml", "i:inner,/,inner.shtml,(None),/docs/sub/inner.shtml{leaf (None)}|root=virt.shtml|||end"},
      {"/docs/sizes.shtml", "   1K|   1K|   5M|1023|" + std::to_string(5 * 1048576 + 7)},
      {"/docs/date.shtml", "07:00 EST"},
      {"/docs/big.shtml", std::string(100 * 1024, 'b')},
      {"/docs/lastmod.shtml", "1700000000"},
      // The program's report stays in the error log: no error page inside.
      {"/docs/exec.shtml", "a(hello q=1 /cgi-bin/hello.sh /exec.shtml)b/cgi-bin/ssiout.shc<PRE>\n\n" + kErr +
                               "EXEC failed: var = &quot;/cgi-bin/missing.sh&quot;, value = &quot;&quot;\n\n</PRE>d"},
      // A program's page is parsed too; the query it echoes is text.
      {"/cgi-bin/page.sh?a='&b=%3C", "script page a=&#39;&amp;b=%3C"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    HttpResponse r = get(row.path);
    // A page stays a 200 even when one of its directives fails, as with the missing program in
    // exec.shtml.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.body);
  }
  EXPECT_TRUE(logged("cgi-bin/missing.sh\": ")) << server_->logText("var/log/error.log");
}

TEST_F(IncludesLocal, HostileInputIsRefused) {
  // The query and the X-File header carry file names, which the page puts into its include
  // directives through variables.
  HttpResponse r =
      get("/docs/hostile.shtml?secret.txt", "User-Agent: <script>'x'&\"y\"</script>\r\nX-File: private/key.txt\r\n");
  EXPECT_EQ(r.status, 200);
  std::string ua = "&lt;script&gt;&#39;x&#39;&amp;&quot;y&quot;&lt;/script&gt;";
  std::string refused = "<PRE>\n\n" + kErr + "INCLUDE failed: var = &quot;/&quot;, value = &quot;&quot;\n\n</PRE>";
  // The two dotted paths and the linked one leave nothing between the bars. The name taken from
  // the header is not filled in, and the tag stays as text with an empty file. QUERY_STRING reads
  // (None) in this page, so the last name shrinks to "/" and is reported as a failed include.
  EXPECT_EQ(r.body, "ua=" + ua + "|q=(None)||||<!--#include file=\"\" -->|" + refused + "|end");
  // Stated apart from the golden body, so the point of the test survives a change of the expected
  // text.
  EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.body.find("KEY"), std::string::npos);
  // The log repeats each path as the page wrote it, with %2e undecoded, and uses the same wording
  // for the link, which has no ".." in it.
  for (const char* refusedPath : {"../secret.txt", "%2e%2e/secret.txt", "out/secret.txt"}) {
    EXPECT_TRUE(logged("illegal attempt to use .. in file name \"" + std::string(refusedPath) + "\""))
        << refusedPath << "\n"
        << server_->logText("var/log/error.log");
  }
}

TEST_F(IncludesLocal, APageThatIncludesItselfEnds) {
  HttpResponse r = get("/docs/self.shtml");
  EXPECT_EQ(r.status, 200);
  // The page prints one plus sign before including itself, so sixteen of them show that the
  // includes really nested before the limit stopped them.
  EXPECT_EQ(r.body.substr(0, 16), std::string(16, '+'));
  EXPECT_NE(r.body.find("nested more than 16 deep"), std::string::npos) << r.body;
}

TEST_F(IncludesLocal, AnIncludeErrorPageRunsItsProgramWithTheRedirectVariables) {
  HttpResponse r = get("/docs/none.html");
  EXPECT_EQ(r.status, 404);
  // The error page keeps the original 404. redirect.sh starts with an empty line that ends its
  // header block, so what enters the page is the requested path and the status it reads from its
  // environment.
  EXPECT_EQ(r.body, "missing: /docs/none.html 404");
}

class IncludesServlets : public Includes {
 protected:
  static void SetUpTestSuite() {
    std::string plugins = QEL_TEST_PLUGIN_DIR;
    start("Service /servlet/* " + plugins +
          "/servletplug.so:servlet\n"
          "Service /intserv/* " +
          plugins + "/intservplug.so:ServletService\n");
  }
};

TEST_F(IncludesServlets, TagsRunTheServletStep) {
  HttpResponse r = get("/docs/servlet.shtml?c=3");
  EXPECT_EQ(r.status, 200);
  const std::string tagErr = "<!--[an error occurred while processing this servlet tag] ";
  // The request's query joins the parameters of each tag that runs: A gets its own a and b, then
  // c=3, while its <param name=c> without a value adds nothing. ".class" is cut from the code
  // name, and attributes other than name and code are passed on in pairs. Refused and Broken leave
  // no text, NotFound gives the 404 comment, and a tag with neither name nor code gives the 500.
  EXPECT_EQ(r.body,
            "A[servlet name=- code=Hello attrs=- params=a=1&b=2&c=3]"
            "B[servlet name=Named code=Hello attrs=color|red|size|3 params=c=3]C"
            "D" +
                tagErr +
                "404: Not found-->\nE"
                "F" +
                tagErr + "500: Neither name nor code parameter were specified on servlet tag.-->\nG");
  // Broken shows nothing in the page, so the log is the place where its failure can be seen.
  EXPECT_TRUE(logged("[an error occurred while processing this servlet tag] Name=\"-unknown-\" Code=\"Broken\" 500: "))
      << server_->logText("var/log/error.log");
}

class IncludesGmtNoExec : public Includes {
 protected:
  // "Imbeds noexec" comes after the common "Imbeds on" and takes its place. The zone is the same
  // as in IncludesLocal, so a different hour can only come from LogTime.
  static void SetUpTestSuite() { start("LogTime GMT\nImbeds noexec\n", {"TZ=EST5"}); }
};

TEST_F(IncludesGmtNoExec, DatesFollowLogTimeAndProgramsDoNotRun) {
  EXPECT_EQ(get("/docs/date.shtml").body, "12:00 GMT");
  // The letters stand around three EXEC directives. Each directive leaves nothing, not even an
  // error text; the refusal goes to the log.
  EXPECT_EQ(get("/docs/exec.shtml").body, "abcd");
  EXPECT_TRUE(logged("Illegal attempt to execute file \"/cgi-bin/hello.sh?q=1\""));
}

}  // namespace
