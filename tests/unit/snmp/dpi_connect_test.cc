// The DPI connection: the port query against the real dpiagent (whose
// net-snmp agent reads our GetRequest) and against scripted answers, the
// SNMP_PORT rule, the community limit, and the table of five handles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "dpiagent_process.h"
#include "qel_server.h"
#include "scripted_dpi_agent.h"
#include "snmpsdk/dpi/dpi_connect.h"
#include "snmpsdk/dpi/dpi_packet.h"
#include "snmpsdk/transport/snmp_comm.h"

namespace qeltest {
namespace {

// Each test points SNMP_PORT at a local UDP agent (the real dpiagent, a scripted one or a bare
// responder), sends the port query, and checks both the result and how many requests the agent
// saw. A connect first asks for the agent's DPI port this way and then opens TCP to the port it
// was told. The handle table, the query wait and SNMP_PORT are shared by the whole process, so the
// fixture shortens the wait to one second before a test, and afterwards frees every slot and
// restores the rest. Tests that expect handle 0 depend on that cleanup.
class DpiConnect : public testing::Test {
 protected:
  void SetUp() override { DPIsetPortQueryWait(1); }
  // Runs even when an ASSERT ends a test early, so handles left open there cannot shift the
  // numbers the next test expects. Slots that were never opened are disconnected too.
  void TearDown() override {
    for (int h = 0; h < DPI_HANDLE_SLOTS; ++h) DPIdisconnect_from_agent(h);
    unsetenv("SNMP_PORT");
    DPIsetPortQueryWait(6);
  }
  // The variable is read again for each query, so a test can move to another agent halfway
  // through.
  void agentAt(int port) { setenv("SNMP_PORT", std::to_string(port).c_str(), 1); }
};

// For "public" the outer length is 35 + 6 = 41, so the whole message is 43 bytes. The inner
// lengths are fixed: 0x1c is three 3-byte integers plus the 19-byte variable list.
TEST_F(DpiConnect, TheRequestIsTheSnmpV1GetOfItsLayout) {
  size_t length = 0;
  const unsigned char* r = mkSNMPGetPortRequest(1, DPI_KIND_TCP, "public", 6, &length);
  ASSERT_NE(r, nullptr);
  const Bytes expected = cat({{0x30, 41,   0x02, 0x01, 0x00, 0x04, 6,    'p',  'u',  'b',  'l',  'i',  'c',  0xa0,
                               0x1c, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x11, 0x30, 0x0f},
                              dpiPortOid(1),
                              {0x05, 0x00}});
  EXPECT_EQ(Bytes(r, r + length), expected);
  r = mkSNMPGetPortRequest(1, DPI_KIND_UDP, "public", 6, &length);
  ASSERT_NE(r, nullptr);
  // The message ends with the object's kind, the instance 0 and the two-byte NULL, so the kind is
  // the fourth byte from the end.
  EXPECT_EQ(r[length - 4], 2) << "dpiPortForUDP.0";
  // 35 + n must fit one length byte: 92 characters do, 93 do not.
  const std::string c92(92, 'c');
  r = mkSNMPGetPortRequest(1, DPI_KIND_TCP, c92.c_str(), 92, &length);
  ASSERT_NE(r, nullptr);
  // 35 + 92 = 127 is the largest length BER can hold in one byte; with the tag and length bytes
  // that makes 129. One more character would need the long form, and the builder returns null
  // instead.
  EXPECT_EQ(length, 129u);
  EXPECT_EQ(r[1], 127);
  EXPECT_EQ(mkSNMPGetPortRequest(1, DPI_KIND_TCP, std::string(93, 'c').c_str(), 93, &length), nullptr);
  EXPECT_EQ(mkSNMPGetPortRequest(2, DPI_KIND_TCP, "public", 6, &length), nullptr);
  EXPECT_EQ(mkSNMPGetPortRequest(1, 3, "public", 6, &length), nullptr);
}

TEST_F(DpiConnect, DpiagentAnswersThePortQuery) {
  TempDir dir;
  DpiAgentProcess agent(std::string(QEL_BINARY_DIR) + "/bin/dpiagent", dir.path() + "/dpiagent.log");
  // Port 0 lets the system choose a free port. The probe is closed before the agent starts,
  // because the agent has to bind that same port.
  int udp = 0;
  const int probe = udpSocket(&udp);
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_TRUE(agent.start("127.0.0.1", udp, "s3cret word")) << agent.log();
  agentAt(udp);
  EXPECT_EQ(query_DPI_port("127.0.0.1", "s3cret word", DPI_KIND_TCP), agent.dpiPort());
  const int h = DPIconnect_to_agent_TCP("127.0.0.1", "s3cret word");
  EXPECT_EQ(h, 0);
  EXPECT_GE(DPIhandleSocket(h), 0);
  // Another community gets no answer: three tries, then -1.
  EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), -1);
  EXPECT_EQ(DPIconnect_to_agent_TCP("127.0.0.1", "public"), DPI_RC_NO_PORT);
}

