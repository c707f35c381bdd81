// The forms run as posts through configforms: the lines each writes, the
// refusals that leave the file as it was, what the pages show, and the
// restart message the restart page sends to the server program's endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "datagrams.h"
#include "form_posts.h"
#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

// Each test writes a configuration, runs configforms over it as a child CGI process and checks the
// printed page, the file left behind, or both. Tests with a table go through runCases, which
// rewrites the configuration before each case, so a case can't depend on the one before it. The
// other tests write the file once and send several requests over it. In the tables code "1" goes
// with a completed post, "3" with a refusal and "0" with a page that asks for more input. An empty
// expected file means that the bytes must stay as they were.
TEST_F(BasicForms, PostsWriteTheirLinesAndRefusalsWriteNothing) {
  // The comment line and PidFile must survive each save in place, which shows that a post edits
  // single directives instead of writing the file anew. HostName is in mixed case here although
  // the form writes HOSTNAME, so the first case also proves that the lookup ignores case.
  const std::string base = "# settings\nHostName old.example\nPort 80\nPidFile var/run/q.pid\n";
  // A directive already in the file is replaced where it stands, and a new one goes to the end in
  // the form's own order: ADMINPORT is posted before SERVERROOT, yet its line comes last. When a
  // field is posted twice the later value counts, so the hidden DNSLOOKUP=off followed by on gives
  // on. Durations are compared by length: 0 hours, 1 minute and 30 seconds equal the 90 seconds in
  // the file, so that line keeps its wording. Parts that are zero are left out, and all zero
  // removes every line of the directive.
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
  // Exit code 0 is required of the refusals too: a refused post is an ordinary page with code "3",
  // not a failed program.
  runCases(cases);
}

