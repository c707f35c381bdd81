// The subagent thread against a scripted DPI agent on loopback: open and
// registration, answers, the back-off schedule (shortened), UNREGISTER,
// CLOSE, an agent that restarts, refused SETs and a second thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/lthd.h"
#include "scripted_dpi_agent.h"
#include "server/config/static_config.h"
#include "server/snmp/server_mib.h"
#include "server/snmp/snmp_stats.h"
#include "server/snmp/subagent.h"
#include "snmpsdk/dpi/dpi_connect.h"
#include "snmpsdk/dpi/dpi_packet.h"

namespace qeltest {
namespace {

// Plays the DPI agent against the real SNMPThread, which runs on its own std::thread. A test
// starts that thread, accepts its connection, answers OPEN and REGISTER, then exchanges packets
// and checks the answers. Back-off waits go through a replaced sleep function that records the
// milliseconds asked for, so the schedule is read from a list and not from the clock. Captured
// stderr shows which failures the thread went through. Both threads share the recorded list, the
// enable flag and the registered state, so a test polls for a change before it relies on it.
const std::string kGroup = HTTP_MIB_SUBTREE;

// Guards g_sleeps, which the subagent thread appends to while the test thread reads it.
std::mutex g_sleepLock;
std::vector<int> g_sleeps;

// The back-off sleep, recorded; it returns at once (after a breath, so a
// failing pass does not spin).
void recordSleep(int ms) {
  {
    // The inner scope gives the lock back before the pause below, so a polling test is not held up
    // by it.
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleeps.push_back(ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<int> sleeps() {
  // Returns a copy made under the lock. Two calls can differ in length while the subagent runs, so
  // a test that needs a fixed view keeps one result or a size.
  std::lock_guard<std::mutex> g(g_sleepLock);
  return g_sleeps;
}

// Polls every 5 ms, so the default of 5000 allows 1000 rounds. The check after the loop catches a
// condition that came true during the last pause.
bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Owns one parsed packet and releases it with fDPIparse. Copying is deleted because two owners
// would release the same header twice; pointers taken from hdr end with this object.
struct Parsed {
  // An empty read gives a null hdr, so a test checks hdr before it follows data_u.
  explicit Parsed(const Bytes& b) : hdr(b.empty() ? nullptr : pDPIpacket(b.data(), b.size())) {}
  ~Parsed() { fDPIparse(hdr); }
  Parsed(const Parsed&) = delete;
  snmp_dpi_hdr* hdr;
};

// Builds SET, COMMIT and UNDO alike. The id is split into high and low byte, so 81 becomes 0, 81.
// The value after the two texts is a type, a two-byte length of 0, 1 and the single byte x.
Bytes setPacket(int type, int id, const std::string& group, const std::string& instance) {
  return dpiPacket({0, 0, 2, 2, 0, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                    static_cast<unsigned char>(type), 0, 0},
                   cat({dpiText(group), dpiText(instance), {SNMP_TYPE_DisplayString, 0, 1, 'x'}}));
}

// The field is a plain int that is written while the subagent thread runs; atomic_ref makes the
// store atomic.
void setEnabled(int on) { std::atomic_ref<int>(HTMyStaticConfig.snmp).store(on); }

class SubagentLife : public testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<ScriptedDpiAgent>();
    ASSERT_TRUE(agent->ok());
    // The environment is changed while no subagent thread runs, here before start() and in
    // TearDown after the join, because setenv may not race with a getenv in another thread.
    setenv("SNMP_PORT", std::to_string(agent->udpPort()).c_str(), 1);
    DPIsetPortQueryWait(1);
    HTMyStaticConfig.snmpCommunity = strdup("s3cret");
    HTMyStaticConfig.webMasterEMail = strdup("webmaster@example.org");
    setEnabled(1);
    InitSNMPVariables(HTThreadCtx_setKind(HT_KIND_MAIN));
    // Set after InitSNMPVariables, so the loopback address is the value that stands when the
    // thread starts.
    snprintf(g_SNMPVariables.localHostName, sizeof g_SNMPVariables.localHostName, "127.0.0.1");
    // The back-off of 5 s, 30 s and 20 minutes, a thousand times shorter.
    SNMPSubagentWaits waits;
    // Three different values, so a recorded number tells which stage of the schedule asked for it.
    // They are not slept: recordSleep returns after about 1 ms.
    waits.shortMs = 5;
    waits.mediumMs = 30;
    waits.longMs = 1200;
    waits.answerSeconds = 2;
    SNMPSubagent_setWaits(waits);
    SNMPSubagent_setSleep(recordSleep);
    // The retry state is not part of the fixture. Without the reset a test could begin at the
    // stage an earlier one reached, and the tests that expect a first wait of 5 would fail.
    ResetSNMPRetries();
    testing::internal::CaptureStderr();
  }

  // Starts the subagent thread (once the test has pointed it at its agent).
  void start() {
    thread = std::thread([] { SNMPThread(nullptr); });
  }

  void TearDown() override {
    // The order matters. With SNMP switched off first, a subagent woken by the closed connection
    // finds the flag cleared and leaves; the other way round it could start a new pass. The join
    // has to come before the std::thread member is destroyed.
    setEnabled(0);
    if (agent) agent->closeConnection();
    if (thread.joinable()) thread.join();
    // Appends, because some tests have already moved an earlier part of the output into log. The
    // community check then covers both parts.
    log += testing::internal::GetCapturedStderr();
    // The community travels in the port query only, never into a log.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    unsetenv("SNMP_PORT");
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleeps.clear();
  }

  // Accepts the subagent, checks its OPEN and REGISTER and accepts both.
  void openAndRegister() {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // line.
    ASSERT_TRUE(agent->accept(5000)) << "the subagent did not connect";
    Parsed open(agent->read(3000));
    ASSERT_NE(open.hdr, nullptr);
    ASSERT_EQ(open.hdr->packet_type, SNMP_DPI_OPEN);
    EXPECT_STREQ(open.hdr->data_u.open_p->oid_p, HTTP_MIB_SUBAGENT_ID);
    EXPECT_STREQ(open.hdr->data_u.open_p->description_p, "Qel WWW Server");
    EXPECT_EQ(open.hdr->data_u.open_p->timeout, 10);
    EXPECT_EQ(open.hdr->data_u.open_p->password_len, 0);
    // The response repeats the packet id of the OPEN, with error code 0 for success. REGISTER is
    // sent once this has been accepted.
    agent->send(dpiResponse(open.hdr->packet_id, 0));
    Parsed reg(agent->read(3000));
    ASSERT_NE(reg.hdr, nullptr);
    ASSERT_EQ(reg.hdr->packet_type, SNMP_DPI_REGISTER);
    EXPECT_EQ(reg.hdr->data_u.reg_p->group_p, kGroup);
    EXPECT_EQ(reg.hdr->data_u.reg_p->timeout, 3);
    agent->send(dpiResponse(reg.hdr->packet_id, 0));
    // The response is handled on the other thread. Without this wait a test could go on before the
    // registration is complete.
    ASSERT_TRUE(waitFor([] { return SNMPSubagent_registered() == 1; }));
  }

  // Sends a request and returns the subagent's RESPONSE.
  std::unique_ptr<Parsed> ask(const Bytes& request) {
    agent->send(request);
    // Takes the next packet on the connection, whatever it answers. The tests compare packet ids
    // to notice a stray or missing reply.
    auto answer = std::make_unique<Parsed>(agent->read(3000));
    EXPECT_NE(answer->hdr, nullptr);
    if (answer->hdr) {
      EXPECT_EQ(answer->hdr->packet_type, SNMP_DPI_RESPONSE);
    }
    return answer;
  }

  std::unique_ptr<ScriptedDpiAgent> agent;
  std::thread thread;
  std::string log;
};

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(SubagentLife, RegistersAndAnswersGetAndGetNext) {
  start();
  openAndRegister();
  auto a = ask(dpiRequest(SNMP_DPI_GET, 100, kGroup, "1.1.1.3.1"));
  ASSERT_NE(a->hdr, nullptr);
  EXPECT_EQ(a->hdr->packet_id, 100);
  // v points into the packet that a owns. Assigning the next answer to a releases it, so v is read
  // again each time it is needed.
  const snmp_dpi_set_packet* v = a->hdr->data_u.resp_p->varBind_p;
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->value_type, SNMP_TYPE_DisplayString);
  EXPECT_EQ(std::string(static_cast<char*>(v->value_p), v->value_len), "webmaster@example.org");
  EXPECT_STREQ(v->instance_p, "1.1.1.3.1");

  // An empty instance asks for the first one in the subtree, which is 1.1.1.1.1.
  a = ask(dpiRequest(SNMP_DPI_GETNEXT, 101, kGroup, ""));
  ASSERT_NE(a->hdr, nullptr);
  v = a->hdr->data_u.resp_p->varBind_p;
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->instance_p, "1.1.1.1.1");
  EXPECT_EQ(v->value_type, SNMP_TYPE_DisplayString);

