// The proxy-chaining block: domain lists, filling the block and choosing
// the upstream proxy.
#include "server/utils/proxy_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "trace_capture.h"

namespace {

// Turns the list into name and port pairs in list order, so that a test can compare it with one
// EXPECT_EQ and gtest can print it when it differs.
std::vector<std::pair<std::string, int>> domains(const HTList* list) {
  std::vector<std::pair<std::string, int>> out;
  // HTList_nextObject moves the cursor through its address, so the walk uses a local pointer and
  // the caller's list pointer stays at the head. The cast is there because the cursor type is not
  // const; nothing here writes to the list.
  HTList* cur = const_cast<HTList*>(list);
  while (auto* d = static_cast<HTProxyDomain*>(HTList_nextObject(&cur))) out.emplace_back(d->name, d->port);
  return out;
}

using Domains = std::vector<std::pair<std::string, int>>;

// Commas and white space separate entries in any mix. The port is what follows the last colon
// outside brackets: "w:1:2" is name "w:1" with port 2, while the colons of "[::1]" stay in the
// name. Port 0 stands for "no port given" and is also what "host:0" yields. 65535 is accepted and
// 70000 drops its entry, but the good entries around a bad one are kept.
TEST(ProxyChainDomain, ListSyntax) {
  struct Case {
    const char* text;
    Domains expected;
  };
  const Case cases[] = {
      {"example.com, intra.net:8080", {{"example.com", 0}, {"intra.net", 8080}}},
      {" ,\t a ,, b\r\n", {{"a", 0}, {"b", 0}}},
      {"host:0,other:65535", {{"host", 0}, {"other", 65535}}},
      {"[::1] [::1]:8080", {{"[::1]", 0}, {"[::1]", 8080}}},
      // Entries without a name or with a port that is not a port are left out.
      {"host: ok x:abc y:70000 :80 z:-1 w:1:2", {{"ok", 0}, {"w:1", 2}}},
  };
  for (const Case& c : cases) {
    HTList* list = ProxyChainDomain(nullptr, c.text);
    EXPECT_EQ(domains(list), c.expected) << c.text;
    ProxyChainDomain_free(list);
  }
  // A text that yields no entry gives a null list, not an empty one, so "no list" has a single
  // form that callers can test for.
  for (const char* none : {"", " , \t,\n", "host:"}) EXPECT_EQ(ProxyChainDomain(nullptr, none), nullptr) << none;
  EXPECT_EQ(ProxyChainDomain(nullptr, nullptr), nullptr);
}

// Each test gets a newly filled block and may change it freely, as TearDown releases whatever the
// block holds by then.
class ProxySelect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two lists overlap on purpose. example.com is here and in the p1 entry, which shows that
    // no-proxy is looked at first.
    ProxyChainNoProxy_set(nullptr, &block, "example.com, 10.1.2.3 local.test:8080 .dot.test");
    ProxyChainEntry(nullptr, &block, HT_PROXY_HTTP, "http://p1:3128/", "corp.example.org, 192.168.1.1, example.com");
    // The order of the two HTTP entries matters: a.corp.example.org at port 81 fits both
    // "corp.example.org" of p1 and "org:81" of p2, and the entry added first must win.
    ProxyChainEntry(nullptr, &block, HT_PROXY_HTTP, "http://p2/", "org:81 10.1");
    ProxyChainDefault_set(nullptr, &block, HT_PROXY_HTTP, "http://def/");
    ProxyChainDefault_set(nullptr, &block, HT_PROXY_FTP, "http://ftpproxy/");
    ProxyChainEntry(nullptr, &block, HT_PROXY_GOPHER, "http://gp/", "gopher.site");
  }
  void TearDown() override { ProxyChain_free(&block); }
  HTProxyChain block{};
};

