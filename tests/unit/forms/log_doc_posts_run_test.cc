// The logging, document, directory and type forms run as posts through
// configforms: the lines each writes, where SuffixCaseSense goes, and the
// refusals that leave the file byte-identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form_posts.h"
#include "forms_run.h"

namespace {

using namespace formsrun;

// Both posting tests are tables handed to runCases: a label, the form, the file before the post,
// the encoded body, the expected result code, part of the message, and the file afterwards. Code 1
// goes with a completed post and 3 with a refusal. The last string is empty where the file should
// stay as it was, which covers refusals and some posts that complete without doing anything. The
// third test goes the other way: it writes one configuration and checks what the form pages show
// of it.
TEST_F(BasicForms, LoggingFormsWriteTheirLines) {
  // This unrelated directive must come through each completed post untouched, and it shows that a
  // directive with no line yet is appended after what is there.
  const std::string base = "Port 80\n";
  // A checkbox posts off first and its value second when ticked, so the last value counts:
  // AREMPOST=off&AREMPOST=post keeps the POST line, while AREMGET=off alone removes GET despite
  // its tab and trailing blanks. For lists, ACTION 2 inserts after the row given by LIST, 3
  // replaces it and 4 removes it; the letter suffix pairs an action with its list. With rows /x
  // and /y, ACTIONA=2&LISTA=1 and the value "/a, /b" give /x, /a, /b, /y. An empty value in a
  // change leaves the list alone, but an empty ERRORLOG removes both of its lines.
  const std::vector<Case> cases = {
      {"access log: a method box by hand with other spacing is removed word by word", "ACCCONF",
       base + "AccessLogExcludeMethod\tGET   \nAccessLogExcludeMethod POST\n", "AREMGET=off&AREMPOST=off&AREMPOST=post",
       "1", "completed", base + "AccessLogExcludeMethod POST\n"},
      {"access log: boxes add their lines once, methods upper-cased", "ACCCONF",
       base + "AccessLogExcludeReturnCode 400\n",
       "AREMPUT=off&AREMPUT=put&ARERCFOUR=off&ARERCFOUR=400&ALEMTIO=off&ALEMTIO=image%2F*&ALEMTOO=off", "1",
       "completed",
       base + "AccessLogExcludeReturnCode 400\nAccessLogExcludeMethod       PUT\nAccessLogExcludeMimeType       "
              "image/*\n"},
      {"access log: a URL list after row 1 inserts each template in turn", "ACCCONF",
       base + "AccessLogExcludeUrl /x\nAccessLogExcludeUrl /y\n", "ACTIONA=2&LISTA=1&ACCESSLOGEXCLUDEURL=%2Fa%2C+%2Fb",
       "1", "completed",
       base + "AccessLogExcludeUrl /x\nAccessLogExcludeUrl       /a\nAccessLogExcludeUrl       /b\n"
              "AccessLogExcludeUrl /y\n"},
      {"access log: a change of a NoLog row with two words", "ACCCONF", base + "NoLog a\nNoLog b\n",
       "ACTIONB=3&LISTB=1&NOLOG=x+y", "1", "completed", base + "NoLog       x\nNoLog       y\nNoLog b\n"},
      {"access log: a user agent removed, an empty change does nothing", "ACCCONF",
       base + "AccessLogExcludeUserAgent Bot*\nAccessLogExcludeUserAgent Spider*\n",
       "ACTIONC=4&LISTC=2&ACTIONB=3&LISTB=1&NOLOG=", "1", "completed", base + "AccessLogExcludeUserAgent Bot*\n"},
      {"log files: an empty error log removes every line, console on", "LOGFILES",
       base + "ErrorLog a.log\nErrorLog b.log\n", "ERRORLOG=&ACCESSLOG=var%2Flog%2Fa.log&LOGTOGUI=off&LOGTOGUI=on", "1",
       "completed", base + "ACCESSLOG       var/log/a.log\nLOGTOGUI       on\n"},
      {"log files: a path with a drive letter", "LOGFILES", base, "EVENTLOG=c%3A%2Flog", "3", "EVENTLOG", ""},
      {"archive: the shown defaults add nothing", "ARCHIVE", base,
       "LOGARCHIVE=NONE&PURGEAGE=0&PURGESIZE=0&COMPRESSAGE=0&COMPRESSDELETEAGE=0&COMPRESSCOMMAND=", "1", "completed",
       base},
      {"archive: compress with its command", "ARCHIVE", base,
       "LOGARCHIVE=COMPRESS&COMPRESSAGE=7&COMPRESSCOMMAND=gzip+-9+%25s", "1", "completed",
       base + "LOGARCHIVE       COMPRESS\nCOMPRESSAGE       7\nCOMPRESSCOMMAND       gzip -9 %s\n"},
      {"archive: an age out of range", "ARCHIVE", base, "PURGEAGE=40000", "3", "PURGEAGE", ""},
  };
  runCases(cases);
}

// These forms build one line from several fields, so a missing word matters: an empty type or
// encoding would move the later words into the wrong place, and the post is refused. The outcome
// depends on which field is missing. An encoding without its extension, or a welcome address
// without its file name, completes and changes nothing, while an extension with an empty encoding
// gets code 3.
TEST_F(BasicForms, DocumentFormsWriteTheirLines) {
  // The first line is exactly eight characters with its newline, and a row below uses substr(8) to
  // take just the two suffix lines. Changing that line means changing the offset too.
  const std::string types = "Port 80\nAddType .html text/html 8bit 1.0\nAddEncoding .gz x-gzip 1.0\n";
  // LIST counts only lines of the form's own directive: for ADDENCOD row 1 is the .gz line, though
  // an AddType line stands above it. ACTION=1 with LIST=1 inserts before the row, so home.html
  // lands ahead of index.html. A value with a blank is refused unless it is quoted, and then it
  // keeps its quotes as one word. Fields equal to the shown default add no line when the file has
  // none, such as DIRSHOWMINLENGTH=15. Expected spacing is exact and differs by form: AddType puts
  // two blanks between its words, ErrorPage one.
  const std::vector<Case> cases = {
      {"types: SuffixCaseSense goes before the first suffix line", "ADDTYPE", types,
       "SUFFIXCASESENSE=on&ACTION=2&LIST=1&ADDTYPEA=.Txt&ADDTYPEB=text%2Fplain&ADDTYPEC=7bit&ADDTYPED=0.5", "1",
       "completed",
       "Port 80\nSuffixCaseSense       on\nAddType .html text/html 8bit 1.0\nAddType        .Txt  text/plain  7bit  "
       "0.5\n"
       "AddEncoding .gz x-gzip 1.0\n"},
      {"types: a SuffixCaseSense after the suffix lines is moved", "ADDENCOD", types + "SuffixCaseSense off\n",
       "SUFFIXCASESENSE=on", "1", "completed",
       "Port 80\nSuffixCaseSense       on\nAddType .html text/html 8bit 1.0\nAddEncoding .gz x-gzip 1.0\n"},
      {"types: one standing before them is set in place, an empty one removed", "ADDTYPE",
       "Port 80\nSuffixCaseSense on\n" + types.substr(8), "SUFFIXCASESENSE=", "1", "completed", types},
      {"types: a change with all four words, a further value kept", "ADDTYPE", types,
       "ACTION=3&LIST=1&ADDTYPEA=.htm&ADDTYPEB=text%2Fhtml&ADDTYPEC=8bit&ADDTYPED=1.0&ADDTYPEE=x", "1", "completed",
       "Port 80\nAddType        .htm  text/html  8bit  1.0  x\nAddEncoding .gz x-gzip 1.0\n"},
      {"types: a change with an empty type", "ADDTYPE", types,
       "ACTION=3&LIST=1&ADDTYPEA=.htm&ADDTYPEB=&ADDTYPEC=8bit&ADDTYPED=1.0", "3", "Required fields are missing", ""},
      {"types: an add with an empty encoding", "ADDTYPE", types,
       "ACTION=1&LIST=1&ADDTYPEA=.htm&ADDTYPEB=text%2Fhtml&ADDTYPEC=&ADDTYPED=1.0", "3", "Required fields", ""},
      {"types: a type holding a blank", "ADDTYPE", types,
       "ACTION=1&ADDTYPEA=.htm&ADDTYPEB=text%2Fhtml+8bit&ADDTYPEC=8bit&ADDTYPED=1.0", "3", "double quotes", ""},
      {"types: a quoted value of two words is one word", "ADDTYPE", types,
       "ACTION=2&LIST=1&ADDTYPEA=.a&ADDTYPEB=%22a+b%22&ADDTYPEC=8bit&ADDTYPED=1", "1", "completed",
       "Port 80\nAddType .html text/html 8bit 1.0\nAddType        .a  \"a b\"  8bit  1\nAddEncoding .gz x-gzip 1.0\n"},
      {"types: a value with CR LF", "ADDTYPE", types,
       "ACTION=1&ADDTYPEA=.a%0D%0APort+1&ADDTYPEB=t&ADDTYPEC=c&ADDTYPED=1", "3", "control character", ""},
      {"encodings: an extension without a point", "ADDENCOD", types, "ACTION=1&ADDEXTENSION=gz&ADDENCODING=gzip", "3",
       "ADDEXTENSION", ""},
      {"encodings: an empty encoding", "ADDENCOD", types, "ACTION=1&ADDEXTENSION=.z&ADDENCODING=", "3",
       "Required fields", ""},
      {"encodings: an add without its extension does nothing", "ADDENCOD", types, "ACTION=1&ADDENCODING=gzip", "1",
       "completed", ""},
      {"encodings: a change needs a row", "ADDENCOD", "Port 80\n",
       "ACTION=3&LIST=1&ADDEXTENSION=.z&ADDENCODING=compress", "3", "Required fields", ""},
      {"encodings: an add after the row, quality left out", "ADDENCOD", types,
       "ACTION=2&LIST=1&ADDEXTENSION=.Z&ADDENCODING=compress", "1", "completed",
       types + "AddEncoding       .Z  compress\n"},
      {"error pages: an add needs both fields", "ERRCUST", "Port 80\n", "ACTION=1&ERRORPAGEA=NotFound", "3",
       "Required fields", ""},
      {"error pages: an add", "ERRCUST", "Port 80\n", "ACTION=1&LIST=1&ERRORPAGEA=NotFound&ERRORPAGEB=%2Fe%2F404.html",
       "1", "completed", "Port 80\nErrorPage        NotFound /e/404.html\n"},
      {"welcome: without an address, and an add without a file name does nothing", "INITPAGE",
       "Port 80\nWelcome index.html\n", "ACTION=1&LIST=1&WELCOME=home.html", "1", "completed",
       "Port 80\nWelcome    home.html\nWelcome index.html\n"},
      {"welcome: a change with an address template", "INITPAGE", "Port 80\nWelcome index.html\n",
       "ACTION=3&LIST=1&WELCOME=start.html&IPADDRESS=10.*", "1", "completed", "Port 80\nWelcome    start.html 10.*\n"},
      {"welcome: an add without its file name", "INITPAGE", "Port 80\n", "ACTION=1&IPADDRESS=10.*", "1", "completed",
       ""},
      {"listing: the shown defaults add nothing, other fields are ignored", "LISTCNTS", "Port 80\n",
       "DIRSHOWDATE=on&DIRSHOWBYTES=off&DIRSHOWMAXDESCRLENGTH=25&DIRSHOWMINLENGTH=15&DIRSHOWICONS=off&"
       "PIDFILE=x&PUSHBUTTON=Apply",
       "1", "completed", ""},
      {"listing: changed switches and lengths", "LISTCNTS", "Port 80\n",
       "DIRSHOWDATE=off&DIRSHOWDATE=off&DIRSHOWBYTES=on&DIRSHOWMAXLENGTH=40", "1", "completed",
       "Port 80\nDIRSHOWDATE       off\nDIRSHOWBYTES       on\nDIRSHOWMAXLENGTH       40\n"},
      {"listing: a shortest column of 2", "LISTCNTS", "Port 80\n", "DIRSHOWMINLENGTH=2", "3", "DIRSHOWMINLENGTH", ""},
      {"icons: only the URL of a new icon", "DIRICONS", "Port 80\n", "ACTION=1&ADDICONURL=a.gif", "3",
       "Required fields", ""},
      {"icons: two of the three fields", "DIRICONS", "Port 80\n", "ACTION=1&ADDICONURL=a.gif&ADDICONTEXT=%5BA%5D", "3",
       "Required fields", ""},
      {"icons: the shown page saved unchanged adds nothing", "DIRICONS", "Port 80\n",
       "DIRSHOWICONS=off&DIRSHOWICONS=on&ADDDIRICONA=dir.gif&ADDDIRICON=%3CDIR%3E&ADDPARENTICONA=dir-up.gif&"
       "ADDPARENTICON=UP&ADDUNKNOWNICONA=unknown.gif&ADDUNKNOWNICON=%3F%3F%3F&ADDBLANKICONA=blank.gif&ADDBLANKICON=&"
       "ACTION=1&ADDICONURL=&ADDICONTEXT=&ADDICONTYPE=",
       "1", "completed", ""},
      {"icons: a blank icon with an empty text, an icon for two types", "DIRICONS", "Port 80\nDirShowIcons on\n",
       "DIRSHOWICONS=off&ADDBLANKICONA=%2Fi%2Fb.gif&ADDBLANKICON=&ACTION=2&ADDICONURL=t.gif&ADDICONTEXT=%5BT%5D&"
       "ADDICONTYPE=text%2F*+application%2Fjson",
       "1", "completed",
       "Port 80\nDIRSHOWICONS       off\nAddBlankIcon       /i/b.gif\nAddIcon       t.gif [T] text/* "
       "application/json\n"},
  };
  runCases(cases);
}

TEST_F(BasicForms, LoggingAndDocumentPagesShowTheConfiguration) {
  dir_.write("etc/qelproxy.conf",
             "AccessLogExcludeMethod\tget\nAccessLogExcludeMimeType image/*\nAccessLogExcludeUserAgent <b>\n"
             "AddDirIcon folder.gif [D]\nDirShowBytes on\nSuffixCaseSense on\nAddType .a b/c 8bit 1.0\n");
  // Each entry pairs a form with strings its page must contain. The blank before the closing
  // bracket is what tells an unticked box from one marked CHECKED. The last argument is the raw
  // text of the configured user agent, which the ACCCONF entry expects in escaped form.
  expectPages(
      {
          {"ARCHIVE", {"value=\"NONE\" SELECTED>", "value=\"PURGE\" >", "name=\"PURGEAGE\" size=\"6\" value=\"0\""}},
          {"ACCCONF",
           {"name=\"AREMGET\" value=\"GET\" CHECKED>", "name=\"AREMPUT\" value=\"PUT\" >",
            "name=\"ALEMTIO\" value=\"image/*\" CHECKED>", "name=\"ALEMTIG\" value=\"image/gif\" >", "&lt;b&gt;"}},
          {"DIRICONS",
           {"name=\"DIRSHOWICONS\" value=\"on\" CHECKED>", "name=\"ADDDIRICONA\" size=\"30\" value=\"folder.gif\"",
            "name=\"ADDDIRICON\" size=\"10\" value=\"[D]\"", "<code>/kxicons/folder.gif</code>",
            "name=\"ADDPARENTICONA\" size=\"30\" value=\"dir-up.gif\"",
            "name=\"ADDUNKNOWNICON\" size=\"10\" value=\"???\""}},
          {"LISTCNTS",
           {"name=\"DIRSHOWBYTES\" value=\"on\" CHECKED>", "name=\"DIRSHOWDATE\" value=\"on\" CHECKED>",
            "name=\"DIRSHOWMINLENGTH\" size=\"4\" value=\"15\""}},
          {"ADDTYPE",
           {"name=\"SUFFIXCASESENSE\" value=\"on\" CHECKED>", "name=\"SUFFIXCASESENSE\" value=\"off\" >", "b/c"}},
      },
      "<b>");
}

}  // namespace