// Every answer is tried twice, over a socket and straight through the parser, and both must agree.
// Bytes 03 01 give 3 * 256 + 1 = 769, and the single byte 200 is read as unsigned. 01 00 00 is
// 65536, one above the highest port. Four bytes are refused even though their value would also be
// 769.
TEST_F(DpiConnect, ScriptedAnswers) {
  struct Case {
    const char* what;
    Bytes answer;
    int port;
  } cases[] = {
      {"a 1-byte INTEGER", getResponse("public", 1, 0, berTlv(0x02, {200})), 200},
      {"a 2-byte INTEGER", getResponse("public", 1, 0, berTlv(0x02, {0x03, 0x01})), 769},
      {"a 3-byte INTEGER", getResponse("public", 1, 0, berTlv(0x02, {0x00, 0x9c, 0x40})), 40000},
      {"a port above 65535", getResponse("public", 1, 0, berTlv(0x02, {0x01, 0x00, 0x00})), -1},
      {"port 0", getResponse("public", 1, 0, berTlv(0x02, {0x00})), -1},
      {"a 4-byte INTEGER", getResponse("public", 1, 0, berTlv(0x02, {0, 0, 0x03, 0x01})), -1},
      {"another request-id", getResponse("public", 2, 0, berTlv(0x02, {0x03, 0x01})), -1},
      {"an error status", getResponse("public", 1, 2, berTlv(0x02, {0x03, 0x01})), -1},
      {"a NULL value", getResponse("public", 1, 0, {0x05, 0x00}), -1},
      {"another object", getResponse("public", 1, 0, berTlv(0x02, {0x03, 0x01}), dpiPortOid(2)), -1},
      {"a GetRequest", cat({{0x30, 0x00}}), -1},
  };
  for (const Case& c : cases) {
    // A new responder for each case starts its query count at zero. It also has its own port, so
    // SNMP_PORT is set again.
    PortResponder responder([&](const Bytes&) { return c.answer; });
    agentAt(responder.port());
    EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), c.port) << c.what;
    EXPECT_EQ(parseSNMPPortResponse(c.answer.data(), c.answer.size(), DPI_KIND_TCP), c.port) << c.what;
    // An answer that is not the one asked for counts as none: all three tries go out.
    EXPECT_EQ(responder.queries(), c.port > 0 ? 1 : 3) << c.what;
    // With "public" the request is 43 bytes long. The two pointers come from separate calls and
    // form a valid range only because both calls return the same buffer.
    EXPECT_EQ(responder.lastRequest(), Bytes(mkSNMPGetPortRequest(1, 1, "public", 6, nullptr),
                                             mkSNMPGetPortRequest(1, 1, "public", 6, nullptr) + 43));
  }
}

