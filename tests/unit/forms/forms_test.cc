// The form toolkit: the tables of forms and fields, the checking routines,
// the posted body, the template loader, the substitution printer and the
// status block.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "admin/common/forms.h"
#include "capture.h"
#include "corvlib/catalog.h"
#include "qel_server.h"

namespace {

// The toolkit's functions are called directly in the test process, from the table lookups and
// field checks to body parsing, templates and printed output. A field check returns null for an
// accepted value or an allocated message that the caller frees; checkText turns both into a string
// so the tests can compare them. Several tests change state of the whole process, namely stdin,
// CGI environment variables and the catalog directory. Each of them puts stdin or the directory
// back, or unsets the variables, before it ends, so that later tests start clean.
std::string checkText(const char* field, const char* value) {
  char* e = FormCheckField(field, value);
  std::string s = e ? e : "<accepted>";
  free(e);
  return s;
}

// A binary search over a table out of order would miss names that are there, so a new row has to
// go to its place by strcmp.
TEST(FormTables, SortedInByteOrderForBinarySearch) {
  // Comparing neighbours is enough to prove the whole order, and demanding less than 0 also rules
  // out duplicate names.
  for (int i = 1; i < FormNamesCount; ++i) EXPECT_LT(strcmp(FormNames[i - 1].name, FormNames[i].name), 0) << i;
  for (int i = 1; i < FormFieldsCount; ++i) EXPECT_LT(strcmp(FormFields[i - 1].name, FormFields[i].name), 0) << i;
  // Adding or removing a row means changing these counts as well, which guards against losing rows
  // by accident.
  EXPECT_EQ(FormNamesCount, 137);
  EXPECT_EQ(FormFieldsCount, 490);
}

TEST(FormTables, LookupIgnoresCaseAndNeedsTheWholeName) {
  // The ids are not positions in the sorted table: PROTECT sorts before ZKT_INTRO but has 75
  // against 47.
  EXPECT_EQ(FormId("protect"), 75);
  EXPECT_EQ(FormCatalog("protect"), 2);
  EXPECT_EQ(FormId("protectx"), -1);
  EXPECT_EQ(FormId("ZKT_INTRO"), 47);
  EXPECT_EQ(FormCatalog("ZKT_INTRO"), 3);
  EXPECT_EQ(FormFieldId("username"), 4100);
  EXPECT_EQ(FormFieldId("WRITEFUNCTION"), 4540);  // the last row is out of alphabetical place in the old table
  EXPECT_EQ(FormFieldId("NOSUCHFIELD"), -1);
}

// Holds only whether a value passes; the wording of the refusals is checked in the next test.
struct CheckCase {
  const char* field;
  const char* value;
  bool accepted;
};

// Each routine through a real row: the accepted and the refused values,
// with the path rules of this system (POSIX paths, no drive letters).
TEST(FormCheckField, AcceptsAndRefusesByTheRowsRoutine) {
  const CheckCase cases[] = {
      {"PORT", "8000", true},
      {"PORT", "80,81", false},
      {"PORT", "", true},
      {"PORT", "  ", true},
      {"ADMINPORT", "65535", true},
      {"ADMINPORT", "65536", false},
      {"ADMINPORT", "-", true},  // a sign alone counts as 0
      {"ADMINPORT", "12a", false},
      {"ADMINPORT", "99999999999999999999", false},
      {"MAXQUEUEDEPTH", "-123456", true},
      {"MAXQUEUEDEPTH", "99999999999", false},  // overflows
      {"DIRSHOWMINLENGTH", "2", false},
      {"DIRSHOWMINLENGTH", "3", true},
      {"DIRECTORY", "/logs", true},
      {"DIRECTORY", "var/log", true},
      {"DIRECTORY", "C:\\logs", false},
      {"DIRECTORY", "C:/logs", false},
      {"DIRECTORY", "a/b\\c", false},
      {"DIRECTORY", "/a;rm", false},
      {"DIRECTORY", "/data/*", false},       // no wildcards for that row
      {"PROTECTFILES", "/data/*/x", false},  // a wildcard directory ends in its star
      {"ACCESSLOG", "\"/var/log/access log\"", true},
      {"ACCESSLOG", "var/log/access.log", true},
      {"ACCESSLOG", "/var/log/", false},  // no file name
      {"ACCESSLOG", "/var/log/a|b", false},
      {"WELCOME", "C:\\x.html", false},
      {"WELCOME", "index.html", true},
      {"WELCOME", "a*.html", false},
      {"PROTECTFILES", "/etc/*.conf", true},
      {"HOSTNAME", "*.example.org", false},
      {"HOSTNAME", "www.example.org", true},
      {"HOSTNAME", "a b", false},
      {"IPTEMPLATE", "9.20.*.*", true},
      {"IPTEMPLATE", "9.*.1.1", false},
      {"IPTEMPLATE", "*.example.org", true},
      {"IPTEMPLATE", "10.1.2.3.", true},
      {"IPTEMPLATE", "10..2", false},
      {"IPADDRESS", "host:80", false},
      {"USERNAMEOE", "%%CLIENT%%", true},
      {"USERNAMEOE", "abcd1234", true},
      {"USERNAMEOE", "abcd12345", false},
      {"USERNAMEOE", "1abc", false},
      {"HTTPPROXY", "http://proxy.example:8080/", true},
      {"HTTPPROXY", "proxy.example:8080", true},  // scheme optional
      {"HTTPPROXY", "http://a b", false},
      {"HTTPPROXY", "http://x/<script>", false},
      {"NOCACHING", "http://*.example/*", true},
      {"ADDICONURL", "/icons/x.gif", true},  // scheme optional
      {"ADDICONURL", "http://h/icons/x.gif", true},
      {"ADDICONURL", "http://h/*", false},
      {"ADDEXTENSION", ".html", true},
      {"ADDEXTENSION", "html", false},
      {"EXCEPTIONCODES", "404, 500\t503", true},
      {"EXCEPTIONCODES", "404;", false},
      {"GROUP", "admins", true},
      {"GROUP", "ad mins", true},  // punctuation allowed
      {"ARRAYNAME", "ad mins", false},
      {"ARRAYNAME", "", true},
      {"SERVERID", "Proxy (main), Köln", true},  // punctuation and letters beyond ASCII
      {"SERVERID", "a<b", false},
      {"ARRAYNAME", "Köln", false},  // letters beyond ASCII only with punctuation
      {"FILEPATH", "/srv/docs", true},
      {"FILEPATH", "http://h/docs", true},
      {"FILEPATH", "C:\\docs", false},
      {"FTPURLPATH", "anything <at> all", true},  // a row that checks nothing else
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(checkText(c.field, c.value) == "<accepted>", c.accepted) << c.field << " = " << c.value;
  }
}

// Values no row accepts, whatever its routine, and fields no form has.
TEST(FormCheckField, RefusesControlBytesLongValuesAndUnknownFields) {
  // The routine of this row accepts any text, so a refusal below must come from the checks common
  // to all fields.
  const char* anyRow = "FTPURLPATH";
  // Written into the configuration, such a value would continue on a new line and be read as a
  // directive of its own.
  EXPECT_NE(checkText(anyRow, "a\r\nServerRoot /tmp"), "<accepted>");
  EXPECT_NE(checkText(anyRow, "a\x7f"), "<accepted>");
  // The tab is the one control character let through here.
  EXPECT_EQ(checkText(anyRow, "a\tb"), "<accepted>");
  // The limit is inclusive: 1000 bytes pass and 1001 do not.
  EXPECT_EQ(checkText(anyRow, std::string(1000, 'x').c_str()), "<accepted>");
  EXPECT_NE(checkText(anyRow, std::string(1001, 'x').c_str()), "<accepted>");
  EXPECT_NE(checkText("PORT", "80\n"), "<accepted>");  // trimming does not hide a line break

  // The field name comes from the request and is repeated in the message, so it has to be escaped
  // like a value.
  std::string unknown = checkText("NO<b>SUCH", "");
  EXPECT_NE(unknown.find("NO&lt;b&gt;SUCH"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("<b>"), std::string::npos);
  std::string range = checkText("ADMINPORT", "70000");
  EXPECT_NE(range.find("ADMINPORT must be a whole number from 0 to 65535"), std::string::npos) << range;
}

TEST(FormReadPostBody, SplitsDecodesValuesAndKeepsNames) {
  // Packs the edge cases into one body: an empty piece between two ampersands, a name without an
  // equals sign, an encoded name, an incomplete escape and a trailing ampersand.
  const char body[] = "a=1&&b=x+y%21&c&n%20m=%41%4&";
  FormPostField* f = FormParseBody(body, strlen(body));
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "a");
  EXPECT_STREQ(f->value, "1");
  ASSERT_NE(f->next, nullptr);
  EXPECT_STREQ(f->next->name, "b");
  EXPECT_STREQ(f->next->value, "x y!");
  ASSERT_NE(f->next->next, nullptr);
  EXPECT_STREQ(f->next->next->name, "c");
  // A field without an equals sign has a null value, so callers must test for null before they use
  // it.
  EXPECT_EQ(f->next->next->value, nullptr);
  FormPostField* last = f->next->next->next;
  ASSERT_NE(last, nullptr);
  // Only values are decoded; an encoded name stays as posted and will not match a table row.
  EXPECT_STREQ(last->name, "n%20m");
  // "%41" becomes A, while "%4" lacks its second digit and is kept literally.
  EXPECT_STREQ(last->value, "A%4");
  EXPECT_EQ(last->next, nullptr);
  FormFreePostFields(f);
  // A body of nothing but separators holds no fields, which gives a null list.
  EXPECT_EQ(FormParseBody("&&", 2), nullptr);
}

TEST(FormReadPostBody, ReadsExactlyTheLengthAndRefusesShortOrHugeBodies) {
  qeltest::TempDir dir;
  // The body is 12 bytes long; the lengths in the table are chosen around that.
  std::string path = dir.write("body", "a=1&b=2&rest");
  FILE* saved = stdin;
  struct Case {
    long n;
    FormBodyResult result;
    int fields;
  };
  // A length of 7 stops after "b=2" and leaves the rest unread, 12 takes in "rest" as a third
  // field, and 13 asks for more than there is. On failure no partial list is returned.
  const Case cases[] = {{7, FORM_BODY_OK, 2},
                        {12, FORM_BODY_OK, 3},
                        {13, FORM_BODY_SHORT, 0},
                        {0, FORM_BODY_EMPTY, 0},
                        {FORM_BODY_MAX + 1, FORM_BODY_TOO_LONG, 0}};
  for (const Case& c : cases) {
    // Opened anew for each case so that reading starts at the first byte whatever the previous
    // case consumed.
    stdin = fopen(path.c_str(), "r");
    FormBodyResult r;
    FormPostField* f = FormReadBody(c.n, &r);
    EXPECT_EQ(r, c.result) << c.n;
    int count = 0;
    for (FormPostField* p = f; p; p = p->next) ++count;
    EXPECT_EQ(count, c.fields) << c.n;
    // Also runs with a null list after the failed reads, so freeing null must be allowed.
    FormFreePostFields(f);
    fclose(stdin);
  }
  stdin = saved;
}

TEST(FormContentLength, ReportsMissingNonPositiveAndWrongMethod) {
  struct Case {
    const char* length;
    const char* method;
    const char* wanted;
    int result;
    long stored;
  };
  // Result 0 means both are right, 1 a wrong or missing method and 2 a length that is missing,
  // zero or no number. The method is compared without regard to case, and the length is stored
  // even when the method is wrong.
  const Case cases[] = {{"12", "post", "POST", 0, 12}, {"12", "GET", "POST", 1, 12},    {"12", nullptr, "POST", 1, 12},
                        {"0", "POST", "POST", 2, 0},   {nullptr, "POST", "POST", 2, 0}, {"x", "POST", nullptr, 2, 0}};
  for (const Case& c : cases) {
    c.length ? setenv("CONTENT_LENGTH", c.length, 1) : unsetenv("CONTENT_LENGTH");
    c.method ? setenv("REQUEST_METHOD", c.method, 1) : unsetenv("REQUEST_METHOD");
    // Starts at -1, so a stored 0 proves that the function wrote it.
    long n = -1;
    EXPECT_EQ(FormCheckContentLength(&n, c.wanted), c.result) << (c.length ? c.length : "(none)");
    EXPECT_EQ(n, c.stored);
  }
  unsetenv("CONTENT_LENGTH");
  unsetenv("REQUEST_METHOD");
}

TEST(FormPrinter, SubstitutesOnlyItsPlacesAndEscapesValues) {
  EXPECT_EQ(FormSubstitute("100%% of %s", "x"), "100% of x");
  EXPECT_EQ(FormSubstitute("a %1$s b", "x"), "a x b");
  // Other conversions are copied as text. A translated template therefore can't make the printer
  // read arguments that were not passed.
  EXPECT_EQ(FormSubstitute("%d %n %x", "x"), "%d %n %x");
  EXPECT_EQ(FormSubstitute("[%s]", nullptr), "[]");
  EXPECT_EQ(captured([] { FormPrintLine("<td>%s</td>", "<a href='x'>&\"</a>"); }),
            "<td>&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;</td>\n");
  // Unlike FormPrintLine this inserts its argument unescaped, so callers must escape any value
  // they build into the markup.
  EXPECT_EQ(captured([] { FormPrintMarkup("<select>%s</select>", "<OPTION>1"); }), "<select><OPTION>1</select>\n");
  EXPECT_EQ(captured([] { FormPrintLine(nullptr, "x"); }), "");
  // "%%s" is a literal percent sign followed by s, which leaves "%s" and "%1$s" as the two places.
  EXPECT_EQ(FormCountPlaces("%%s %s %1$s"), 2);
}

TEST(FormTemplates, LoadsShippedTemplatesUpToTheirEmptyLine) {
  // A writable array, not a literal, because loading changes the name to upper case in place.
  char name[] = "haparms";
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(name, "HAPARMS");
  int lines = 0;
  while (t->line[lines].text && *t->line[lines].text) ++lines;
  EXPECT_GT(lines, 6);
  char unknown[] = "NOSUCHFORM";
  EXPECT_EQ(FormLoadTemplate(unknown), nullptr);
  // A form of the table without a template in its catalog, while one is left.
  for (int i = 0; i < FormNamesCount; ++i) {
    // A count of -1 marks a form without a template; the first one found is enough.
    if (FormNames[i].placeholders != -1) continue;
    // Copied because the loader writes to its argument and must not alter the table.
    std::string unshipped = FormNames[i].name;
    EXPECT_EQ(FormLoadTemplate(unshipped.data()), nullptr) << unshipped;
    break;
  }
}

// A catalog of our own: a template whose third message is empty ends after
// two lines; one whose third message is missing does not load.
TEST(FormTemplates, EndsAtAnEmptyMessageAndRefusesAMissingOne) {
  qeltest::TempDir dir;
  // Set 17 serves HAPARMS and has an empty third message; set 9 serves CFG_INTRO and has no third
  // message at all.
  std::string msg = dir.write("t.msg",
                              "$quote \"\n$set 17\n1 \"<p>%s</p>\"\n2 \"two\"\n3 \"\"\n"
                              "$set 9\n1 \"one\"\n2 \"two\"\n");
  std::string cat = dir.path() + "/en_US/qelproxy2.cat";
  // Written just to create the en_US directory, which gencat needs for its output file.
  dir.write("en_US/.keep", "");
  ASSERT_EQ(system(("gencat " + cat + " " + msg).c_str()), 0);
  // Closes what earlier tests opened, so that the loads below go to the new directory.
  HTCatalog_closeAll();
  HTCatalog_setDirectory(dir.path().c_str());
  char haparms[] = "HAPARMS";
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(haparms);
  char intro[] = "CFG_INTRO";
  std::unique_ptr<FormTemplate> missing = FormLoadTemplate(intro);
  // The shipped catalogs are restored before the first assertion, because a failing ASSERT leaves
  // the function and would keep later tests on the deleted directory.
  HTCatalog_closeAll();
  HTCatalog_setDirectory(QEL_NLS_DIR);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->line[0].text, "<p>%s</p>");
  EXPECT_STREQ(t->line[1].text, "two");
  EXPECT_STREQ(t->line[2].text, "");
  EXPECT_EQ(missing, nullptr);
}

