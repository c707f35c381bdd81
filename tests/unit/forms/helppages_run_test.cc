// helppages run as a process: its dispatch by id, the frame pages and their
// query check, the pages filled from catalog 1, and its error page.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// Each table row becomes one child process: runHelp builds a shell command with the row's path and
// query as environment variables, reads its standard output to the end and requires exit status 0,
// even for rows that expect an error page. The test then checks the header, the strings the page
// must hold and those it must not. No state passes between rows.
std::string runHelp(const char* pathInfo, const char* query) {
  // Starting from an empty environment keeps variables of the test run out. A null argument leaves
  // its variable unset, which differs from setting it empty. Values stand in single quotes for the
  // shell, so a row may hold double quotes or angle brackets but no single quote.
  std::string cmd = "env -i";
  if (pathInfo) cmd += std::string(" PATH_INFO='") + pathInfo + "'";
  if (query) cmd += std::string(" QUERY_STRING='") + query + "'";
  cmd += " '" QEL_HELPPAGES "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(HelpPages, PagesByIdFramesAndErrors) {
  const std::string tooLong(65, 'a');  // one letter over the longest help key
  struct Case {
    const char* pathInfo;
    const char* query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"/HLPBASIC", nullptr, {"Help: Basic settings"}, {"id=\"error\""}},
      {"/x/HLPSSL", nullptr, {"Help: SSL"}, {}},  // an advanced form's help
      {"/HLPFRAME", "HLPBASIC", {"src=\"HLPBASIC\"", "width=\"100%\""}, {"%%"}},
      {"/HLTFRAME", "hltprote", {"name=\"hltprote\""}, {}},
      {"/HLPFRAME", nullptr, {"id=\"error\"", "HTML form information not found"}, {"<iframe"}},
      {"/HLPFRAME", "\"><script>x</script>", {"id=\"error\""}, {"<script>", "<iframe"}},
      {"/HLPFRAME", tooLong.c_str(), {"id=\"error\""}, {"<iframe"}},
      {"/HLPPROXG",
       nullptr,
       {"<dt><b>Amount of cache in use after garbage collection -</b></dt>\n<dd>Specify the percentage",
        "if you specify 25%, then", "<dt><b>Cache algorithm to use -</b></dt>"},
       {}},
      {"/HLPPROXC",
       nullptr,
       {"<dt><b>Override client reload requests -</b></dt>", "serve the document from cache"},
       {}},
      {"/HLPPROXM", nullptr, {"<dt><b>Cache local domain files -</b></dt>"}, {}},
      {"/HLPJPERF", nullptr, {"<dt><b>Run as a pure proxy -</b></dt>"}, {}},
      {"/NOSUCH", nullptr, {"id=\"error\"", "HTML form information not found"}, {}},
      {"/<b>", nullptr, {"id=\"error\""}, {"<b>"}},
      {"HLPBASIC", nullptr, {"id=\"error\"", "HTML form information not found"}, {"Help:"}},
      {nullptr, nullptr, {"Environment variable PATH_INFO is not set"}, {}},
  };
  for (const Case& c : cases) {
    std::string out = runHelp(c.pathInfo, c.query);
    SCOPED_TRACE(std::string(c.pathInfo ? c.pathInfo : "(none)") + "?" + (c.query ? c.query : ""));
    EXPECT_EQ(out.rfind("Content-type: text/html\nPragma: no-cache\n\n", 0), 0u) << out;
    for (const std::string& s : c.present) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    for (const std::string& s : c.absent) EXPECT_EQ(out.find(s, 40), std::string::npos) << s << "\n" << out;
  }
}

}  // namespace