TEST_F(DpiConnect, OnlyTheAgentsOwnAnswerCounts) {
  // The right answer, sent from another socket of the host: the query's
  // socket is connected to the agent, so it never arrives.
  int other = 0;
  const int sender = udpSocket(&other);
  ASSERT_GE(sender, 0);
  PortResponder responder([](const Bytes&) { return getResponse("public", 1, 0, portValue(769)); }, 0, sender);
  agentAt(responder.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), -1);
  // Three tries of one second each take about three seconds; the lower bound leaves room for timer
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(responder.queries(), 3);
  close(sender);
}

TEST_F(DpiConnect, TheAgentPortComesFromSnmpPortOr161) {
  PortResponder responder([](const Bytes&) { return getResponse("public", 1, 0, portValue(769)); });
  agentAt(responder.port());
  EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), 769);
  // A value that names no port sends nothing.
  for (const char* bad : {"0", "abc", "70000", "-5"}) {
    setenv("SNMP_PORT", bad, 1);
    EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), -1) << bad;
  }
  // Still the one query from the valid port, which shows that none of the four bad values sent a
  // request.
  EXPECT_EQ(responder.queries(), 1);
  // A community too long for the message sends nothing either.
  agentAt(responder.port());
  EXPECT_EQ(query_DPI_port("127.0.0.1", std::string(93, 'c').c_str(), DPI_KIND_TCP), -1);
  EXPECT_EQ(responder.queries(), 1);
  EXPECT_EQ(query_DPI_port("127.0.0.1", std::string(92, 'c').c_str(), DPI_KIND_TCP), 769);
  EXPECT_EQ(responder.lastRequest().size(), 129u);

  unsetenv("SNMP_PORT");
  int port = 161;
  // Binding 161 first finds out whether this process may use it. The skip comes after the other
  // checks, so those count even without privileges. The probe must be closed before the responder
  // can take the port.
  const int fd = udpSocket(&port);
  if (fd < 0) GTEST_SKIP() << "UDP port 161 of 127.0.0.1 cannot be bound here (it needs privileges)";
  close(fd);
  PortResponder standard([](const Bytes&) { return getResponse("public", 1, 0, portValue(4000)); }, 161);
  EXPECT_EQ(query_DPI_port("127.0.0.1", "public", DPI_KIND_TCP), 4000);
  EXPECT_EQ(standard.queries(), 1);
}

TEST_F(DpiConnect, FiveHandlesAtMost) {
  ScriptedDpiAgent agent;
  ASSERT_TRUE(agent.ok());
  agentAt(agent.udpPort());
  // Handles are given out from 0 upwards, so the handle equals the loop index.
  for (int i = 0; i < DPI_HANDLE_SLOTS; ++i) EXPECT_EQ(DPIconnect_to_agent_TCP("127.0.0.1", "public"), i);
  EXPECT_EQ(DPIconnect_to_agent_TCP("127.0.0.1", "public"), DPI_RC_NOK);
  EXPECT_EQ(agent.queries(), DPI_HANDLE_SLOTS) << "the sixth connect asks nothing";
  unsigned char* packet = nullptr;
  unsigned long length = 0;
  const unsigned char bytes[] = {0, 0};
  // One past the last slot and one below the first: each call must check both ends of the range.
  for (int bad : {DPI_HANDLE_SLOTS, -1}) {
    EXPECT_EQ(DPIawait_packet_from_agent(bad, 0, &packet, &length), DPI_RC_INVALID_HANDLE) << bad;
    EXPECT_EQ(DPIsend_packet_to_agent(bad, bytes, 2), DPI_RC_INVALID_HANDLE) << bad;
    EXPECT_EQ(DPIhandleSocket(bad), DPI_RC_INVALID_HANDLE) << bad;
  }
  // A wait of 0 returns at once. Handle 2 is open but nothing was sent, so the result is a timeout
  // and not an invalid handle.
  EXPECT_EQ(DPIawait_packet_from_agent(2, 0, &packet, &length), DPI_RC_TIMEOUT);
  EXPECT_EQ(DPIsend_packet_to_agent(2, nullptr, 2), DPI_RC_NOK);
  DPIdisconnect_from_agent(2);
  EXPECT_EQ(DPIawait_packet_from_agent(2, 0, &packet, &length), DPI_RC_INVALID_HANDLE);
  // The other four slots are still taken, so the new connection must reuse the freed number 2.
  EXPECT_EQ(DPIconnect_to_agent_TCP("127.0.0.1", "public"), 2);
}