// These forms depend on the order of the posted fields and on row numbers, so the bodies below
// can't be reordered without changing what they test.
TEST_F(BasicForms, CachingFormsWriteTheirLines) {
  // No case posts this directive, so it marks the place after which new lines must land.
  const std::string base = "Caching on\n";
  const std::vector<Case> cases = {
      {"cache memory: the size before its unit", "PROXCACH", base, "CACHEMEMORY=64&CACHEMEMORYUNIT=M", "1", "completed",
       base + "CacheMemory       64 M\n"},
      {"cache memory: a unit before its size writes nothing", "PROXCACH", base, "CACHEMEMORYUNIT=M&CACHEMEMORY=64", "1",
       "completed", base},
      {"cache devices: list add of each token", "PROXCACH", base, "CACHEDEV=%2Fdev%2Fa%2C+%2Fdev%2Fb&ACTIONA=1", "1",
       "completed", base + "CacheDev                     /dev/a\nCacheDev                     /dev/b\n"},
      {"proxy behaviour: the shown defaults add nothing", "PROXBEHA", base,
       "ProxyIgnoreNoCache=off&CONTINUECACHING=75&CACHEBYINCOMINGURL=off&ACTIONA=1&AGGRESSIVECACHING=", "1",
       "completed", base},
      {"expiry: an empty pair removes the scheme's lines", "PROXEXP",
       base + "CacheUnused http:* 1 days\nCacheUnused ftp:* 2 days\nCacheUnused http://a/* 3 days\n",
       "CACHEUNUSEDHTTP=&TIMEUNITA=days&CACHEUNUSEDFTP=2&TIMEUNITB=days", "1", "completed",
       base + "CacheUnused ftp:* 2 days\nCacheUnused http://a/* 3 days\n"},
      {"expiry: only the later of two lines is replaced", "PROXEXP",
       base + "CacheUnused http:* 1 days\nCacheUnused http:* 2 days\n", "CACHEUNUSEDHTTP=5&TIMEUNITA=hours", "1",
       "completed", base + "CacheUnused http:* 1 days\nCacheUnused   http:*  5  hours\n"},
      {"expiry: a new pair goes after the first file's last line", "PROXEXP", base,
       "CACHEDEFAULTEXPIRYFTP=3&TIMEUNITD=days", "1", "completed", base + "CacheDefaultExpiry   ftp:*  3  days\n"},
      {"caching map: delete a row of the second directive", "PROXMAP",
       base + "CacheOnly http://a/*\nCacheOnly http://b/*\nNoCaching http://c/*\n", "ACTIONA=4&LIST=3", "1",
       "completed", base + "CacheOnly http://a/*\nCacheOnly http://b/*\n"},
      {"caching map: query rules, one line per template", "PROXMAP", base + "CacheQueries PUBLIC http://q/*\n",
       "ACTIONC=2&LISTC=1&ACTION=ALWAYS&CACHEQUERIES=http%3A%2F%2Fx%2F*+http%3A%2F%2Fy%2F*", "1", "completed",
       base + "CacheQueries PUBLIC http://q/*\nCacheQueries     ALWAYS  http://x/*\nCacheQueries     ALWAYS  "
              "http://y/*\n"},
      {"clean-up: leading blanks of the time are skipped", "PROXTIME", base, "CACHECLEANTIME=++3&TIMEUNITA=weeks", "1",
       "completed", base + "CacheClean 3 weeks\n"},
      {"clean-up: an expiry row needs its time", "PROXTIME", base, "ACTIONB=1&CACHEMAXEXPIRYURL=http%3A%2F%2Fa%2F*",
       "1", "completed", base},
      {"garbage collection: the water marks", "PROXGC", base, "GC=on&GCLOWWATER=50&GCHIGHWATER=95", "1", "completed",
       base + "GcLowWater    50\nGcHighWater    95\n"},
      {"last-modified factor: a change without its factor", "LMF", base + "CacheLastModifiedFactor http://* 0.10\n",
       "ACTION=3&LIST=1&CACHELASTMODIFIEDPATTERN=http%3A%2F%2Fa%2F*", "3", "Required fields are missing", ""},
      {"last-modified factor: insert before the row", "LMF", base + "CacheLastModifiedFactor http://* 0.10\n",
       "ACTION=1&LIST=1&CACHELASTMODIFIEDPATTERN=http%3A%2F%2Fa%2F*&CACHELASTMODIFIEDFRACTION=0.14", "1", "completed",
       base + "CacheLastModifiedFactor   http://a/*   0.14\nCacheLastModifiedFactor http://* 0.10\n"},
  };
  // Cases that complete without a change give the starting text as their expected file, since they
  // are to be told apart from refusals. That comparison drops carriage returns; the stricter one
  // on raw bytes runs where the expected text is "".
  runCases(cases);
}

