// Configuration errors name where they are: each broken configuration is
// loaded by the real server program, and the message it causes must be
// followed by the site line(s) of the directive, or of the protection setup
// line, that caused it. Errors found while the configuration loads reach
// standard error (the error log opens after the first load); errors found
// while a request is served reach the error log.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kBaseConfig = BaseConfig().maxActiveThreads(10).text();

// A line that must follow the message: the line of `file` (a file of the
// row, or the configuration file when empty) whose text is `text`.
struct Site {
  std::string file;
  std::string text;
};

struct Row {
  const char* name;
  std::string config;                                      // after the base; @FILES@ is the row's directory
  std::vector<std::pair<std::string, std::string>> files;  // written below @FILES@ before the start
  const char* request;                                     // a path asked for once, or nullptr
  std::string message;                                     // the end of the message's line
  std::vector<Site> sites;                                 // in the order they must follow it
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The 1-based number of the first line of `text` that is exactly `line`, 0 when none is.
int lineNumberOf(const std::string& text, const std::string& line) {
  std::vector<std::string> all = splitLines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == line) return static_cast<int>(i) + 1;
  }
  return 0;
}

// A file that exists and cannot be opened, even by root: a Unix socket.
void makeSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  close(fd);
}

const char* const kSocket = "<socket>";
const char* const kClient = "127.0.0.2";

std::vector<Row> rows() {
  return {
      {"ProxyWithoutProtocol",
       "Proxy /x/* /local/*\n",
       {},
       nullptr,
       "Rule \"Proxy /x/*\" specifies an unrecognized protocol.",
       {{"", "Proxy /x/* /local/*"}}},
      {"ProxyDnxWithoutProtocol",
       "Pass /a/* @FILES@/*\nProxyDNX /x/* /local/*\n",
       {},
       nullptr,
       "Rule \"ProxyDNX /x/*\" specifies an unrecognized protocol.",
       {{"", "ProxyDNX /x/* /local/*"}}},
      {"UndefinedSetupName",
       "Protect /y/* nosuchsetup\n",
       {},
       nullptr,
       "Protection setup name undefined: nosuchsetup",
       {{"", "Protect /y/* nosuchsetup"}}},
      {"MapToDrivePath",
       "Map /d/* C:/files/*\n",
       {},
       nullptr,
       "Configuration directive \"Map\" maps \"/d/*\" to file template \"C:/files/*\" instead of request template.",
       {{"", "Map /d/* C:/files/*"}}},
      {"MissingSetupFileAtLoad",
       "Protect /p/* @FILES@/missing.setup\n",
       {},
       nullptr,
       "unable to open protection setup file @FILES@/missing.setup, errno:  2",
       {{"", "Protect /p/* @FILES@/missing.setup"}}},
      {"ConflictingRules",
       "Pass /a/* @FILES@/* 127.0.0.1\n# between them\nFail /a/* 127.0.0.1\n",
       {},
       nullptr,
       "Rule \"Fail........ /a/*\" conflicts with Rule \"Pass........ /a/*\"",
       {{"", "Fail /a/* 127.0.0.1"}, {"", "Pass /a/* @FILES@/* 127.0.0.1"}}},
      {"InlineSetupSyntaxError",
       "Protection bad {\n  ServerId\n}\n",
       {},
       nullptr,
       "of inline protection directive bad. Token: record separator (newline) (no value for ServerId)",
       {{"", "  ServerId"}}},
      {"UnknownKeyInline",
       "Protection odd {\n  ServerId x\n  Colour blue\n}\nProtect /o/* odd\n",
       {},
       nullptr,
       "unknown key \"Colour\" in protection setup odd; it is ignored.",
       {{"", "  Colour blue"}}},
      {"UnknownKeyInSetupFile",
       "Protect /s/* @FILES@/prot.setup\n",
       {{"prot.setup", "ServerId x\nColour blue\n"}},
       nullptr,
       "unknown key \"Colour\" in protection setup @FILES@/prot.setup; it is ignored.",
       {{"prot.setup", "Colour blue"}}},
      {"UnopenableGroupFile",
       "Protection g {\n  GroupFile @FILES@/groups\n  Mask staff\n}\nProtect /g/* g\nPass /g/* @FILES@/*\n",
       {{"groups", kSocket}},
       nullptr,
       "unable to open group file @FILES@/groups; its groups are not available.",
       {{"", "  GroupFile @FILES@/groups"}}},
      // Found while a request is translated.
      {"MissingSetupFileAtRequest",
       "Protect /p/* @FILES@/missing.setup\nPass /p/* @FILES@/*\n",
       {},
       "/p/x",
       "unable to open protection setup file @FILES@/missing.setup",
       {{"", "Protect /p/* @FILES@/missing.setup"}}},
      {"ProtectWithoutSetup",
       "Protect /q/*\nPass /q/* @FILES@/*\n",
       {},
       "/q/x",
       "Protection file not specified for Protect rule and default protection not set",
       {{"", "Protect /q/*"}}},
      {"DefProtWithoutFile",
       "DefProt /r/*\nPass /r/* @FILES@/*\n",
       {},
       "/r/x",
       "Protection file not given [obligatory for DefProt rule]",
       {{"", "DefProt /r/*"}}},
      {"RuleMappingError",
       "Pass /caf\xc3\xa9/* @FILES@/*\n",
       {},
       "/caf%C3%A9/x",
       "Rule mapping error, rule \"/caf\xc3\xa9/*\".",
       {{"", "Pass /caf\xc3\xa9/* @FILES@/*"}}},
  };
}

