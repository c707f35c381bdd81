// The server MIB end to end: the real server program with SNMP on, its
// subagent registered with the real dpiagent, read by net-snmp's snmpget,
// snmpwalk and snmpset. The GET edge cases, a whole walk whose values
// follow known traffic and the Usage pages, refused SETs and communities,
// an agent restart, and SNMP left off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dpiagent_process.h"
#include "origin_server.h"
#include "qel_server.h"
#include "scripted_dpi_agent.h"

namespace qeltest {
namespace {

// Numeric prefix of the objects the tests ask for. It has no leading dot because parse() strips
// the dot from the tools' output, so names read back compare equal to strings built from this
// prefix.
const std::string kRoot = "1.3.6.1.4.1.32473.2.1";
// The server's configuration, the agent and the command-line tools must share this value. tool()
// puts it between single quotes in a shell command, so it must not contain a quote, and TearDown
// searches the logs for it, so it has to be text that no log line would hold by chance.
const std::string kCommunity = "Wh1sper-Word";

// The first IPv4 address of the local host name: the subagent connects to
// the agent there.
std::string localHostAddress() {
  // The buffer is one byte longer than the length given to gethostname and starts zeroed, so a
  // name that just fits or is cut short still ends in a null byte.
  char name[257] = {0};
  gethostname(name, 256);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // An empty result means the lookup failed. SetUp's test for the "127." prefix then fails too, so
  // a failed lookup stops the test with a message instead of starting an agent on no address.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "";
  char dotted[INET_ADDRSTRLEN];
  // The cast holds because the hints asked for AF_INET alone. Only the first entry of the list is
  // used, and the text is made before the list is freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
  freeaddrinfo(found);
  return dotted;
}

// Runs a shell command and returns its standard output and standard error together, so tests can
// search for messages such as a timeout. The exit status is dropped, and a command that could not
// be started looks like one that printed nothing.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

struct Answer {
  std::string type;   // "STRING", "Counter32", ... or "" for an exception
  std::string value;  // the value text (the exception's text)
  // Takes the leading digits, also behind an opening parenthesis, as time ticks are printed:
  // "(12300) 0:02:03.00" gives 12300 and "48" gives 48. Text that starts otherwise, such as a
  // quoted string, gives -1.
  long number() const {
    std::smatch m;
    if (std::regex_search(value, m, std::regex("^\\(?(\\d+)"))) return std::stol(m[1]);
    return -1;
  }
};

// "OID = TYPE: value" lines of the tools (numeric OIDs without the
// leading dot), in the order printed.
std::vector<std::pair<std::string, Answer>> parse(const std::string& output) {
  std::vector<std::pair<std::string, Answer>> out;
  std::istringstream in(output);
  std::string line;
  // The typed form must be tried first, because the plain one matches those lines as well and
  // would leave the type inside the value. ".1.3 = Counter32: 5" gives type "Counter32" and value
  // "5"; ".1.3 = No Such Object ..." has no type word with a colon and falls to the plain form.
  // Lines that match neither are dropped.
  const std::regex typed("^\\.([0-9.]+) = ([A-Za-z0-9]+): (.*)$");
  const std::regex plain("^\\.([0-9.]+) = (.*)$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, typed)) {
      out.push_back({m[1], Answer{m[2], m[3]}});
    } else if (std::regex_match(line, m, plain)) {
      out.push_back({m[1], Answer{"", m[2]}});
    }
  }
  return out;
}

// Splits an OID into numbers so that two of them compare in MIB order. As text "1.1.1.10.1" sorts
// before "1.1.1.9.1"; as vectors 10 follows 9.
std::vector<unsigned long> arcs(const std::string& oid) {
  std::vector<unsigned long> out;
  std::istringstream in(oid);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(std::stoul(part));
  return out;
}

// One document that may be cached for ten minutes, longer than the test's repeated requests take,
// so the second and third are hits. Other paths get a 404 that the response counters can be
// checked against.
std::string cacheableOrigin(const OriginRequest& r, const std::string& body) {
  if (r.target == "/doc") {
    return httpResponse(200, {"Cache-Control: max-age=600", "Content-Type: text/plain"}, body);
  }
  return httpResponse(404, {"Content-Type: text/plain"}, "none here");
}

// Starts an agent, an origin and a server for each test, in that order, and waits until the
// subagent answers through the agent. A fatal failure in SetUp skips the test body but still runs
// TearDown, which is why the pointers are checked there and errorLog() allows for a missing
// server.
class SnmpThroughDpiagent : public testing::Test {
 protected:
  void SetUp() override {
    address = localHostAddress();
    ASSERT_EQ(address.rfind("127.", 0), 0u)
        << "the local host name resolves to \"" << address
        << "\", not to a loopback address: the subagent would reach for the agent off this host";
    int port = 0;
    // The socket serves to find a free UDP port. It is closed at once so that dpiagent can bind
    // the number, which the server and the tools are then given as well.
    close(udpSocket(&port));
    udpPort = port;
    agent = std::make_unique<DpiAgentProcess>(buildProgram("dpiagent"), tools.path() + "/dpiagent.log");
    ASSERT_TRUE(agent->start(address, udpPort, kCommunity))
        << "dpiagent did not start (Debian package libsnmp-dev builds it): " << agent->log();
    ASSERT_FALSE(run("command -v snmpget").empty()) << "snmpget is missing (Debian package snmp)";
    origin = std::make_unique<OriginServer>(
        [this](const OriginRequest& r) { return OriginScript{send(cacheableOrigin(r, body))}; });
    // Several of these settings come back as MIB values in GetAnswersTheListedInstances: the
    // thread limit as "40", caching as "1" and the mail address as a quoted string. A change here
    // needs the same change there.
    ServerOptions o(BaseConfig().maxActiveThreads(40).eventLog("var/log/event.log").caching("on").text() +
                    "CacheMemory 64 M\n"
                    "CacheTimeMargin 1\n"
                    "ORUEnabled off\n"
                    "Protection loopback {\n"
                    "  Mask Anybody@127.*\n"
                    "}\n"
                    "Protect http://* loopback\n"
                    "Protect /Usage* loopback\n"
                    "Service /Usage* INTERNAL:UsageFn\n"
                    "Proxy http://* http://*\n"
                    "WebMasterEMail webmaster@example.org\n"
                    "SNMP on\n"
                    "SNMPCommunity " +
                    kCommunity + "\n");
    o.env = {"SNMP_PORT=" + std::to_string(udpPort)};
    proxy = std::make_unique<QelServer>(o);
    ASSERT_TRUE(proxy->ready()) << proxy->stderrText();
    // A ready server may not have registered yet, so the tests wait here. Without it an early walk
    // would find an empty subtree.
    ASSERT_TRUE(registered()) << "the subagent did not register: " << agent->log() << errorLog();
  }