// The three groups of forms here place their lines relative to existing ones, because a rule's
// position among the others is part of what is being saved.
TEST_F(BasicForms, RuleProxyAndStepFormsWriteTheirLines) {
  // The selected row counts Map, Pass and Exec together in file order, so Pass is row 2 although
  // it is the first line of its own directive.
  const std::string rules = "Map /a/* /b/*\nPass /c/* /d/*\nExec /e/* /f/*\n";
  // Four different directives form one numbered list, and "GC Advisor" counts as row 4 although
  // its name is written as two words. Deleting row 3 must therefore remove NameTrans.
  const std::string steps =
      "ServerInit /m.so:init\nAuthorization /p/* m.so:auth\nNameTrans /n/* m.so:nt\nGC Advisor m.so:gc\n";
  const std::vector<Case> cases = {
      {"rules: a Fail rule needs no replacement", "MPFRULE", rules,
       "ACTION=2&LIST=1&ACTIONA=Fail&URLTEMPLATE=%2Fx%2F*&FILEPATH=", "1", "completed",
       "Map /a/* /b/*\nFail       /x/*   \nPass /c/* /d/*\nExec /e/* /f/*\n"},
      {"rules: a Proxy rule without replacement", "MPFRULE", rules,
       "ACTION=1&LIST=1&ACTIONA=*+Proxy&URLTEMPLATE=http%3A*", "1", "completed", "Proxy       http:*  \n" + rules},
      {"rules: a change replaces the selected row of its own directive", "MPFRULE", rules,
       "ACTION=3&LIST=2&ACTIONA=Pass&URLTEMPLATE=%2Fc%2F*&FILEPATH=%2Fz%2F*&IPADDRESS=10.*", "1", "completed",
       "Map /a/* /b/*\nPass       /c/*  /z/*  10.*\nExec /e/* /f/*\n"},
      {"rules: delete the last row", "MPFRULE", rules, "ACTION=4&LIST=9", "1", "completed",
       "Map /a/* /b/*\nPass /c/* /d/*\n"},
      {"rules: no template", "MPFRULE", rules, "ACTION=1&ACTIONA=Map&FILEPATH=%2Fx", "3",
       "No URL request template was entered", ""},
      {"rules: no replacement", "MPFRULE", rules, "ACTION=1&ACTIONA=Map&URLTEMPLATE=%2Fx%2F*", "3",
       "No replacement for path was entered", ""},
      {"rules: only rule directives", "MPFRULE", rules,
       "ACTION=1&ACTIONA=ServerInit&URLTEMPLATE=%2Fx%2F*&FILEPATH=%2Fy", "3", "The rule must be", ""},
      {"steps: fields missing", "APIMAP", steps, "ACTION=1&APIREQUEST=Authorization&APIFILE=m.so&FUNCTION=f", "3",
       "Required fields are missing", ""},
      {"steps: an unknown step", "APIMAP", steps, "ACTION=1&APIREQUEST=Bogus&APIFILE=m.so&FUNCTION=f", "3",
       "plug-in step must be", ""},
      {"steps: delete row 3 in file order", "APIMAP", steps, "ACTION=4&LIST=3", "1", "completed",
       "ServerInit /m.so:init\nAuthorization /p/* m.so:auth\nGC Advisor m.so:gc\n"},
      {"steps: insert after the advisor row, written as one word", "APIMAP", steps,
       "ACTION=2&LIST=4&APIREQUEST=ProxyAdvisor&APIFILE=p.so&FUNCTION=adv", "1", "completed",
       steps + "ProxyAdvisor     p.so:adv\n"},
      {"steps: a changed ServerInit row with its init string", "APIMAP", steps,
       "ACTION=3&LIST=1&APIREQUEST=ServerInit&APIFILE=%2Fq.so&FUNCTION=start&INITSTRING=a+b", "1", "completed",
       "ServerInit     /q.so:start a b\nAuthorization /p/* m.so:auth\nNameTrans /n/* m.so:nt\nGC Advisor m.so:gc\n"},
      {"steps: a translation step with its address", "APIMAP", steps,
       "ACTION=1&LIST=2&APIREQUEST=Service&URLTEMPLATE=%2Fs%2F*&APIFILE=s.so&FUNCTION=svc&IPTEMPLATE=10.*", "1",
       "completed",
       "ServerInit /m.so:init\nService     /s/*   s.so:svc   10.*\nAuthorization /p/* m.so:auth\nNameTrans /n/* "
       "m.so:nt\nGC Advisor m.so:gc\n"},
      {"protocols: a clear box removes only the plain scheme rule", "PROXSERV",
       "Proxy http:*\nProxy http:* 10.1.1.1\nPass /* /srv/*\n", "HTTPPROTOCOL=off", "1", "completed",
       "Proxy http:* 10.1.1.1\nPass /* /srv/*\n"},
      {"protocols: the first Proxy rule goes before the first Pass rule", "PROXSERV", "Map /a /b\nPass /* /srv/*\n",
       "HTTPPROTOCOL=off&HTTPPROTOCOL=http%3A*", "1", "completed", "Map /a /b\nProxy    http:*\nPass /* /srv/*\n"},
      {"protocols: tunnelling turns CONNECT on in place", "PROXSERV", "Disable CONNECT\nPort 80\n",
       "SSLTUNNELING=on&MAXCONTENTLENGTHBUFFER=100&BUFFERSIZEUNIT=K&PROXYACCESSLOG=", "1", "completed",
       "Enable     CONNECT\nPort 80\nSSLTUNNELING       on\nMaxContentLengthBuffer       100 K\n"},
      {"upstream proxies", "PROXPROX", "http_proxy http://old:80/\nno_proxy a.example\n",
       "HTTPPROXY=http%3A%2F%2Fup%3A3128%2F&FTPPROXY=&GOPHERPROXY=&NOPROXY=", "1", "completed",
       "http_proxy     http://up:3128/\n"},
  };
  // A refusal in this table still has to name its reason, as the message column is searched for in
  // the whole page and a bare code "3" would not pass.
  runCases(cases);
}

