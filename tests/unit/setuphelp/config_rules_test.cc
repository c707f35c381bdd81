// The installer's configuration-rule exports on real file sets: a main file
// that includes a second one, edited through the loaded library.
#include <sys/stat.h>

#include <string>

#include "qel_server.h"
#include "setuphelp_fixture.h"

namespace setuptest {
namespace {

using qeltest::readFile;
using qeltest::TempDir;

// A main configuration file and the file it includes.
struct ConfigSet {
  explicit ConfigSet(const std::string& mainBody, const std::string& included = "") {
    inc = dir.write("inc.conf", included);
    main = dir.write("qelproxy.conf", "ConfigFile " + inc + "\n" + mainBody);
  }
  TempDir dir;
  std::string main, inc;
};

TEST(ConfigGetRule, WholeLineOrTokenOfTheFirstLineInAnyFile) {
  ConfigSet set("Hostname proxy.example\n", "Port 80 8080\r\nPort 81\n");
  struct Case {
    std::string directive;
    int n;
    int rc;
    std::string text;
  } cases[] = {
      {"Port", 0, 1, "Port 80 8080\n"},  // the line with its line end (CR LF read as LF)
      {"Port", 2, 1, "80"},
      {"port", 3, 1, "8080"},
      {"Port", 4, 1, ""},  // fewer tokens: the empty text
      {"Hostname", 2, 1, "proxy.example"},
      {"SSLPort", 0, 0, ""},  // a keyword without a line
      {"NoSuch", 0, 0, ""},   // no keyword at all
  };
  for (const Case& c : cases) {
    Result r = call("ConfigGetRule", set.main + "+" + c.directive, c.n);
    EXPECT_EQ(r.rc, c.rc) << c.directive << " " << c.n;
    if (c.rc == 1) {
      EXPECT_EQ(r.text, c.text) << c.directive << " " << c.n;
    }
  }
  // Runs of '+' are one separator.
  EXPECT_EQ(call("ConfigGetRule", "++" + set.main + "+++Port", 2).text, "80");
  EXPECT_EQ(call("ConfigGetRule", set.main).rc, 0);  // no directive
}

TEST(ConfigWriteRule, ChangesTheLineInTheIncludedFileOnly) {
  const std::string mainBody = "Hostname proxy.example\r\nMaxActiveThreads 40\n";
  ConfigSet set(mainBody, "# ports\nPort 80\nSSLPort 443\n");
  const std::string before = readFile(set.main);
  EXPECT_EQ(call("ConfigWriteRule", set.main + "+Port+81").rc, 1);
  EXPECT_EQ(readFile(set.inc), "# ports\nPort 81\nSSLPort 443\n");
  EXPECT_EQ(readFile(set.main), before);
  // Every Port line of that file goes; the one line takes the place of the
  // first, after the line that is now the file's first.
  ConfigSet two("", "Port 80\nSSLPort 443\nPort 90\n");
  EXPECT_EQ(call("ConfigWriteRule", two.main + "+Port+81").rc, 1);
  EXPECT_EQ(readFile(two.inc), "SSLPort 443\nPort 81\n");
}

TEST(ConfigWriteRule, AnIncludeTheReplacementEmptiesGetsNothingBack) {
  ConfigSet set("Hostname proxy.example\n", "Port 80");
  EXPECT_EQ(call("ConfigWriteRule", set.main + "+Port+81").rc, 1);
  EXPECT_EQ(readFile(set.inc), "");
  EXPECT_EQ(readFile(set.main), "ConfigFile " + set.inc + "\nHostname proxy.example\nPort 81\n");
}

TEST(ConfigWriteRule, AMissingFileIsCreated) {
  TempDir dir;
  const std::string path = dir.path() + "/new.conf";
  EXPECT_EQ(call("ConfigWriteRule", path + "+Port+81").rc, 1);
  EXPECT_EQ(readFile(path), "Port 81\n");
}

TEST(ConfigAddRule, AddsAfterTheDirectiveUnlessAnEqualLineIsThere) {
  ConfigSet set("AddType .html text/html 8bit\nHostname x\n", "AddType .gif image/gif binary\r\nPort 80\n");
  const std::string main = readFile(set.main), inc = readFile(set.inc);
  // Equal word by word (case and spacing aside): nothing changes.
  EXPECT_EQ(call("ConfigAddRule", set.main + "+addtype+.GIF   image/gif binary").rc, 1);
  EXPECT_EQ(readFile(set.main), main);
  EXPECT_EQ(readFile(set.inc), inc);
  EXPECT_EQ(call("ConfigAddRule", set.main + "+AddType+.png image/png binary").rc, 1);
  EXPECT_EQ(readFile(set.inc), "AddType .gif image/gif binary\r\nAddType .png image/png binary\nPort 80\n");
  EXPECT_EQ(readFile(set.main), main);
}

TEST(ConfigWriteExecPassRule, ReplacesTheRuleOfExactlyThatTemplate) {
  ConfigSet set("Pass /docs/* /srv/docs/*\n",
                "Exec /cgi-bin/admin/* /opt/qel/admin-bin/*\nExec /cgi-bin/* /opt/qel/cgi-bin/*\n");
  // /admin/* is text of the first rule's template, but not its template.
  EXPECT_EQ(call("ConfigWriteExecPassRule", set.main + "+Exec+/admin/*+/opt/new/admin/*").rc, 1);
  EXPECT_EQ(readFile(set.inc),
            "Exec  /admin/*  /opt/new/admin/*\nExec /cgi-bin/admin/* /opt/qel/admin-bin/*\n"
            "Exec /cgi-bin/* /opt/qel/cgi-bin/*\n");
  EXPECT_EQ(call("ConfigWriteExecPassRule", set.main + "+Exec+/cgi-bin/*+/opt/new/cgi-bin/*").rc, 1);
  EXPECT_EQ(readFile(set.inc),
            "Exec  /admin/*  /opt/new/admin/*\nExec /cgi-bin/admin/* /opt/qel/admin-bin/*\n"
            "Exec  /cgi-bin/*  /opt/new/cgi-bin/*\n");
  EXPECT_EQ(readFile(set.main), "ConfigFile " + set.inc + "\nPass /docs/* /srv/docs/*\n");
}

TEST(ConfigWriteExecPassRule, NewRuleBeforeTheFirstLineOrAtTheEndOfTheLastFile) {
  // The directive's first line is its file's first line: the new rule
  // becomes that file's first line.
  ConfigSet first("Hostname x\n", "Pass /a/* /srv/a/*\nPass /b/* /srv/b/*\n");
  EXPECT_EQ(call("ConfigWriteExecPassRule", first.main + "+Pass+/c/*+/srv/c/*").rc, 1);
  EXPECT_EQ(readFile(first.inc), "Pass  /c/*  /srv/c/*\nPass /a/* /srv/a/*\nPass /b/* /srv/b/*\n");
  // No line of the directive: the last line of the last file, also when
  // that file has no final line end.
  ConfigSet none("Hostname x\n", "Port 80");
  EXPECT_EQ(call("ConfigWriteExecPassRule", none.main + "+Exec+/cgi-bin/*+/opt/cgi/*").rc, 1);
  EXPECT_EQ(readFile(none.inc), "Port 80\nExec  /cgi-bin/*  /opt/cgi/*\n");
  EXPECT_EQ(readFile(none.main), "ConfigFile " + none.inc + "\nHostname x\n");
}

TEST(ConfigWriteCacheRule, FindsTheRuleByTheLastComponentOfItsPath) {
  ConfigSet set("", "CacheDev /old/xdev1\nCacheDev /old/dev1\n");
  EXPECT_EQ(call("ConfigWriteCacheRule", set.main + "+CacheDev+/new+dev1").rc, 1);
  EXPECT_EQ(readFile(set.inc), "CacheDev /old/xdev1\nCacheDev  /new/dev1\n");
  // With a name, the line names it; the pattern still finds the rule.
  EXPECT_EQ(call("ConfigWriteCacheRule", set.main + "+CacheDev+/big+xdev1+dev9").rc, 1);
  EXPECT_EQ(readFile(set.inc), "CacheDev  /big/dev9\nCacheDev  /new/dev1\n");
  EXPECT_EQ(call("ConfigWriteCacheRule", set.main + "+CacheDev+/new").rc, 0);  // no pattern
}

// A new Protect rule goes into the last file of the set, above the comment
// over its first mapping rule.
TEST(ConfigWriteProtectRule, ARuleWithoutSetupIsABlockOfItsSevenSubKeys) {
  ConfigSet set("Hostname x\n", "Hostname x\n# documents\nPass /docs/* /srv/docs/*\n");
  EXPECT_EQ(call("ConfigWriteProtectRule", set.main + "+Protect+(null)+/admin/*+Qel_Admin+Basic+admins+admins+admins+"
                                                      "admins+/etc/qel/admin.passwd")
                .rc,
            1);
  const std::string block =
      "Protect  /admin/*  {\n"
      "      PasswdFile   /etc/qel/admin.passwd\n"
      "      Mask         admins\n"
      "      PostMask     admins\n"
      "      PutMask      admins\n"
      "      GetMask      admins\n"
      "      AuthType     Basic\n"
      "      ServerID     Qel_Admin\n"
      "}\n";
  EXPECT_EQ(readFile(set.inc), "Hostname x\n" + block + "# documents\nPass /docs/* /srv/docs/*\n");
  EXPECT_EQ(readFile(set.main), "ConfigFile " + set.inc + "\nHostname x\n");
  // Written again, the rule of the template is replaced, not repeated.
  EXPECT_EQ(call("ConfigWriteProtectRule", set.main + "+Protect+(null)+/admin/*+Qel_Admin+Basic+root+root+root+root+"
                                                      "/etc/qel/admin.passwd")
                .rc,
            1);
  std::string text = readFile(set.inc);
  EXPECT_EQ(text.find("Protect"), text.rfind("Protect")) << text;
  EXPECT_NE(text.find("      GetMask      root\n"), std::string::npos) << text;
  EXPECT_EQ(call("ConfigWriteProtectRule", set.main + "+Protect+(null)+/admin/*+Qel_Admin").rc, 0);
}

TEST(ConfigWritePassAdminRule, OneLineRuleForTheTemplateReplacedInPlace) {
  ConfigSet set("Protect /admin-bin/* ADMIN\nProtect /admin/* OLD\nPass /docs/* /srv/docs/*\n");
  EXPECT_EQ(call("ConfigWritePassAdminRule", set.main + "+Protect+ADMIN+/admin/*").rc, 1);
  EXPECT_EQ(
      readFile(set.main),
      "ConfigFile " + set.inc + "\nProtect /admin-bin/* ADMIN\nProtect  /admin/*  ADMIN\nPass /docs/* /srv/docs/*\n");
}

TEST(ConfigRuleExports, ValuesThatWouldBreakALineChangeNothing) {
  ConfigSet set("Port 80\n");
  const std::string before = readFile(set.main);
  EXPECT_EQ(call("ConfigWriteRule", set.main + "+Port+81\nExec /x/* /bin/*").rc, 0);
  EXPECT_EQ(call("ConfigWriteProtectRule", set.main + "+Protect+(null)+/a/*+x}+Basic+a+a+a+a+/p").rc, 0);
  EXPECT_EQ(call("ConfigWriteRule", set.main + "+NoSuchDirective+1").rc, 0);
  EXPECT_EQ(readFile(set.main), before);
}

// A file set that another user may not read, or whose included file lies in
// a directory that user may not write: every export gives 0 and no file
// changes.
TEST(ConfigRuleExports, UnreadableAndUnwritableFilesGiveZeroAndChangeNothing) {
  ASSERT_TRUE(canSwitchUsers()) << "these checks run as the user nobody and need root";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  // Unreadable: the main file is root's alone.
  const std::string secret = dir.write("secret.conf", "Port 80\n");
  chmod(secret.c_str(), 0600);
  // Unwritable: the include lies in a directory of root's; the main file in
  // one that nobody may write.
  const std::string fixed = dir.write("fixed/inc.conf", "Port 80\n");
  const std::string open = dir.path() + "/open";
  mkdir(open.c_str(), 0777);
  chmod(open.c_str(), 0777);
  const std::string main = open + "/qelproxy.conf";
  {
    FILE* f = fopen(main.c_str(), "w");
    fprintf(f, "ConfigFile %s\nHostname x\n", fixed.c_str());
    fclose(f);
    chmod(main.c_str(), 0666);
  }
  const std::string mainBefore = readFile(main);
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"ConfigGetRule", secret + "+Port"},
      {"ConfigWriteRule", secret + "+Port+81"},
      {"ConfigWriteRule", main + "+Port+81"},
      {"ConfigAddRule", main + "+Hostname+y"},
      {"ConfigWriteExecPassRule", main + "+Pass+/a/*+/srv/a/*"},
      {"ConfigWriteCacheRule", main + "+CacheDev+/c+dev1"},
      {"ConfigWritePassAdminRule", main + "+Protect+ADMIN+/admin/*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runAs("nobody", [&] { return call(c.name, c.args).rc; }), 0) << c.name << " " << c.args;
  }
  EXPECT_EQ(readFile(secret), "Port 80\n");
  EXPECT_EQ(readFile(fixed), "Port 80\n");
  EXPECT_EQ(readFile(main), mainBefore);
  // The same edit by a user who may write both files succeeds.
  EXPECT_EQ(call("ConfigWriteRule", main + "+Port+81").rc, 1);
  EXPECT_EQ(readFile(fixed), "Port 81\n");
}

}  // namespace
}  // namespace setuptest
