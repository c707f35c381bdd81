// The cache array's configuration through the real configuration reader:
// the RCA paragraph, its Member and Supervisor blocks, the checks after the
// first load, and what a later load leaves alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/socket.h"
#include "server/config/static_config.h"
#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "tests/unit/rca/rca_fixture.h"

namespace {

using qeltest::occurrences;

// A member block on a loopback address (always this host's).
std::string member(const std::string& name, const std::string& address, const std::string& port,
                   const std::string& more = "") {
  // The extra text goes in before the closing brace, so it must consist of whole lines, each with
  // its newline. An empty port leaves the RCAPort line out, which is how a case gets a member
  // without a port.
  std::string text = "Member " + name + " {\n  RCAAddr " + address + "\n";
  if (!port.empty()) text += "  RCAPort " + port + "\n";
  return text + more + "}\n";
}

// Two valid members, the first this host.
std::string twoMembers() {
  return "ArrayName A\n" + member("one.example", "127.0.0.1", "2001") + member("two.example", "127.0.0.2", "2002");
}

// The messages may appear in any order. In the table of valid groups an empty list is a check of
// its own: no line with "RCA: " may be logged. The check function is null in the table of
// discarded groups, where there is no group to pass to it.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> messages;  // each must appear in the error lines
  std::function<void(const HTRCAGroup*)> check;
};

// Member blocks count only in the first load of a group. loadFirst uses the group that SetUp made
// and so fits one call per test; runCase goes through loadFresh, which makes a new group, so that
// the cases of a table don't see each other's settings.
class RcaConfig : public qeltest::RcaTest {
 protected:
  // A first load of the text; the error lines.
  std::string loadFirst(const std::string& text) {
    std::string errors;
    loadText(text, &errors);
    return errors;
  }
  // A fresh first load of each case's text, the case's messages looked for
  // in its error lines; the error lines.
  std::string runCase(const Case& c);
};

std::string RcaConfig::runCase(const Case& c) {
  std::string errors = loadFresh(c.text);
  // A missing message doesn't stop the loop, so one run reports all that are missing, each with
  // the full error text.
  for (const std::string& m : c.messages) EXPECT_NE(errors.find(m), std::string::npos) << m << "\n" << errors;
  return errors;
}