// Adding a protection rule takes two posts: DOCAUTOS checks the template and answers with the
// setup page, then PROTECT writes the rule. The table covers both halves, each over the same
// starting file.
TEST_F(BasicForms, ProtectionFormsWriteRulesAndSetups) {
  // Row 1 carries its setup in its own braces and row 2 refers to the separate Protection block by
  // name. Edits must treat a braced block as one unit and must not count the Protection block as a
  // rule.
  const std::string rules =
      "Protect /docs/* {\n  AuthType Basic\n  PasswdFile /etc/p\n  Mask All\n}\nProtect /b/* Named\n"
      "Protection Named {\n  ServerId X\n  PasswdFile /x\n  GetMask a@*\n}\n";
  const std::vector<Case> cases = {
      {"list: a template that an existing one begins with", "DOCAUTOS", rules, "ACTION=1&LIST=1&PROTECTA=%2Fdoc", "3",
       "A duplicate URL request template was entered", ""},
      {"list: a change without template", "DOCAUTOS", rules, "ACTION=3&LIST=1", "3", "Required fields are missing", ""},
      {"list: delete the second rule with its line", "DOCAUTOS", rules, "ACTION=4&LIST=2", "1", "completed",
       "Protect /docs/* {\n  AuthType Basic\n  PasswdFile /etc/p\n  Mask All\n}\n"
       "Protection Named {\n  ServerId X\n  PasswdFile /x\n  GetMask a@*\n}\n"},
      {"list: an add asks for the setup page", "DOCAUTOS", rules,
       "ACTION=2&LIST=2&PROTECTA=%2Fnew%2F*&ACTIONA=1&ACTIONC=off&ACTIONC=1&ACTIONB=off", "0", "name=\"PASSWDFILE\"",
       ""},
      {"setup: certificate names without any mask", "PROTECT", rules,
       "ACTION=2&ACTIONA=1&ACTIONC=off&LIST=2&PROTECTA=%2Fc%2F*&COMMONNAME=alice", "3", "Required fields are missing",
       ""},
      {"setup: a named setup and the rule that names it", "PROTECT", rules,
       "ACTION=2&ACTIONA=2&ACTIONC=1&LIST=2&PROTECTA=%2Fn%2F*&PROTFILE=Team&SERVERID=Team&PASSWDFILE=%2Fetc%2Ft&"
       "MASK=All%40*&SSLCLIENTAUTH=Off",
       "1", "completed",
       "Protection  Team  {\n      PasswdFile   /etc/t\n      Mask         All@*\n      AuthType     Basic\n"
       "      ServerID     Team\n}\n"
       "Protect /docs/* {\n  AuthType Basic\n  PasswdFile /etc/p\n  Mask All\n}\nProtect /b/* Named\n"
       "Protect  /n/*  Team\nProtection Named {\n  ServerId X\n  PasswdFile /x\n  GetMask a@*\n}\n"},
  };
  // The case with code "0" expects "" as its file, so asking for the setup page must not save the
  // rule yet.
  runCases(cases);
}