  // A group that is not the registered subtree.
  a = ask(dpiRequest(SNMP_DPI_GET, 102, "1.3.6.1.4.1.99.", "1.1.1.3.1"));
  ASSERT_NE(a->hdr, nullptr);
  EXPECT_EQ(a->hdr->data_u.resp_p->varBind_p->value_type, SNMP_TYPE_noSuchObject);

  // Packets the subagent does not serve leave the connection standing.
  agent->send(dpiPacket({0, 0, 2, 2, 0, 0, 103, SNMP_DPI_ARE_YOU_THERE}));
  agent->send(dpiPacket({0, 0, 2, 9, 9, 9}));
  // Replies are read in order, so an answer to either of the two packets above would turn up here
  // and the id would not be 104.
  a = ask(dpiRequest(SNMP_DPI_GET, 104, kGroup, "3.1.1.1.1"));
  ASSERT_NE(a->hdr, nullptr);
  EXPECT_EQ(a->hdr->packet_id, 104);
  EXPECT_EQ(agent->queries(), 1);
  // The agent goes away: the subagent lets the connection go and waits.
  agent->closeConnection();
  ASSERT_TRUE(waitFor([] { return !sleeps().empty(); }));
  EXPECT_EQ(SNMPSubagent_registered(), 0);
  setEnabled(0);
  thread.join();
  // Read after the join, when the thread has written its last line. Capturing starts again below
  // because TearDown fetches the output once more.
  log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(count(log, "Unexpected DPI packet type 15"), 1) << log;
  EXPECT_EQ(count(log, "DPI can not parse packet from agent!"), 1) << log;
  EXPECT_EQ(count(log, "Processing the DPI request had an unexpected result, rc=-1"), 1) << log;
  EXPECT_EQ(count(log, "Problem getting a new DPI packet! rc=-5 len=0"), 1) << log;
  // A lower bound, since further passes may fail between the lost connection and the end of the
  // thread.
  EXPECT_GE(count(log, "SNMP open/registration failed, going into retries"), 1) << log;
}

TEST_F(SubagentLife, BacksOffThreeShortThreeMediumThenLongWaits) {
  // The agent answers the port query with a port where nothing listens:
  // every pass fails to connect.
  int closedPort = 0;
  const int reserved = reservedPort(&closedPort);  // no other test can listen there meanwhile
  ASSERT_GE(reserved, 0);
  agent->answerPort(closedPort);
  start();
  ASSERT_TRUE(waitFor([] { return sleeps().size() >= 8; }));
  std::vector<int> got = sleeps();
  // The subagent keeps trying while the test looks, so waits after the eighth are cut off before
  // the comparison.
  got.resize(8);
  EXPECT_EQ(got, (std::vector<int>{5, 5, 5, 30, 30, 30, 1200, 1200}));
  // The scripted agent comes: it refuses the OPEN, then takes it; a packet
  // served starts the schedule again.
  agent->answerPort(agent->tcpPort());
  ASSERT_TRUE(agent->accept(5000));
  Parsed open(agent->read(3000));
  ASSERT_NE(open.hdr, nullptr);
  // Taken while the subagent waits for the answer to its OPEN, so the next recorded wait belongs
  // to the refusal.
  const size_t before = sleeps().size();
  agent->send(dpiResponse(open.hdr->packet_id, 2));
  EXPECT_TRUE(agent->closedByPeer(3000));
  ASSERT_TRUE(waitFor([&] { return sleeps().size() > before; }));
  // A refused OPEN does not restart the schedule: the wait is still the long one.
  EXPECT_EQ(sleeps().back(), 1200);
  openAndRegister();
  ask(dpiRequest(SNMP_DPI_GET, 7, kGroup, "2.4.0"));
  // Index of the first wait after the connection is lost. Reading that element, not the last one,
  // stays right if more waits follow.
  const size_t served = sleeps().size();
  agent->closeConnection();
  ASSERT_TRUE(waitFor([&] { return sleeps().size() > served; }));
  EXPECT_EQ(sleeps()[served], 5);
  log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_GE(count(log, "DPI connect failed!"), 8) << log;
  // At least eight failed connects, the refused OPEN and the lost connection: 8 + 1 + 1 = 10.
  EXPECT_GE(count(log, "SNMP open/registration failed, going into retries"), 10) << log;
  EXPECT_EQ(count(log, "DPI received response with error!"), 1) << log;
  close(reserved);
}

TEST_F(SubagentLife, UnregisterWithReasonFiveKeepsTheRegistration) {
  start();
  openAndRegister();
  agent->send(dpiPacket({0, 0, 2, 2, 0, 0, 50, SNMP_DPI_UNREGISTER, 5}, dpiText(kGroup)));
  // Sent on the same connection behind the UNREGISTER. An answer with id 51 and no recorded wait
  // show that the subagent stayed.
  auto a = ask(dpiRequest(SNMP_DPI_GET, 51, kGroup, "2.4.0"));
  ASSERT_NE(a->hdr, nullptr);
  EXPECT_EQ(a->hdr->packet_id, 51);
  EXPECT_TRUE(sleeps().empty());
  // Any other reason: the subagent goes and comes back after the back-off.
  agent->send(dpiPacket({0, 0, 2, 2, 0, 0, 52, SNMP_DPI_UNREGISTER, 2}, dpiText(kGroup)));
  EXPECT_TRUE(agent->closedByPeer(3000));
  openAndRegister();
  EXPECT_EQ(sleeps(), std::vector<int>{5});
}

TEST_F(SubagentLife, CloseEndsTheConnectionAndTheSubagentComesBack) {
  start();
  openAndRegister();
  agent->send(dpiPacket({0, 0, 2, 2, 0, 0, 60, SNMP_DPI_CLOSE, 1}));
  EXPECT_TRUE(agent->closedByPeer(3000));
  // This state cannot slip by between two polls: the registered flag stays 0 until openAndRegister
  // below answers the new REGISTER.
  EXPECT_TRUE(waitFor([] { return DPIGetHandle() == -1 || SNMPSubagent_registered() == 0; }));
  openAndRegister();
  EXPECT_EQ(sleeps(), std::vector<int>{5});
}

TEST_F(SubagentLife, AnAgentThatRestartsIsRegisteredWithAgain) {
  start();
  openAndRegister();
  const int udp = agent->udpPort();
  // The old agent must be gone first. Assigning the new one directly would construct it while the
  // old one still held the UDP port, and that port must stay the same because SNMP_PORT names it.
  agent.reset();
  agent = std::make_unique<ScriptedDpiAgent>(udp);
  ASSERT_TRUE(agent->ok());
  openAndRegister();
  auto a = ask(dpiRequest(SNMP_DPI_GETNEXT, 70, kGroup, "3.1.1.9.1"));
  ASSERT_NE(a->hdr, nullptr);
  // Instances are ordered by number, not as text: 10 follows 9, although the text "10" sorts
  // before "9".
  EXPECT_STREQ(a->hdr->data_u.resp_p->varBind_p->instance_p, "3.1.1.10.1");
}

TEST_F(SubagentLife, SetsAreRefused) {
  start();
  openAndRegister();
  // The expected error follows from the address, not the packet type: a full instance in the
  // registered group gives notWritable, an empty instance or a foreign group gives noAccess.
  struct Case {
    int type;
    std::string group;
    std::string instance;
    int error;
  } cases[] = {
      {SNMP_DPI_SET, kGroup, "1.1.1.3.1", SNMP_ERROR_notWritable},
      {SNMP_DPI_SET, kGroup, "", SNMP_ERROR_noAccess},
      {SNMP_DPI_SET, "1.3.6.1.4.1.99.", "1.1", SNMP_ERROR_noAccess},
      {SNMP_DPI_COMMIT, kGroup, "1.1.1.3.1", SNMP_ERROR_notWritable},
      {SNMP_DPI_UNDO, "1.3.6.1.4.1.99.", "1", SNMP_ERROR_noAccess},
  };
  int id = 80;
  for (const Case& c : cases) {
    auto a = ask(setPacket(c.type, ++id, c.group, c.instance));
    ASSERT_NE(a->hdr, nullptr);
    EXPECT_EQ(a->hdr->packet_id, id);
    EXPECT_EQ(a->hdr->data_u.resp_p->error_code, c.error) << c.group << " " << c.instance;
    EXPECT_EQ(a->hdr->data_u.resp_p->error_index, 1u);
    EXPECT_EQ(a->hdr->data_u.resp_p->varBind_p, nullptr);
  }
  // The value x from the refused packets has not reached the contact.
  EXPECT_EQ(g_SNMPVariables.contact, std::string("webmaster@example.org"));
}

TEST_F(SubagentLife, ASecondThreadLeavesAtOnce) {
  start();
  openAndRegister();
  std::thread second([] { SNMPThread(nullptr); });
  // The join is itself a check: a second thread that went on to serve would keep the test here.
  second.join();
  // The first still serves.
  auto a = ask(dpiRequest(SNMP_DPI_GET, 90, kGroup, "2.4.0"));
  ASSERT_NE(a->hdr, nullptr);
  log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(count(log, "An SNMP thread is already running."), 1) << log;
}

}  // namespace
}  // namespace qeltest