TEST_F(DpiConnect, AnAgentThatNeverAnswersGivesMinusTwoAfterThreeTries) {
  PortResponder silent([](const Bytes&) { return Bytes(); });
  agentAt(silent.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DPIconnect_to_agent_TCP("127.0.0.1", "public"), DPI_RC_NO_PORT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(silent.queries(), 3);
}

TEST_F(DpiConnect, ALostConnectionIsAnInputOutputError) {
  ScriptedDpiAgent agent;
  agentAt(agent.udpPort());
  const int h = DPIconnect_to_agent_TCP("127.0.0.1", "public");
  ASSERT_EQ(h, 0);
  // The agent has to take the TCP connection before it can send on it.
  ASSERT_TRUE(agent.accept(2000));
  const Bytes response = dpiResponse(7, 0);
  agent.send(response);
  unsigned char* packet = nullptr;
  unsigned long length = 0;
  ASSERT_EQ(DPIawait_packet_from_agent(h, 2, &packet, &length), DPI_RC_OK);
  // Compared before the next await, which overwrites both packet and length.
  EXPECT_EQ(Bytes(packet, packet + length), response);
  agent.closeConnection();
  EXPECT_EQ(DPIawait_packet_from_agent(h, 2, &packet, &length), DPI_RC_IO_ERROR);
  // A failed await clears both outputs, so the caller is not left with the earlier packet's
  // pointer.
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(length, 0u);
}

// The mask is checked after both DPIdebug and DPIstartTransport have run, at level 3 and again at
// level 0. No ASSERT stands between the two levels, so a failed check cannot leave debug output on
// for later tests.
TEST_F(DpiConnect, DebugLevelThreeTurnsOnTheTransportLines) {
  testing::internal::CaptureStdout();
  DPIdebug(3);
  EXPECT_EQ(DPIstartTransport(DPI_KIND_UDP), 0);
  EXPECT_EQ(snmp_comm_debug_mask(), 255u);
  snmp_comm_addr a;
  init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
  a.local_host_name = "127.0.0.1";
  snmp_comm_handle h = SNMP_COMM_INVALID_HANDLE;
  EXPECT_EQ(create_snmp_communication_handle(&a, &h), 0);
  EXPECT_EQ(close_snmp_communication_handle(h), 0);
  // Closing the same handle twice is deliberate: the second close produces the "Invalid Handle"
  // line matched at the end.
  EXPECT_EQ(close_snmp_communication_handle(h), SNMP_COMM_INVALID_HANDLE_ERROR);
  DPIdebug(0);
  EXPECT_EQ(DPIstartTransport(0), 0);
  EXPECT_EQ(snmp_comm_debug_mask(), 0u);
  // The capture ends after debugging is turned off, so the "turned off" message is part of the
  // text.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DPI Debug turned on (level 3)\nDPI Debug code not available\nDPI Version 2.0.13"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DPI Debug turned off (level 0)"), std::string::npos) << out;
  // Time fields may be padded with a blank, and the source line number is matched as any digits,
  // so edits to snmp_comm.cc do not break the check.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[[ 0-9]{2}:[ 0-9]{2}:[ 0-9]{2}\\] \\([0-9]+/[0-9]+\\): "
                                                "snmp_comm\\.cc \\([0-9]+\\) create_snmp_communication_handle\\(\\) "
                                                "request for domain 2\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("snmp_comm\\.cc \\([0-9]+\\): close_snmp_communication_handle\\(\\) "
                                                "error=-8 \\(Invalid Handle\\)\n")))
      << out;
}

}  // namespace
}  // namespace qeltest