// Covers where the setup page takes its values from: the rule's own block, or the block that the
// rule names.
TEST_F(BasicForms, TheSetupPageShowsTheChosenRule) {
  // The quoted path with a blank and the ServerId in angle brackets are chosen because both would
  // break the page's markup if they were printed as they are.
  dir_.write("etc/qelproxy.conf",
             "Protect /docs/* {\n  AuthType Basic\n  PasswdFile \"/etc/p w\"\n  Mask All\n}\n"
             "Protect /b/* Named\nProtection Named {\n  ServerId <X>\n  PasswdFile /x\n  GetMask a@*\n}\n");
  // Action 3 on row 1 opens an existing rule for change, so the page has to be filled from the
  // file and not left blank.
  std::string body = "ACTION=3&LIST=1&PROTECTA=%2Fdocs%2F*&ACTIONA=1&ACTIONC=1&ACTIONB=1";
  FormsRun r = runForms(env("DOCAUTOS", body), body);
  // The quotes belong to the stored value and are shown with it. This page writes them as a
  // numeric entity, unlike the BASIC page, whose test below expects the named one.
  EXPECT_NE(r.out.find("name=\"PASSWDFILE\" size=\"40\" value=\"&#34;/etc/p w&#34;\""), std::string::npos) << r.out;
  // The two blanks before the closing bracket are where CHECKED would stand, so this match also
  // proves that the box is not set.
  EXPECT_NE(r.out.find("name=\"sslclientauth\" value=\"On\"  >"), std::string::npos) << r.out;
  // Showing the page is not yet a save, so no completion is reported.
  EXPECT_EQ(codeOf(r.out), "0");
  // A rule naming a setup shows the setup, with the posted template.
  body = "ACTION=3&LIST=2&PROTECTA=%2Fb2%2F*&ACTIONA=1&ACTIONC=1";
  // The file still holds both rules, as the first request changed nothing, so row 2 is the rule
  // that names the setup.
  r = runForms(env("DOCAUTOS", body), body);
  // ServerId comes from the Protection block; the Protect line of row 2 holds nothing but the
  // template and the name.
  EXPECT_NE(r.out.find("name=\"SERVERID\" size=\"40\" value=\"&lt;X&gt;\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name=\"GETMASK\" size=\"40\" value=\"a@*\""), std::string::npos);
  EXPECT_NE(r.out.find("name=\"PROTECTA\" size=\"40\" value=\"/b2/*\""), std::string::npos);
}

// The page picks the fields it asks for by the number in QUERY_STRING, and the three requests
// differ in nothing else.
TEST_F(BasicForms, TheStepEntryPageNamesItsFields) {
  dir_.write("etc/qelproxy.conf", "Port 80\n");
  FormsRun r = runForms(env("APIREQ", "", "GET"));
  // Without a number no step is chosen, so the page must not offer the field that names one.
  EXPECT_EQ(r.out.find("APIRequest"), std::string::npos) << r.out;
  Env e = env("APIREQ", "", "GET");
  e["QUERY_STRING"] = "3";
  r = runForms(e);
  EXPECT_NE(r.out.find("name=\"APIRequest\"   value=\"Authentication\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<option selected value=\"Basic\">Basic<option value=\"*\">*</select>"), std::string::npos);
  EXPECT_NE(r.out.find("name=\"APIFile\""), std::string::npos);
  // Step 3 selects from a fixed list instead of taking a URL template, so the template field has
  // to be absent and not merely empty.
  EXPECT_EQ(r.out.find("name=\"URLTemplate\""), std::string::npos);
  // The same environment is reused with a new number, which keeps the step as the one difference
  // between the two pages.
  e["QUERY_STRING"] = "4";
  r = runForms(e);
  EXPECT_NE(r.out.find("name=\"IPTemplate\" value=\"\" size=20 maxlength=256></td>\n<td>(Optional)</td>"),
            std::string::npos)
      << r.out;
}