TEST(FormStatusBlock, PrintsTheLayoutAroundTheLinesPlace) {
  FormStatus st;
  FormStatusInit(&st);
  EXPECT_EQ(st.message, "Ready");
  std::string page = captured([&] { FormPrintStatus("<div>%s</div>", &st); });
  // Searching backwards from position 0 can match just at the start, so this tests a prefix.
  EXPECT_EQ(page.rfind("<div>\n", 0), 0u) << page;
  EXPECT_NE(page.find(">Ready<"), std::string::npos) << page;
  EXPECT_NE(page.find("data-code=\"0\""), std::string::npos);
  EXPECT_NE(page.find("data-task=\"false\""), std::string::npos);
  EXPECT_EQ(page.find("helplink"), std::string::npos);  // no help key: the line is left out
  EXPECT_EQ(page.find("helptarget"), std::string::npos);
  EXPECT_EQ(page.find("id=\"tasks\""), std::string::npos);
  // The rest of the layout has to follow the status lines, with one line end after it.
  EXPECT_EQ(page.substr(page.size() - 7), "</div>\n");

  st.helpKey = "HLPBASIC";
  st.helpTarget = "hltbasic";
  st.taskFlag = 1;
  st.taskList = "a<b";
  // The argument replaces the place in message 9 and is text from outside, so the markup in it
  // must come out escaped.
  FormSetMessage(&st, 9, "<script>x</script>");
  st.code = "3";
  page = captured([&] { FormPrintStatus("%s", &st); });
  EXPECT_NE(page.find("HTML form information not found: &lt;script&gt;x&lt;/script&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("HLPFRAME?HLPBASIC"), std::string::npos);
  EXPECT_NE(page.find("data-target=\"hltbasic\""), std::string::npos);
  EXPECT_NE(page.find(">a&lt;b<"), std::string::npos);
  EXPECT_NE(page.find("data-task=\"true\""), std::string::npos);
  EXPECT_NE(page.find("data-code=\"3\""), std::string::npos);
}

TEST(FormStatusBlock, CutsLongArgumentsBeforeFormattingThem) {
  FormStatus st;
  FormStatusInit(&st);
  // The argument is cut to 64 characters: a run of 64 is found in the message and a run of 65 is
  // not.
  FormSetMessage(&st, 9, std::string(5000, 'A').c_str());
  EXPECT_NE(st.message.find(std::string(64, 'A')), std::string::npos);
  EXPECT_EQ(st.message.find(std::string(65, 'A')), std::string::npos);
}

}  // namespace