// Loads the row's configuration, asks its request, and checks that the
// message's line is followed by the row's site lines.
void expectSites(const Row& row) {
  TempDir files;
  auto withFiles = [&](std::string text) {
    replaceAll(text, "@FILES@", files.path());
    return text;
  };
  for (const auto& [name, content] : row.files) {
    if (content == kSocket) {
      makeSocketFile(files.path() + "/" + name);
    } else {
      files.write(name, content);
    }
  }
  const std::string config = std::string(kBaseConfig) + withFiles(row.config);
  QelServer s(ServerOptions{config});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  if (row.request) {
    // From an address of its own, so that the request's lines can be told
    // from those of other connections (the harness's readiness probe).
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + row.request;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_INTERFACE, kClient);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
  }
  ASSERT_EQ(s.stop(), 0);

  const std::string text = row.request ? s.logText("var/log/error.log") : s.stderrText();
  std::vector<std::string> got;
  for (const std::string& line : splitLines(text)) {
    if (!row.request || line.find(std::string("[host: ") + kClient + "]") != std::string::npos) got.push_back(line);
  }
  const std::string message = withFiles(row.message);
  size_t at = 0;
  while (at < got.size() && !endsWith(got[at], message)) ++at;
  ASSERT_LT(at, got.size()) << "no line ends with: " << message << "\n" << text;
  for (size_t k = 0; k < row.sites.size(); ++k) {
    const Site& site = row.sites[k];
    const std::string path = site.file.empty() ? s.root() + "/etc/qelproxy.conf" : files.path() + "/" + site.file;
    const std::string fileText = site.file.empty() ? readFile(path) : withFiles(readFile(path));
    const int line = lineNumberOf(fileText, withFiles(site.text));
    ASSERT_GT(line, 0) << site.text;
    const std::string expected = "Config...... at line " + std::to_string(line) + " of " + path;
    ASSERT_LT(at + 1 + k, got.size()) << text;
    EXPECT_TRUE(endsWith(got[at + 1 + k], expected)) << "expected: " << expected << "\ngot: " << got[at + 1 + k];
  }
}

TEST(ConfigSites, EveryBrokenFileNamesTheFileAndLineOfItsFault) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    expectSites(row);
  }
}

}  // namespace