// Checks that the form fields are preselected from the file, and from the defaults where the file
// has no such directive.
TEST_F(BasicForms, CachingPagesShowTheConfiguration) {
  // "Days" is capitalised although the page's option is "days", so the unit must be matched
  // without regard to case.
  dir_.write("etc/qelproxy.conf", "CacheMemory 64 M\nCacheUnused ftp:* 2 Days\n");
  // This hides the fixture's Page, which has no place for extra environment variables; expectPages
  // can't be used for the same reason.
  struct Page {
    const char* form;
    std::vector<std::string> present;
    // Entries of the form NAME=value, added to the request's environment and replacing a variable
    // of the same name.
    std::vector<std::string> env;
  };
  // The values 4000, 120 and 0.14 are not in the file, so they prove the defaults. LMF appears
  // twice to cover the locale: with a German LANG the label reads "0,14", while the value
  // attribute keeps "0.14", so what the browser posts back does not depend on the language.
  const Page pages[] = {
      {"PROXGC", {"<OPTION value=\"bandwidth\"     SELECTED>bandwidth", "name=\"GC\" value=\"on\" CHECKED"}, {}},
      {"PROXCACH", {"<option value=\"M\" SELECTED>", "<option value=\"K\" >", "value=\"4000\""}, {}},
      {"PROXEXP",
       {"name=\"CACHEUNUSEDFTP\" size=\"6\" value=\"2\"", "<option value=\"days\" SELECTED>",
        "name=\"CACHETIMEMARGIN\" size=\"6\" value=\"120\""},
       {}},
      {"PROXMAP", {"name=\"CacheLocalDomain\" value=\"on\" CHECKED>"}, {}},
      {"LMF", {"<OPTION SELECTED value=\"0.14\">0.14", "<OPTION value=\"off\">off"}, {}},
      {"LMF", {"<OPTION SELECTED value=\"0.14\">0,14", "<OPTION value=\"1.25\">1,25"}, {"LANG=de_DE.UTF-8"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.form);
    Env e = env(p.form, "", "GET");
    // Splits at the first equals sign, so a value may contain further ones. An entry without any
    // would become both name and value, because npos + 1 wraps to 0.
    for (const std::string& kv : p.env) e[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    FormsRun r = runForms(e);
    for (const std::string& s : p.present) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

// Saves that run at the same time take their turns: each lands on what the
// other wrote.
TEST_F(BasicForms, SavesAtTheSameTimeBothLand) {
  dir_.write("etc/qelproxy.conf", "Port 80\n");
  // The first round adds both lines and the later ones replace them, so both ways of editing run
  // under contention. Several rounds raise the chance that the two programs really overlap.
  for (int round = 0; round < 5; ++round) {
    // The round number is part of each value, so a line left by the previous round can't pass for
    // this round's save.
    std::string a = "INHERITENV=A" + std::to_string(round), b = "WEBMASTEREMAIL=w" + std::to_string(round);
    Env ea = env("BASIC", a), eb = env("SNMPMIB", b);
    // The threads hold references to the strings and environments of this round, so both must be
    // joined before the loop body ends. Each one starts its own process; the contention is between
    // programs, not within one.
    std::thread first([&] { runForms(ea, a); });
    std::thread second([&] { runForms(eb, b); });
    first.join();
    second.join();
    // Read after both have ended. If both had loaded the old text, the later write would have
    // dropped the other's line.
    std::string now = file();
    EXPECT_NE(now.find("INHERITENV       A" + std::to_string(round) + "\n"), std::string::npos) << now;
    EXPECT_NE(now.find("WebMasterEMail       w" + std::to_string(round) + "\n"), std::string::npos) << now;
  }
}

// The pages show the configuration: values escaped, the engine's defaults
// where a directive is missing, durations as selectors.
TEST_F(BasicForms, PagesShowTheConfiguration) {
  // The values carry a quote and angle brackets, and 30 hours lies outside the usual choices of an
  // hour selector.
  dir_.write("etc/qelproxy.conf",
             "HostName a\"b<c>\nPort 8080\nDisable GET\nPersistTimeout 90 seconds\nInputTimeout 30 hours\n"
             "Enable FOO <x>\n");
  // 90 seconds must appear as 1 minute and 30 seconds. The 30 hours are added as an extra option
  // after 23, so the page does not show a different time than the file. GET is unchecked because
  // it is disabled, while HEAD and PUT show their defaults, on and off. FOO is row 1 since the GET
  // line is not a user method. No page may contain the raw "<x>".
  expectPages(
      {
          {"BASIC", {"value=\"a&quot;b&lt;c&gt;\"", "name=\"PORT\" size=\"6\" value=\"8080\"", "data-code=\"0\""}},
          {"PERFORMA", {"value=\"1024\"", "<OPTION SELECTED>1<OPTION>2", "<OPTION SELECTED>30<OPTION>31"}},
          {"TIMEOUT", {"<OPTION>23<OPTION SELECTED>30</select> hours"}},
          {"METHENAB",
           {"name=\"GET\" value=\"1\" >", "name=\"HEAD\" value=\"1\" CHECKED>", "name=\"PUT\" value=\"1\" >"}},
          {"USERMETH", {"<tr><td>1</td><td>FOO</td><td>&lt;x&gt;</td></tr>", "<OPTION SELECTED>1</select>"}},
          {"RESTART", {"action=\"RESTART\"", "data-code=\"0\""}},
      },
      "<x>");
}

// The restart page sends "2125 0 0" to the endpoint of the window in
// HWND_FRAME only for a post, and only when that endpoint receives.
TEST_F(BasicForms, RestartIsRequestedOnlyByAPostToALiveEndpoint) {
  dir_.write("etc/qelproxy.conf", "Port 80\n");
  // The number is shared by the endpoint's file name and HWND_FRAME; the message arrives here just
  // because the two agree.
  const std::string window = "424242";
  // The endpoint exists before the first request, so silence after the GET can't be explained by a
  // missing receiver.
  qeltest::Datagrams endpoint(dir_.path() + "/qelproxy-" + window + ".win");

  Env get = env("RESTART", "", "GET");
  // The GET names the live endpoint as well, which leaves the method as the sole reason for
  // sending nothing.
  get["HWND_FRAME"] = window;
  FormsRun r = runForms(get);
  EXPECT_NE(r.out.find("action=\"RESTART\""), std::string::npos) << r.out;
  EXPECT_EQ(endpoint.next(300), "");

  std::string body = "PUSHBUTTON=Restart";
  // This local name hides the fixture's post(), which would rewrite the configuration and sets no
  // HWND_FRAME.
  Env post = env("RESTART", body);
  post["HWND_FRAME"] = window;
  r = runForms(post, body);
  EXPECT_NE(r.out.find("The server restart has completed successfully."), std::string::npos) << r.out;
  EXPECT_EQ(codeOf(r.out), "1");
  EXPECT_EQ(endpoint.next(), "2125 0 0\n");

  // In turn a number that has no endpoint, an empty value and one that is no number; each must end
  // in the same refusal.
  for (const char* frame : {"424243", "", "x"}) {
    SCOPED_TRACE(frame);
    post["HWND_FRAME"] = frame;
    r = runForms(post, body);
    EXPECT_EQ(codeOf(r.out), "3") << r.out;
    EXPECT_NE(r.out.find("No restart could be requested"), std::string::npos) << r.out;
  }
  // A missing variable is a separate case from the empty one in the loop.
  post.erase("HWND_FRAME");
  r = runForms(post, body);
  EXPECT_EQ(codeOf(r.out), "3");
  // One check covers all four failed posts: had any of them fallen back to the live endpoint, its
  // message would be waiting here.
  EXPECT_EQ(endpoint.next(300), "");
  // Compared as raw bytes, since neither the page nor the restart may touch the configuration.
  EXPECT_EQ(qeltest::readFile(conf()), "Port 80\n");
}

}  // namespace