// A domain fits a host that equals it or ends in it after a dot, without regard to case, a
// trailing dot on the host or a leading dot in the list. Addresses must be equal as a whole. An
// entry with a port fits that port alone: local.test:8080 sends port 80 to the default. Chains and
// defaults belong to one protocol, so the FTP request for a.corp.example.org skips p1, and a
// gopher host outside the chain goes direct because no gopher default is set.
TEST_F(ProxySelect, NoProxyThenChainThenDefault) {
  struct Case {
    int protocol;
    const char* host;
    int port;
    const char* proxy;  // null: direct
  };
  const char* def = "http://def/";
  const Case cases[] = {
      // No-proxy entries win over chain entries and the default.
      {0, "example.com", 80, nullptr},
      {0, "www.EXAMPLE.com", 80, nullptr},
      {0, "www.example.com.", 80, nullptr},
      {0, "1abc.example.com", 80, nullptr},  // a name that starts with a digit
      {0, "badexample.com", 80, def},        // not on a label boundary
      {0, "example.com.evil", 80, def},
      {0, "10.1.2.3", 80, nullptr},
      {0, "10.1.2.30", 80, def},
      {0, "local.test", 8080, nullptr},
      {0, "local.test", 80, def},
      {0, "dot.test", 80, nullptr},
      {0, "a.dot.test", 80, nullptr},
      // Chain entries in order, domains in order, ports where given.
      {0, "a.corp.example.org", 80, "http://p1:3128/"},
      {0, "CORP.example.org", 80, "http://p1:3128/"},
      {0, "xcorp.example.org", 80, def},
      {0, "xcorp.example.org", 81, "http://p2/"},
      {0, "a.corp.example.org", 81, "http://p1:3128/"},
      {0, "192.168.1.1", 80, "http://p1:3128/"},
      {0, "192.168.1", 80, def},
      {0, "10.1.2.4", 80, def},  // "10.1" is not a prefix rule for addresses
      {0, "10.1", 80, "http://p2/"},
      {0, "", 80, def},
      {0, nullptr, 80, def},
      // The other protocols.
      {1, "ftp.site", 21, "http://ftpproxy/"},
      {1, "a.corp.example.org", 21, "http://ftpproxy/"},
      {2, "gopher.site", 70, "http://gp/"},
      {2, "other.site", 70, nullptr},
      {2, "a.gopher.site", 70, "http://gp/"},
      {5, "ftp.site", 21, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = ProxyChain_select(&block, nullptr, c.protocol, c.host, c.port);
    // EXPECT_STREQ takes two null pointers as equal and null against a text as different, so the
    // direct cases need no branch of their own.
    EXPECT_STREQ(got, c.proxy) << c.protocol << " " << (c.host ? c.host : "(null)") << ":" << c.port;
  }
}

// The host name "noncacheable" goes direct when the flag is given and is zero; a flag of one or a
// null flag pointer leaves it to the usual choice.
TEST_F(ProxySelect, NoncacheableHostFollowsTheRequestFlag) {
  int zero = 0, one = 1;
  EXPECT_EQ(ProxyChain_select(&block, &zero, 0, "noncacheable", 80), nullptr);
  EXPECT_STREQ(ProxyChain_select(&block, &one, 0, "noncacheable", 80), "http://def/");
  EXPECT_STREQ(ProxyChain_select(&block, nullptr, 0, "noncacheable", 80), "http://def/");
  // The no-proxy list has a say as well. When its sole entry is bound to port 8080, the same
  // request on port 80 gets the default proxy although the flag is still zero.
  ProxyChainNoProxy_set(nullptr, &block, "only.test:8080");
  EXPECT_STREQ(ProxyChain_select(&block, &zero, 0, "noncacheable", 80), "http://def/");
}

TEST_F(ProxySelect, FillingReplacesAndIgnores) {
  ProxyChainDefault_set(nullptr, &block, HT_PROXY_HTTP, "http://def2/");
  EXPECT_STREQ(ProxyChain_select(&block, nullptr, 0, "far.away", 80), "http://def2/");
  // A null proxy takes the default away, and a host that fits no chain entry then goes direct.
  ProxyChainDefault_set(nullptr, &block, HT_PROXY_HTTP, nullptr);
  EXPECT_EQ(ProxyChain_select(&block, nullptr, 0, "far.away", 80), nullptr);
  ProxyChainDefault_set(nullptr, &block, 7, "http://nowhere/");  // not a protocol

  // Empty texts add nothing; a later no-proxy list replaces the earlier one.
  ProxyChainEntry(nullptr, &block, HT_PROXY_HTTP, "", "far.away");
  ProxyChainEntry(nullptr, &block, HT_PROXY_HTTP, "http://p3/", "");
  ProxyChainEntry(nullptr, &block, HT_PROXY_HTTP, "http://p3/", " , ");
  ProxyChainEntry(nullptr, &block, 9, "http://p3/", "far.away");
  // These are still the two entries from SetUp: an empty proxy, an empty domain text and a text of
  // separators each left the chain as it was.
  EXPECT_EQ(HTList_length(block.httpChain), 2);
  ProxyChainNoProxy_set(nullptr, &block, "far.away");
  EXPECT_EQ(domains(block.noProxy), (Domains{{"far.away", 0}}));
  // example.com went direct under the first no-proxy list. With that list replaced, the p1 chain
  // entry that also names it comes into effect.
  EXPECT_STREQ(ProxyChain_select(&block, nullptr, 0, "example.com", 80), "http://p1:3128/");
  ProxyChainNoProxy_set(nullptr, &block, nullptr);
  EXPECT_EQ(block.noProxy, nullptr);
}

// The capture starts after SetUp has run, and the calls work on a block of their own, so the
// expected text holds just the lines of this test. The four selections cover a name and an
// address, first in the no-proxy list and then in the chain.
TEST_F(ProxySelect, Traces) {
  TraceCapture trace({HT_TRACE_CHAIN});
  HTProxyChain b{};
  ProxyChainDefault_set(nullptr, &b, HT_PROXY_FTP, "http://f/");
  ProxyChainDefault_set(nullptr, &b, HT_PROXY_GOPHER, "http://g/");
  ProxyChainEntry(nullptr, &b, HT_PROXY_HTTP, "http://p/", "a.test 10.0.0.1");
  ProxyChainNoProxy_set(nullptr, &b, "b.test 10.0.0.2");
  ProxyChain_select(&b, nullptr, 0, "x.b.test", 80);
  ProxyChain_select(&b, nullptr, 0, "10.0.0.2", 80);
  ProxyChain_select(&b, nullptr, 0, "x.a.test", 80);
  ProxyChain_select(&b, nullptr, 0, "10.0.0.1", 80);
  // The comparison below is with the whole text, so freeing the block must not add a trace line.
  ProxyChain_free(&b);
  EXPECT_EQ(trace.text(),
            "Set default FTP proxy chain: http://f/.\n"
            "Set default GOPHER proxy chain: http://g/.\n"
            "Setting proxy chain for proxy: http://p/.\n"
            "Setting no_proxy list to... b.test 10.0.0.2\n"
            "override.... proxy - hit on hostname.\n"
            "override.... proxy - hit on IP address.\n"
            "Proxy http://p/ - hit on hostname.\n"
            "Proxy http://p/ - hit on IP address.\n");
}

}  // namespace
