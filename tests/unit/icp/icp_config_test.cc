// The ICP plug-in's directive reader on real files: what each line sets,
// which lines fail the read, and the messages it writes.
#include "plugins/icpplugin/icp_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qel_server.h"

namespace {

// Holds the outcome of one read and owns the peer array, which is released with free. A copy would
// free the same array twice, so a Read is passed by pointer.
struct Read {
  bool ok = false;
  IcpSettings settings;
  std::string messages;
  ~Read() { free(settings.peers); }
};

// The log callback: context is the string that gathers the messages, joined without a separator
// since each brings its own newline.
void collect(void* context, const char* text, unsigned long length) {
  EXPECT_EQ(length, strlen(text) + 1);  // the length counts the NUL
  *static_cast<std::string*>(context) += text;
}

// Writes the text to a temporary file and reads it. The defaults are filled in only after a
// successful read, so after a failed one a setting not yet read stays 0.
void readText(const std::string& text, Read* r, bool verbose = true) {
  qeltest::TempDir dir;
  std::string path = dir.write("qelproxy.conf", text);
  IcpLog log{collect, &r->messages, verbose};
  r->ok = icpReadConfigFile(path.c_str(), &r->settings, log);
  if (r->ok) icpApplyDefaults(&r->settings);
}

// The result is in network byte order, as the settings and sockaddr_in hold it, so the two can be
// compared directly.
uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string hostName() {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

bool resolves(const std::string& name) {
  addrinfo hints{};
  // Only IPv4 counts, since the peers hold IPv4 addresses; a name with just an IPv6 address is
  // treated as not resolving.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found;
  if (found) freeaddrinfo(found);
  return ok;
}

// Each row is a whole configuration file read into fresh settings. A row without a check function
// looks only at the result and the message.
TEST(IcpDirectives, WhatEachLineSets) {
  struct Case {
    std::string text;
    bool ok;
    std::function<void(const IcpSettings&)> check;
    const char* message;  // a message the read writes, or nullptr
  };
  const std::string longName(300, 'n');
  // Directive names match in any case and as a prefix, so "icp_portable" sets the port, but a line
  // that starts with blanks is ignored. A port out of range or missing leaves the default 3128,
  // while a bad address or peer port fails the read. "750ms" counts as 750, yet "1x" for the
  // threads is dropped and 5 stays.
  const Case cases[] = {
      {"ICP_PORT 3130\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.port, 3130); }, "Adding ICP_Port ICP_PORT\n"},
      {"icp_portable 3131\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.port, 3131); }, nullptr},
      {"ICP_Port 65536\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.port, 3128); }, nullptr},
      {"ICP_Port\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.port, 3128); }, nullptr},
      {"   ICP_Port 3130\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.port, 3128); }, nullptr},
      {"ICP_Por 3130\nPort 8080\n# ICP_Port 1\n\n  \t\n", true,
       [](const IcpSettings& s) {
         // No line here is a directive, as "ICP_Por" is one letter short, so these are all the
         // defaults.
         EXPECT_EQ(s.port, 3128);
         EXPECT_EQ(s.timeout, 2000);
         EXPECT_EQ(s.maxThreads, 5);
         EXPECT_EQ(s.address, 0u);
         EXPECT_EQ(s.count, 0);
       },
       nullptr},
      {"ICP_Timeout 750ms\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.timeout, 750); }, nullptr},
      {"ICP_MaxThreads 12 \n", true, [](const IcpSettings& s) { EXPECT_EQ(s.maxThreads, 12); },
       "Calling addMaxThreads\n"},
      {"ICP_MaxThreads 1x\n", true, [](const IcpSettings& s) { EXPECT_EQ(s.maxThreads, 5); }, nullptr},
      {"ICP_Address 127.0.0.9  \n", true, [](const IcpSettings& s) { EXPECT_EQ(s.address, ip("127.0.0.9")); },
       "ICP using address 127.0.0.9\n"},
      {"ICP_Address proxy.example\nICP_Port 3130\n", false, [](const IcpSettings& s) { EXPECT_EQ(s.port, 0); },
       "ICP addLine failed\n"},
      {"ICP_Address 10.1.1\n", false, nullptr, "ICP addLine failed\n"},
      {"ICP_Address 300.1.1.1\n", false, nullptr, "ICP addLine failed\n"},
      {"ICP_Peer 127.0.0.1 8080 3130\nICP_Peer 127.0.0.1 8081 3130\nICP_Peer 127.0.0.1 8080 3131\n", true,
       [](const IcpSettings& s) {
         // The second line is the duplicate: it has the host and ICP port of the first, and its
         // other HTTP port makes no difference. The third shares the HTTP port 8080 but has ICP
         // port 3131 and is kept. The assertion also guards the indexing below.
         ASSERT_EQ(s.count, 2);
         EXPECT_STREQ(s.peers[0].hostname, "127.0.0.1");
         EXPECT_EQ(s.peers[0].httpPort, 8080);
         EXPECT_EQ(s.peers[0].address.sin_family, AF_INET);
         EXPECT_EQ(s.peers[0].address.sin_port, htons(3130));
         EXPECT_EQ(s.peers[0].address.sin_addr.s_addr, ip("127.0.0.1"));
         EXPECT_EQ(s.peers[1].address.sin_port, htons(3131));
       },
       "Ignoring duplicate peer 127.0.0.1\n"},
      {"ICP_Peer 127.0.0.1 80x 3130\n", false, nullptr, "Error reading http port 80x\n"},
      {"ICP_Peer 127.0.0.1 80 99999\n", false, nullptr, "Error reading icp port 99999\n"},
      {"ICP_Peer 127.0.0.1\n", false, nullptr, "Error reading http port \n"},
      // This server's own address is no peer.
      {"ICP_Address 127.0.0.5\nICP_Peer 127.0.0.5 80 3130\nICP_Peer 127.0.0.6 80 3130\n", true,
       [](const IcpSettings& s) {
         ASSERT_EQ(s.count, 1);
         EXPECT_STREQ(s.peers[0].hostname, "127.0.0.6");
       },
       nullptr},
      // A name that cannot be a host's is kept, without an address.
      {"ICP_Peer " + longName + " 80 3130\n", true,
       [](const IcpSettings& s) {
         ASSERT_EQ(s.count, 1);
         // The 300 characters are cut to 255.
         EXPECT_EQ(strlen(s.peers[0].hostname), 255u);
         EXPECT_EQ(s.peers[0].address.sin_addr.s_addr, 0u);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Read r;
    readText(c.text, &r);
    EXPECT_EQ(r.ok, c.ok) << r.messages;
    // Runs after failed reads too. In the row with "proxy.example" the port is still 0, because
    // the read stopped at the bad address before it came to ICP_Port.
    if (c.check) c.check(r.settings);
    if (c.message) {
      EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
  }
}

TEST(IcpDirectives, ThisMachinesOwnNameIsNoPeer) {
  const std::string name = hostName();
  // The reader can recognise its own name only where that name resolves, which depends on the
  // machine's setup.
  if (!resolves(name)) GTEST_SKIP() << "the host name " << name << " does not resolve here";
  Read r;
  readText("ICP_Peer " + name + " 80 3130\nICP_Peer 127.0.0.1 80 3130\n", &r);
  ASSERT_TRUE(r.ok) << r.messages;
  // 127.0.0.1 is a dotted quad, compared only with ICP_Address.
  ASSERT_EQ(r.settings.count, 1);
  EXPECT_STREQ(r.settings.peers[0].hostname, "127.0.0.1");
}

TEST(IcpDirectives, MessagesWithoutVerboseAndAFileThatCannotBeOpened) {
  Read quiet;
  // The third line repeats the second and would give a duplicate message in verbose mode; here
  // nothing may be written.
  readText("ICP_Port 3130\nICP_Peer 127.0.0.1 80 3130\nICP_Peer 127.0.0.1 80 3130\n", &quiet, false);
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.messages, "");

  Read missing;
  IcpLog log{collect, &missing.messages, false};
  EXPECT_FALSE(icpReadConfigFile("/nonexistent/qelproxy.conf", &missing.settings, log));
  // A file that cannot be opened is reported even when verbose is off.
  EXPECT_EQ(missing.messages, "ERROR: Opening ICP config file /nonexistent/qelproxy.conf\n");
  Read none;
  IcpLog log2{collect, &none.messages, true};
  EXPECT_FALSE(icpReadConfigFile(nullptr, &none.settings, log2));
  EXPECT_NE(none.messages.find("ERROR: Opening ICP config file"), std::string::npos);
}

TEST(IcpDirectives, AReadAfterAFailureKeepsThePeersItHadAndSkipsThemAgain) {
  qeltest::TempDir dir;
  // The good peer line comes before the bad address, so the peer is already stored when the read
  // fails.
  std::string path = dir.write("qelproxy.conf", "ICP_Peer 127.0.0.1 80 3130\nICP_Address host.example\n");
  Read r;
  IcpLog log{collect, &r.messages, true};
  EXPECT_FALSE(icpReadConfigFile(path.c_str(), &r.settings, log));
  // The same settings are read into again. The stored peer is recognised as a duplicate, so the
  // count stays at 1 and does not grow with each attempt.
  EXPECT_FALSE(icpReadConfigFile(path.c_str(), &r.settings, log));
  EXPECT_EQ(r.settings.count, 1);
  dir.write("qelproxy.conf", "ICP_Peer 127.0.0.1 80 3130\nICP_Address 127.0.0.2\n");
  // Once the address is corrected the read succeeds on the settings left by the two failures,
  // without clearing them first.
  EXPECT_TRUE(icpReadConfigFile(path.c_str(), &r.settings, log));
  EXPECT_EQ(r.settings.count, 1);
}

}  // namespace