  void TearDown() override {
    // The server goes first, while its agent is still up. Both have ended before their logs are
    // searched, so lines written during shutdown are searched too.
    if (proxy) proxy->stop();
    // dpiagent ends cleanly on SIGTERM.
    if (agent) {
      EXPECT_EQ(agent->stop(), 0);
    }
    // Neither the server's logs nor the agent's name the community.
    EXPECT_EQ(errorLog().find(kCommunity), std::string::npos);
    if (agent) {
      EXPECT_EQ(agent->log().find(kCommunity), std::string::npos);
    }
  }

  // A tool's output: its options, the agent, then its operands.
  std::string tool(const std::string& name, const std::string& options, const std::string& operands,
                   const std::string& community = kCommunity) {
    // The tools read no configuration, load no MIB and keep their state
    // in the test's directory.
    return run("env MIBS= SNMPCONFPATH=" + tools.path() + " SNMP_PERSISTENT_DIR=" + tools.path() + " " + name +
               " -c '" + community + "' -On -t 5 -r 1 " + options + " " + address + ":" + std::to_string(udpPort) +
               " " + operands);
  }
  // Asks for the instances in a single request and returns the answers by instance, without the
  // root. An instance that got no answer is absent from the map, and reading it with [] yields an
  // empty type and value, which fails the comparisons.
  std::map<std::string, Answer> get(const std::vector<std::string>& instances, const std::string& version = "2c") {
    std::string oids;
    for (const std::string& i : instances) oids += " " + kRoot + "." + i;
    std::map<std::string, Answer> out;
    for (auto& [oid, a] : parse(tool("snmpget", "-v" + version, oids))) out[oid.substr(kRoot.size() + 1)] = a;
    return out;
  }
  std::vector<std::pair<std::string, Answer>> walk() {
    std::vector<std::pair<std::string, Answer>> out;
    for (auto& [oid, a] : parse(tool("snmpwalk", "-v2c", kRoot))) {
      // snmpwalk prints this line when it runs off the end of what the agent holds. It names no
      // instance, so keeping it would spoil the count of 48.
      if (a.type.empty() && a.value.find("No more variables") != std::string::npos) continue;
      out.push_back({oid.substr(kRoot.size() + 1), a});
    }
    return out;
  }
  // Tries four times a second. Before registration the agent answers with an exception, whose type
  // is empty; "STRING" therefore shows that the subagent itself replied. A try against a silent
  // agent waits for the tool's own timeouts, so the whole wait can exceed the given seconds.
  bool registered(int seconds = 20) {
    for (int i = 0; i < seconds * 4; ++i) {
      if (get({"3.1.1.2.1"})["3.1.1.2.1"].type == "STRING") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  std::string errorLog() const { return proxy ? proxy->logText("var/log/error.log") : ""; }

  TempDir tools;
  std::string address;
  int udpPort = 0;
  // The length is deliberately no multiple of 1000, so the cache kilobyte counter shows how it
  // rounds.
  std::string body = std::string(2500, 'b');
  // Members are destroyed in reverse order: the server, then the origin, then the agent. The
  // origin's handler reads body, which is declared earlier and so outlives it.
  std::unique_ptr<DpiAgentProcess> agent;
  std::unique_ptr<OriginServer> origin;
  std::unique_ptr<QelServer> proxy;
};

TEST_F(SnmpThroughDpiagent, GetAnswersTheListedInstances) {
  auto a = get({"1.1.1.3.1", "1.1.1.13.1", "1.1.1.3.2", "2.4.0", "2.4.9", "2.4", "2.8.1.2.1.302", "2.8.1.2.1.301",
                "3.1.1.4.1", "1.1.1.2.1", "1.1.1.7.1", "1.1.1.8.1", "1.1.1.9.1", "1.1.1.10.1", "3.1.1.1.1"});
  EXPECT_EQ(a["1.1.1.3.1"].type, "STRING");
  EXPECT_EQ(a["1.1.1.3.1"].value, "\"webmaster@example.org\"");
  // Two kinds of absence are told apart. Column 13 of row 1 and response code 301 give "No Such
  // Instance"; row 2, and 2.4 without a last arc, give "No Such Object".
  EXPECT_EQ(a["1.1.1.13.1"].value, "No Such Instance currently exists at this OID");
  EXPECT_EQ(a["1.1.1.3.2"].value, "No Such Object available on this agent at this OID");
  EXPECT_EQ(a["2.4.0"].type, "Counter32");
  // Instance 9 answers like instance 0. Both were read in the same request, so the counter has no
  // traffic between them to make the values differ.
  EXPECT_EQ(a["2.4.9"].value, a["2.4.0"].value);
  EXPECT_EQ(a["2.4"].value, "No Such Object available on this agent at this OID");
  EXPECT_EQ(a["2.8.1.2.1.302"].type, "Counter32");
  EXPECT_EQ(a["2.8.1.2.1.301"].value, "No Such Instance currently exists at this OID");
  EXPECT_EQ(a["3.1.1.4.1"].type, "Timeticks");
  // Time ticks are hundredths of a second, so a multiple of 100 means whole seconds. An unreadable
  // value gives -1, which also fails here.
  EXPECT_EQ(a["3.1.1.4.1"].number() % 100, 0) << a["3.1.1.4.1"].value;
  EXPECT_EQ(a["1.1.1.2.1"].value, ".1.3.6.1.4.1.32473.10.1");
  EXPECT_EQ(a["1.1.1.7.1"].value, address);
  EXPECT_EQ(a["1.1.1.8.1"].value, std::to_string(proxy->port()));
  EXPECT_EQ(a["1.1.1.9.1"].value, "1") << "caching on";
  EXPECT_EQ(a["1.1.1.10.1"].value, "40");
  EXPECT_EQ(a["3.1.1.1.1"].value, "1");
  // SNMPv1 turns a missing object into noSuchName.
  EXPECT_NE(tool("snmpget", "-v1", kRoot + ".1.1.1.3.2").find("noSuchName"), std::string::npos);
  // GETNEXT goes forward from a gap in the walk.
  auto next = parse(tool("snmpgetnext", "-v2c", kRoot + ".2.5 " + kRoot + ".1.1.1.5.0"));
  // The count must hold before the two entries are indexed. Neither start is itself listed: from
  // 2.5 the next instance is 2.7.1.2.1.1, and from 1.1.1.5.0 it is 1.1.1.5.1.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].first, kRoot + ".2.7.1.2.1.1");
  EXPECT_EQ(next[1].first, kRoot + ".1.1.1.5.1");
}

TEST_F(SnmpThroughDpiagent, AWalkListsTheMibInOrderWithValuesThatFollowTheTraffic) {
  // Values are compared as differences from this first walk, so whatever the server counted while
  // starting does not matter.
  const auto before = walk();
  ASSERT_EQ(before.size(), 48u) << tool("snmpwalk", "-v2c", kRoot);
  for (size_t i = 1; i < before.size(); ++i) {
    EXPECT_LT(arcs(before[i - 1].first), arcs(before[i].first)) << before[i].first;
  }
  std::map<std::string, long> was;
  for (auto& [i, a] : before) was[i] = a.number();

  // A miss and two hits of a cacheable document, a 404 for a GET and one
  // for a POST with a body.
  // Every byte written to the clients, heads included, counts as sent.
  long written = 0;
  for (int i = 0; i < 3; ++i) {
    // Each request has a client of its own that ends with the loop turn, because the server adds a
    // connection's request bytes when the connection closes.
    RawClient c(proxy->port());
    c.send("GET " + origin->url("/doc") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = c.readResponse(8000);
    written += static_cast<long>(raw.size());
    HttpResponse r = parseResponse(raw);
    ASSERT_EQ(r.status, 200) << r.error;
  }
  {
    RawClient c(proxy->port());
    c.send("GET " + origin->url("/missing") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = c.readResponse(8000);
    written += static_cast<long>(raw.size());
    EXPECT_EQ(parseResponse(raw).status, 404);
  }
  {
    RawClient c(proxy->port());
    c.send("POST " + origin->url("/missing") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
    std::string raw = c.readResponse(8000);
    written += static_cast<long>(raw.size());
    EXPECT_EQ(parseResponse(raw).status, 404);
  }
  // The log writer counts the requests as it takes them.
  std::map<std::string, long> now;
  std::vector<std::pair<std::string, Answer>> after;
  // Polls for up to about ten seconds beyond the walks themselves. The loop leaves on "at least" 4
  // requests and 2 hits, while the checks below ask for exact numbers, so a request counted twice
  // still fails.
  for (int i = 0; i < 40; ++i) {
    after = walk();
    now.clear();
    for (auto& [inst, a] : after) now[inst] = a.number();
    if (now["2.1.1.1.1"] - was["2.1.1.1.1"] >= 4 && now["2.3.1.2.1"] - was["2.3.1.2.1"] >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(after.size(), 48u);
  auto delta = [&](const std::string& i) { return now[i] - was[i]; };
  // The GET answered 404 is missing from this count, though it appears in the 4xx, 404 and GET
  // counters below.
  EXPECT_EQ(delta("2.1.1.1.1"), 4) << "requests processed: three GETs answered 200 and the POST";
  // Bytes received: the POST body, and each connection's request bytes
  // when it closes.
  EXPECT_GE(delta("2.1.1.3.1"), 4 + 5 * 40) << "bytes received";
  EXPECT_EQ(delta("2.1.1.4.1"), written) << "bytes sent";
  // Each hit adds its size in kilobytes with one added after integer division: 2500 / 1000 + 1 =
  // 3, so two hits give 6. The miss adds nothing.
  EXPECT_EQ(delta("2.3.1.1.1"), 2 * (2500 / 1000 + 1)) << "cache kilobytes";
  EXPECT_EQ(delta("2.3.1.2.1"), 2) << "cache hits";
  EXPECT_EQ(delta("2.2.1.2.1.1"), 3) << "2xx responses";
  EXPECT_EQ(delta("2.2.1.2.1.3"), 2) << "4xx responses";
  EXPECT_EQ(delta("2.8.1.2.1.200"), 3);
  EXPECT_EQ(delta("2.8.1.2.1.404"), 2);
  EXPECT_EQ(delta("2.7.1.2.1.1"), 4) << "GET requests";
  EXPECT_EQ(delta("2.7.1.2.1.3"), 1) << "POST requests";
  // Together with the next counter this makes up the 4 requests processed: three GETs without a
  // body and one POST with one. The POST was answered 404, so it also counts as an error below.
  EXPECT_EQ(delta("3.1.1.8.1"), 3) << "requests without received bytes";
  EXPECT_EQ(delta("3.1.1.9.1"), 1) << "requests with received bytes";
  EXPECT_EQ(delta("3.1.1.10.1"), 1) << "error responses with received bytes";
  EXPECT_EQ(now["3.1.1.4.1"] % 100, 0);
  EXPECT_GE(now["3.1.1.4.1"], was["3.1.1.4.1"]);

  // The Usage page shows the same request count (its own request is
  // counted after the page is made).
  RawClient c(proxy->port());
  c.send("GET /Usage/Detail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpResponse page = parseResponse(c.readResponse(8000));
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("<td>Requests processed:</td><td>([0-9]+)</td>")));
  const long shown = std::stol(m[1]);
  const long counted = get({"2.1.1.1.1"})["2.1.1.1.1"].number();
  // The page may or may not have been counted itself by the time of the GET, so both the shown
  // number and one more are right.
  EXPECT_GE(counted, shown);
  EXPECT_LE(counted, shown + 1);
}

TEST_F(SnmpThroughDpiagent, SetsAreRefusedAndOtherCommunitiesGetNoAnswer) {
  const std::string set = tool("snmpset", "-v2c", kRoot + ".1.1.1.3.1 s other@example.org");
  // The community is the right one here, so the refusal is about writing. The GET that follows
  // confirms that the value did not change.
  EXPECT_NE(set.find("notWritable"), std::string::npos) << set;
  EXPECT_EQ(get({"1.1.1.3.1"})["1.1.1.3.1"].value, "\"webmaster@example.org\"");
  // tool() places these options behind its own -t 5 -r 1, and the later ones win, so the expected
  // silence costs about two seconds instead of ten.
  const std::string wrong = tool("snmpget", "-v2c -t 1 -r 1", kRoot + ".1.1.1.3.1", "public");
  EXPECT_NE(wrong.find("Timeout"), std::string::npos) << wrong;
  // GETBULK reaches the subtree through net-snmp.
  const auto bulk = parse(tool("snmpbulkget", "-v2c -Cn0 -Cr5", kRoot + ".3.1.1"));
  // No non-repeaters and five repetitions give the five instances after 3.1.1. The first is
  // 3.1.1.2.1, although 3.1.1.1.1 answers a direct GET: that column is left out when moving
  // forward.
  ASSERT_EQ(bulk.size(), 5u);
  EXPECT_EQ(bulk[0].first, kRoot + ".3.1.1.2.1");
  EXPECT_EQ(bulk[4].first, kRoot + ".3.1.1.6.1");
}

TEST_F(SnmpThroughDpiagent, TheSubagentRegistersAgainAfterTheAgentRestarts) {
  ASSERT_EQ(agent->stop(), 0);
  // The subagent notices at once and waits 5 seconds before it asks again.
  ASSERT_TRUE(agent->start(address, udpPort, kCommunity)) << agent->log();
  // The limit is longer than in SetUp because the subagent's waiting time between attempts comes
  // on top. Address, port and community are unchanged, so it can find the new agent by itself.
  ASSERT_TRUE(registered(30)) << agent->log() << errorLog();
  EXPECT_EQ(get({"1.1.1.3.1"})["1.1.1.3.1"].value, "\"webmaster@example.org\"");
  const std::string log = errorLog();
  EXPECT_NE(log.find("Problem getting a new DPI packet! rc=-5 len=0"), std::string::npos) << log;
  EXPECT_NE(log.find("SNMP open/registration failed, going into retries"), std::string::npos) << log;
}

// Without a community, or with -nosnmp, no subagent asks for the agent.
TEST(SnmpOff, NoPortQueryWithoutACommunityOrWithNosnmp) {
  // Takes the agent's place on the UDP port and counts what arrives. The empty reply is enough,
  // since the test looks at the queries and never needs a registration.
  PortResponder responder([](const Bytes&) { return Bytes(); });
  const std::string base = BaseConfig().maxActiveThreads(10).text() + "SNMP on\n";
  {
    ServerOptions o(base);
    o.env = {"SNMP_PORT=" + std::to_string(responder.port())};
    QelServer s(o);
    ASSERT_TRUE(s.ready()) << s.stderrText();
    // The absence of a query can only be shown by giving the subagent time to send one. The count
    // is checked after both servers have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(s.stop(), 0);
  }
  {
    ServerOptions o(base + "SNMPCommunity " + kCommunity + "\n");
    o.env = {"SNMP_PORT=" + std::to_string(responder.port())};
    o.extraArgs = {"-nosnmp"};
    QelServer s(o);
    ASSERT_TRUE(s.ready()) << s.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(s.stop(), 0);
  }
  EXPECT_EQ(responder.queries(), 0);
  // With both, the query goes out.
  ServerOptions o(base + "SNMPCommunity " + kCommunity + "\n");
  o.env = {"SNMP_PORT=" + std::to_string(responder.port())};
  // The control case: it shows that the responder does see a query when one is sent, without which
  // the zero above would prove nothing.
  QelServer s(o);
  ASSERT_TRUE(s.ready()) << s.stderrText();
  for (int i = 0; i < 40 && responder.queries() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(responder.queries(), 1);
  const Bytes request = responder.lastRequest();
  // SNMP versions 1 and 2c carry the community as plain bytes in the message, so it can be found
  // by a text search.
  EXPECT_NE(std::string(request.begin(), request.end()).find(kCommunity), std::string::npos);
}

}  // namespace
}  // namespace qeltest