TEST_F(RcaConfig, DirectivesMembersAndChecks) {
  const Case cases[] = {
      {"a member without a name adds none; its lines reach the other parsers",
       twoMembers() + "Member {\n  RCAPort 2003\n}\n",
       {"RCA: Cannot add a member without a name", "Bad configuration directive: \"rcaport\""},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->memberCount, 2u); }},
      {"a member without a port is dropped with 993 and 1005",
       twoMembers() + member("three.example", "127.0.0.3", ""),
       {"Cannot add member three.example without a RCA-Port",
        "HTTP and RCA ports are the same for member three.example"},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->memberCount, 2u); }},
      {"ports 1024 and 65535 are out of range",
       twoMembers() + member("low.example", "127.0.0.3", "1024") + member("high.example", "127.0.0.4", "65535"),
       {"RCA-Port for member low.example must be greater than 1024", "RCA-Port for member high.example must be"},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->memberCount, 2u); }},
      {"ports 1025 and 65534 are taken",
       twoMembers() + member("low.example", "127.0.0.3", "1025") + member("high.example", "127.0.0.4", "65534"),
       {},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->memberCount, 4u); }},
      {"a member without an address, with a negative capacity, a zero time-out, a bad sub-directive",
       twoMembers() + "Member bad.example {\n  RCAPort 2009\n  Capacity -1\n  Timeout 0\n  Colour blue\n}\n" +
           member("cap.example", "127.0.0.5", "2010", "  Capacity lots\n  Timeout soon\n"),
       {"Cannot add member bad.example without a RCA-Addr", "Cannot add member bad.example with a negative Capacity",
        "Cannot add member bad.example without a Time-Out", "Invalid subdirective colour for member bad.example",
        "Invalid Capacity value lots for member cap.example",
        "Invalid timeout value soon for member cap.example"},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->memberCount, 3u); }},
      {"a mark ratio below 1 gives 1.6; backup without a name leaves the mode",
       twoMembers() + "RCAMarkRatio 0.5 backup\n",
       {},
       [](const HTRCAGroup* g) {
         // 0.5 is replaced by the default rather than raised to 1, and the word backup alone
         // neither sets a name nor changes the mode.
         EXPECT_FLOAT_EQ(g->markRatio, 1.6f);
         EXPECT_EQ(g->overloadMode, HT_RCA_OVERLOAD_NONE);
         EXPECT_EQ(g->backupName, nullptr);
       }},
      {"a mark ratio with a backup name",
       twoMembers() + "RCAMarkRatio 2.5 backup spare.example\n",
       {},
       [](const HTRCAGroup* g) {
         EXPECT_FLOAT_EQ(g->markRatio, 2.5f);
         EXPECT_EQ(g->overloadMode, HT_RCA_OVERLOAD_BACKUP);
         EXPECT_STREQ(g->backupName, "spare.example");
       }},
      {"a negative contact time-out gives 60000; milliseconds are read",
       twoMembers() + "RCAContactTimeout -5\n",
       {},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->contactTimeout, 60000u); }},
      {"a contact time-out in milliseconds",
       twoMembers() + "RCAContactTimeout 250 milliseconds\n",
       {},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->contactTimeout, 250u); }},
      {"yes is not on",
       twoMembers() + "RCAHashUrlOnly yes\n",
       {},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->reducedCarp, 0); }},
      {"ON in capitals is not on",
       twoMembers() + "RCAHashUrlOnly ON\n",
       {},
       [](const HTRCAGroup* g) { EXPECT_EQ(g->reducedCarp, 0); }},
      {"on is on; paths, contact and version",
       twoMembers() + "RCAHashUrlOnly on\nRCAPathConfig forward\nRCAContact always\nVersion RCA/1.2\n",
       {},
       [](const HTRCAGroup* g) {
         EXPECT_EQ(g->reducedCarp, 1);
         EXPECT_EQ(g->pathMode, HT_RCA_PATH_FORWARD);
         EXPECT_EQ(g->contactAlways, 1);
         EXPECT_EQ(g->versionMajor, 1u);
         EXPECT_EQ(g->versionMinor, 2u);
       }},
      {"member settings are read; the default domain is kept off dotted names",
       "ArrayName A\n" +
           member("one.example", "127.0.0.1", "2001",
                  "  Timeout 1500 milliseconds\n  BindSpecific off\n  ReuseAddr on\n  CacheSize 2 G\n") +
           member("two.example", "127.0.0.2", "2002", "  CacheSize none\n"),
       {},
       [](const HTRCAGroup* g) {
         // This ends only the lambda, but before the members are indexed.
         ASSERT_EQ(g->memberCount, 2u);
         // Looked up by name, so that the case doesn't depend on the order in which the group
         // holds its members.
         const HTRCAMember* one = strcmp(g->members[0]->name, "one.example") == 0 ? g->members[0] : g->members[1];
         EXPECT_EQ(one->timeout, 1500u);
         EXPECT_EQ(one->bindSpecific, 0);
         EXPECT_EQ(one->reuseAddress, 1);
         // The configured size is kept here in kilobytes, 2 x 1024 x 1024 = 2097152, apart from
         // cacheSize, which is set to 1 as soon as one member has no limit.
         EXPECT_EQ(one->shownCacheSize, 2u * 1024 * 1024);
         EXPECT_EQ(one->cacheSize, 1u);  // the other is unlimited
         EXPECT_EQ(ntohs(one->rcaAddress.sin_port), 2001);
         // The id is the hash of name and port joined by a colon, kept in network byte order; the
         // port is therefore part of a member's identity.
         EXPECT_EQ(one->memberId, htonl(HTStr_hash("one.example:2001", 0)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors = runCase(c);
    // Catches a member or directive that is refused with a message although the case expects it to
    // be taken.
    if (c.messages.empty()) {
      EXPECT_EQ(errors.find("RCA: "), std::string::npos) << errors;
    }
    const HTRCAGroup* g = HTRCA_group();
    // The check functions read through the group pointer without testing it, so the test has to
    // stop here if the group was discarded.
    ASSERT_NE(g, nullptr) << errors;
    c.check(g);
  }
}

// A discarded group must look like no array at all: the group pointer is null and the accessors
// answer 0. The message for an unidentified host is looked for in two halves, because the text
// between the parentheses depends on the machine.
TEST_F(RcaConfig, InvalidGroupsAreDiscarded) {
  const Case cases[] = {
      {"no array name",
       member("one.example", "127.0.0.1", "2001") + member("two.example", "127.0.0.2", "2002"),
       {"RCA: No array name specified for cache group"},
       nullptr},
      {"a duplicate name, logged for both of the pair",
       twoMembers() + member("one.example", "127.0.0.3", "2003"),
       {"RCA: Duplicate member name one.example detected"},
       nullptr},
      {"no member is this host",
       "ArrayName far\n" + member("far1.example", "198.51.100.1", "2001") +
           member("far2.example", "198.51.100.2", "2002"),
       {"RCA: Could not identify myself (", ") as a member of the cache group far"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
    EXPECT_EQ(HTRCA_group(), nullptr);
    EXPECT_EQ(HTRCA_memberCount(), 0);
    EXPECT_EQ(HTRCA_myPort(), 0);
    EXPECT_EQ(HTRCA_defaultPeerThreads(100), 0);
  }
  // runCase is content with one occurrence, so the two lines, one for each member of the pair, are
  // counted here.
  std::string errors = loadFresh("ArrayName A\n" + member("one.example", "127.0.0.1", "2001") +
                                 member("one.example", "127.0.0.2", "2002"));
  EXPECT_EQ(occurrences(errors, "Duplicate member name one.example"), 2) << errors;
}

// All three members have loopback addresses, so an address match alone could not tell them apart;
// HostName picks the second.
TEST_F(RcaConfig, AccessorsAndOwnPlace) {
  std::string errors =
      loadFirst("HostName two.example\n" + twoMembers() + member("three.example", "127.0.0.3", "2003"));
  ASSERT_EQ(HTRCA_memberCount(), 3) << errors;
  // The own place goes by name before address.
  const char* name = nullptr;
  ASSERT_EQ(HTRCA_memberName(HTRCA_myIndex(), &name), 1);
  EXPECT_STREQ(name, "two.example");
  // The own port comes back in host byte order, whereas HTRCA_memberPort fills in network order
  // and needs ntohs below.
  EXPECT_EQ(HTRCA_myPort(), 2002);
  uint16_t port = 0;
  EXPECT_EQ(HTRCA_memberPort(HTRCA_myIndex(), &port), 1);
  EXPECT_EQ(ntohs(port), 2002);
  // Three members make 0 to 2 the valid indexes; one past the end and a negative one are both
  // refused with 0.
  EXPECT_EQ(HTRCA_memberPort(3, &port), 0);
  EXPECT_EQ(HTRCA_memberPort(-1, &port), 0);
  // M x (n - 1) / (2n - 1) for three members.
  EXPECT_EQ(HTRCA_defaultPeerThreads(100), 40);
  // The text sets no contact time-out, path mode or supervisor, so the following lines pin the
  // defaults.
  uint32_t ms = 0;
  EXPECT_EQ(HTRCA_contactTimeout(&ms), 1);
  EXPECT_EQ(ms, 60000u);
  EXPECT_EQ(HTRCA_pathConfig(), HT_RCA_PATH_QUERY);
  EXPECT_EQ(HTRCA_supervisorAddress(nullptr), 0);
}

// The second file differs from the first in array name, contact time-out, member list and
// supervisor, so each value read afterwards shows which of the two loads it came from.
TEST_F(RcaConfig, ALaterLoadSkipsTheBlocksAndKeepsTheGroup) {
  std::string file = twoMembers() + "Supervisor {\n  RCAAddr 127.0.0.9\n  RCAPort 3000\n}\n";
  loadFirst(file);
  ASSERT_EQ(HTRCA_memberCount(), 2);
  sockaddr_in supervisor{};
  ASSERT_EQ(HTRCA_supervisorAddress(&supervisor), 1);
  EXPECT_EQ(ntohs(supervisor.sin_port), 3000);
  // The second load: a member block with sub-directives the other parsers
  // do not know, another array name, another supervisor.
  dir.write("qelproxy.conf", "ArrayName B\nRCAContactTimeout 5\n" + twoMembers() +
                                 member("three.example", "127.0.0.3", "2003", "  Capacity 9\n") +
                                 "Supervisor {\n  RCAAddr 127.0.0.8\n  RCAPort 3001\n}\n");
  // load() reads the rewritten file without the reset() and HTRCA_init that loadFresh would run
  // first; with those it would count as a first load again.
  std::string errors;
  load(&errors);
  // A skipped block has to be consumed up to its closing brace. Otherwise lines such as "Capacity
  // 9" would reach the other parsers and be logged as bad directives, as happens to the lines of a
  // member without a name.
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("RCA: "), std::string::npos) << errors;
  EXPECT_EQ(HTRCA_memberCount(), 2);
  EXPECT_STREQ(HTRCA_arrayName(), "A");
  // The 5 from the second file must not show: the value is still the default that the first load
  // left.
  uint32_t ms = 0;
  HTRCA_contactTimeout(&ms);
  EXPECT_EQ(ms, 60000u);
  // Only the supervisor is replaced by a later load.
  ASSERT_EQ(HTRCA_supervisorAddress(&supervisor), 1);
  EXPECT_EQ(ntohs(supervisor.sin_port), 3001);
}

TEST_F(RcaConfig, OneMemberIsValidWithoutMultipliers) {
  std::string errors = loadFirst("ArrayName solo\n" + member("one.example", "127.0.0.1", "2001"));
  EXPECT_EQ(errors.find("RCA: "), std::string::npos) << errors;
  ASSERT_EQ(HTRCA_memberCount(), 1);
  // With nobody to share the load with, no multiplier is computed and the field stays 0, unlike
  // the 1.0 of several equal members.
  EXPECT_EQ(HTRCA_group()->members[0]->multiplier, 0.0);
  // The formula for the peer threads gives 100 x 0 / 1 = 0 for one member.
  EXPECT_EQ(HTRCA_defaultPeerThreads(100), 0);
  // Sharing does not start with one member.
  HTRCA_startSharing(lthd);
  EXPECT_EQ(HTRCA_isActive(), 0);
}

// Without sharing this member owns everything; admission by thread marks
// counts per member with its hysteresis, whatever the order of the calls.
TEST_F(RcaConfig, OwnersWithoutSharingAndAdmissionByThreadMarks) {
  loadFirst("HostName two.example\nRCAMarkRatio 1.5 backup spare.example:80\n" + twoMembers());
  ASSERT_EQ(HTRCA_memberCount(), 2);
  // Starts as a non-null value that is never dereferenced, so that the null found below proves the
  // call wrote to it.
  char* owner = reinterpret_cast<char*>(1);
  EXPECT_EQ(HTRCA_isOwner("http://a/", lthd), 1);
  EXPECT_EQ(HTRCA_getOwnerAddress("http://a/", &owner, lthd), 0);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(HTRCA_lookupOwnerAddress("http://a/", &owner, lthd), 0);
  EXPECT_EQ(HTRCA_peerLookup("http://a/", &owner, lthd), 0);
  EXPECT_EQ(HTRCA_totalTimeouts(), 0);

  // Eight workers over two members at ratio 1.5: marks [4 - 6].
  const int saved = HTMyStaticConfig.maxActiveThreads;
  HTMyStaticConfig.maxActiveThreads = 8;
  char* backup = nullptr;
  // The low mark is 8 / 2 = 4 and the high mark 4 x 1.5 = 6. Entry is refused only once the count
  // is above the high mark, so the seventh call, which finds 6, still gets in and the eighth,
  // which finds 7, does not.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(HTRCA_enterMember(0, &backup), 1) << i;
  EXPECT_EQ(HTRCA_enterMember(0, &backup), 0);
  EXPECT_STREQ(backup, "spare.example:80");
  EXPECT_EQ(HTRCA_enterMember(1, &backup), 1);  // the other member counts apart
  // Refused until the count is back at the low mark.
  HTRCA_leaveMember(0);
  HTRCA_leaveMember(0);
  // Two leaves bring the count from 7 to 5. That is under the high mark but still above the low
  // one, so the member stays closed; the next leave reaches 4 and opens it.
  EXPECT_EQ(HTRCA_enterMember(0, &backup), 0);
  HTRCA_leaveMember(0);
  EXPECT_EQ(HTRCA_enterMember(0, &backup), 1);
  // An admitted call clears the backup name that the refused calls had set, so a caller can't take
  // up an old one.
  EXPECT_EQ(backup, nullptr);
  // An index that is no member is refused and left alone; leaving more
  // often than entering stops at 0.
  EXPECT_EQ(HTRCA_enterMember(2, &backup), 0);
  EXPECT_EQ(HTRCA_leaveMember(2), 1);
  // The count is 5 at this point, 4 plus the last admitted entry, so ten leaves go well past 0.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(HTRCA_leaveMember(0), 1);
  EXPECT_EQ(HTRCA_group()->members[0]->threadCount, 0);
  HTMyStaticConfig.maxActiveThreads = saved;

  // Without an overload mode nothing is counted.
  loadFresh("HostName two.example\n" + twoMembers());
  // Twenty entries would be far beyond the high mark used above; without a RCAMarkRatio line all
  // are admitted, and the count stays 0, so no matching leave is needed.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(HTRCA_enterMember(0, &backup), 1);
  EXPECT_EQ(HTRCA_group()->members[0]->threadCount, 0);
}

}  // namespace
