// The Squid import: Squid directives translated into engine settings, the
// refused ones reported, and what the post-load step adds for the load that
// had Squid directives (and only for that one).
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/template.h"
#include "server/auth/protection.h"
#include "server/config/rule_db.h"
#include "server/config/squid.h"
#include "server/utils/proxy_chain.h"
#include "vocab_fixture.h"

namespace {

using qeltest::Case;
using qeltest::occurrences;
using qeltest::R;

// These tests load configurations written with Squid directives and check both the translated
// settings and the steps that follow the load. Single directives are checked case by case through
// runAll, while the later tests call loadText, rewrite qelproxy.conf and call load again to see
// what a reload keeps or drops. Startup values such as port, user and group are read from a global
// through S, the rest from the loaded configuration. The helpers turn lists and rule chains into
// strings, so content and order are compared together.
class SquidImport : public qeltest::VocabTest {};

// The startup values live in one global and not in the configuration a load returns. That is why
// checks on them ignore their argument, and why their state outlasts a reload.
HTStaticConfig& S() { return HTMyStaticConfig; }

// The enabled methods form a bit mask indexed by method number, so the test shifts a one to the
// place of CONNECT.
bool connectEnabled(const HTConfigData* c) { return (c->enabledMethods & (1u << HT_METHOD_CONNECT)) != 0; }

// Copies a list of C strings in stored order. A slot must not be null, since std::string is built
// from it directly.
std::vector<std::string> texts(HTList* list) {
  std::vector<std::string> out;
  for (int i = 0; i < HTList_length(list); ++i) out.push_back(static_cast<const char*>(HTList_slot(list, i)));
  return out;
}

// The rules of a configuration as "op template [replacement]".
std::vector<std::string> rules(const HTConfigData* c) {
  std::vector<std::string> out;
  for (const HTRuleEntry* r = c->rules; r; r = r->next) {
    std::string rule = std::to_string(r->op) + " " + r->templateText;
    if (r->replacement) rule += std::string(" ") + HTTemplate_pattern(r->replacement);
    out.push_back(rule);
  }
  return out;
}

using Strings = std::vector<std::string>;

// The fixed tail of the message about access control. One test puts the place of the line in front
// of it and expects it once, another expects it not at all.
const char* kNotTranslated = "cannot be translated; the forward-proxy rules \"http:*\" and \"ftp:*\" are not added";

// Each case resets first, so the global startup values of one case cannot leak into the next.
// Messages name the engine's directive when its parser does the refusing: http_port 0 is reported
// as an invalid Port.
TEST_F(SquidImport, DirectivesBecomeEngineSettings) {
  runAll({
      {"http_port 8181\ncache_effective_group proxygrp\ncache_mgr ops@example.org\npid_filename /run/qel.pid\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().port, 8181);
         EXPECT_STREQ(S().groupId, "proxygrp");
         // Setting only the group leaves the user at nobody.
         EXPECT_STREQ(S().userId, "nobody");
         EXPECT_STREQ(S().webMasterEMail, "ops@example.org");
         EXPECT_STREQ(S().pidFile, "/run/qel.pid");
       }},
      {"cache_effective_user squid squidgrp\n",
       [](HTConfigData*) {
         EXPECT_STREQ(S().userId, "squid");
         // The optional second word of cache_effective_user is the group.
         EXPECT_STREQ(S().groupId, "squidgrp");
       }},
      {"http_port 0\n", [](HTConfigData*) { EXPECT_EQ(S().port, 80); }, "Invalid param to Port directive: 0"},
      {"quick_abort 10 90 100\ncache_swap_low 80\nlog_fqdn on\noffline_mode on\nlocal_domain example.org\n",
       [](HTConfigData* c) {
         // Of the three numbers of quick_abort it is the second that is stored as the percentage.
         EXPECT_EQ(R(c).continueCachingPercent, 90);
         // A value above 100 is dropped without a message: the case with 101 below expects 60 and
         // no refusal.
         EXPECT_EQ(c->gcLowWater, 80);
         EXPECT_EQ(c->dnsLookup, 1);
         EXPECT_EQ(c->cacheNoConnect, 1);
         EXPECT_EQ(c->cacheLocalDomain, 0);
       }},
      {"quick_abort_pct 150\n", [](HTConfigData* c) { EXPECT_EQ(R(c).continueCachingPercent, 75); },
       "ContinueCaching invalid value: 150"},
      {"cache_swap_low 101\n", [](HTConfigData* c) { EXPECT_EQ(c->gcLowWater, 60); }},
      // read_timeout is the engine's own ReadTimeout (seconds), which the
      // main parser takes first.
      {"client_lifetime 3\nrequest_timeout 30\npconn_timeout 15\nread_timeout 20\nreference_age 2 weeks\n",
       [](HTConfigData* c) {
         // A bare number has a different unit for each directive: client_lifetime counts minutes,
         // 3 * 60 = 180, while request_timeout and pconn_timeout count seconds. The
         // connect_timeout cases below write to this same field.
         EXPECT_EQ(c->outputTimeout, 180);
         EXPECT_EQ(c->inputTimeout, 30);
         EXPECT_EQ(c->persistTimeout, 15);
         EXPECT_EQ(c->readTimeout, 20);
         EXPECT_EQ(c->cacheClean, 14 * 86400);
       }},
      {"connect_timeout 2 minutes\n", [](HTConfigData* c) { EXPECT_EQ(c->outputTimeout, 120); }},
      {"connect_timeout later\n", [](HTConfigData* c) { EXPECT_EQ(c->outputTimeout, 43200); },
       "Invalid timeout specifier: later"},
      {"maximum_object_size 8192 KB\ninside_firewall intranet.example\nftp_list_width 10\n",
       [](HTConfigData* c) {
         // The field counts kilobytes, so 8192 KB is stored as 8192 and not multiplied out.
         EXPECT_EQ(R(c).cacheFileSizeLimit, 8192);
         EXPECT_STREQ(R(c).directAccessDomain, "intranet.example");
         // ftp_list_width goes by the rules of DirShowMaxLength: a width of 10 pulls the minimum
         // down with it, and a width of 2 is refused under that directive's name.
         EXPECT_EQ(R(c).dirShowMaxLength, 10);
         EXPECT_EQ(R(c).dirShowMinLength, 10);
       }},
      {"ftp_list_width 2\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirShowMaxLength, 25); },
       "Invalid DirShowMaxLength parameter: 2"},
      {"ssl_proxy up.example:3128\n",
       [](HTConfigData* c) { EXPECT_STREQ(R(c).proxyChain->httpDefault, "http://up.example:3128/"); }},
      {"passthrough_proxy ftp://up.example/\n",
       [](HTConfigData* c) { EXPECT_EQ(R(c).proxyChain->httpDefault, nullptr); }, "Protocol must be http://"},
      {"fake_user_agent Mozilla/5.0 (X11; Linux)\nforwarded_for on\nhttp_anonymizer standard\n"
       "anonymize_headers deny Cookie X-Forwarded-For\ncache_stoplist cgi-bin ?\n",
       [](HTConfigData* c) {
         // The whole rest of the line is the value, with its blanks and parentheses, and not just
         // the first word.
         EXPECT_STREQ(c->proxyUserAgent.text, "Mozilla/5.0 (X11; Linux)");
         // The switch is stored as the text of a header, name and colon included, and not as a
         // flag.
         EXPECT_STREQ(c->proxySendClientAddress.text, "Client-IP: ");
         // The standard anonymizer supplies the first six names, and the deny line appends its two
         // behind them instead of replacing the list.
         EXPECT_EQ(texts(c->noProxyHeader),
                   (std::vector<std::string>{"From", "Referer", "Server", "User-Agent", "WWW-Authenticate", "Link",
                                             "Cookie", "X-Forwarded-For"}));
         ASSERT_EQ(HTList_length(c->noCaching), 2);
       }},
      {"http_anonymizer paranoid\n", [](HTConfigData* c) { EXPECT_EQ(c->noProxyHeader, nullptr); },
       "Directive \"httpanonymizer\"... Unsupported parameter \"paranoid\"."},
      {"anonymize_headers allow Cookie\n", [](HTConfigData* c) { EXPECT_EQ(c->noProxyHeader, nullptr); },
       "Unsupported parameter \"allow\""},
      {"httpd_accel backend.example 81\nhttpd_accel other.example 82\n", [](HTConfigData*) {},
       "Ignoring \"httpdaccel\"... \"httpd_accel\" configured already."},
      {"icp_access allow all\n", [](HTConfigData*) {},
       "The directive \"icpaccess\" is not supported in this version of the product."},
  });
}

TEST_F(SquidImport, PostLoadForwardsAndAcceleratesForTheLoadWithSquidDirectives) {
  std::string errors;
  HTConfigData* c = loadText(
      "Port 8080\ncache_peer parent.example parent 3128 3130\nhttpd_accel_host backend.example\n"
      "Fail /private/*\nhttpd_accel_port 81\n",
      &errors);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(connectEnabled(c));
  EXPECT_EQ(c->sslTunneling, 1);
  // The address comes from the peer's host and its first port, 3128. The second number, 3130, does
  // not enter the URL.
  EXPECT_STREQ(R(c).proxyChain->httpDefault, "http://parent.example:3128/");
  EXPECT_EQ(c->proxyRulesPresent, 1);
  EXPECT_EQ(c->hiddenProxyRules, 1);
  EXPECT_EQ(c->squid, nullptr);  // the load's Squid records are gone
  // After the file's own rules: the accelerator, then forward proxying.
  EXPECT_EQ(rules(c), (Strings{"5 /private/*", "12 /* http://backend.example:81/*", "12 http:*", "12 ftp:*"}));
  EXPECT_EQ(occurrences(errors, kNotTranslated), 0) << errors;
  // CONNECT is on, so the tunnelling check is satisfied.
  EXPECT_EQ(occurrences(errors, "the CONNECT method is disabled"), 0) << errors;

  // A reload without Squid directives gets none of it.
  dir.write("qelproxy.conf", "Port 8080\nFail /private/*\n");
  // From here c is the reloaded configuration, and the checks show that the Squid additions belong
  // to one load and are not carried over.
  c = load(&errors);
  EXPECT_EQ(rules(c), (Strings{"5 /private/*"}));
  EXPECT_FALSE(connectEnabled(c));
  EXPECT_EQ(R(c).proxyChain->httpDefault, nullptr);
  EXPECT_EQ(c->proxyRulesPresent, 0);
  EXPECT_EQ(c->hiddenProxyRules, 0);
}

TEST_F(SquidImport, AccessControlThatCannotBeTranslatedAddsNoForwardRules) {
  std::string errors;
  HTConfigData* c = loadText("acl all src 0.0.0.0/0.0.0.0\nhttp_access deny all\nhttp_port 3128\n", &errors);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(occurrences(errors, "The directive \"acl\" is not supported in this version of the product."), 1);
  EXPECT_EQ(occurrences(errors, "The directive \"httpaccess\" is not supported"), 1);
  // The full message names the first access control line with its place. With access rules that
  // could not be carried over, forwarding is left out rather than opened to everyone.
  EXPECT_EQ(occurrences(errors, std::string("access control \"acl\" at line 1 of ") + dir.path() + "/qelproxy.conf " +
                                    kNotTranslated),
            1)
      << errors;
  EXPECT_EQ(c->proxyRulesPresent, 0);
  // The chain is empty, but other directives of the same file still take effect, as the port below
  // shows.
  EXPECT_EQ(c->rules, nullptr);
  EXPECT_EQ(S().port, 3128);
}

TEST_F(SquidImport, ProxyAuthProtectsForwardingWithTheConfigurationsOwnSetup) {
  std::string errors;
  // The last realm wins; its quotes cannot end the setup's value.
  HTConfigData* c = loadText(
      "proxy_auth_realm Squid proxy\nproxy_auth /etc/squid/passwd\n"
      "proxy_auth_realm Staff \"north\" proxy\nhttpd_accel_host backend.example\n",
      &errors);
  ASSERT_NE(c, nullptr);
  HTAAProt* setup = c->squidProtection;
  ASSERT_NE(setup, nullptr) << errors;
  EXPECT_FALSE(HTAAProt_isBroken(setup)) << errors;
  // The realm is taken from the later line even though the password file stands between the two,
  // and its inner quotes are dropped.
  EXPECT_STREQ(HTAAProt_serverId(setup), "Staff north proxy");
  EXPECT_STREQ(HTAAProt_passwordFile(setup), "/etc/squid/passwd");
  // The result is a position in the scheme list, so 0 means that Basic is found first and not that
  // it is absent.
  EXPECT_EQ(HTAuthScheme_find(setup->schemes, HT_AUTH_BASIC), 0);
  EXPECT_NE(setup->masks[HT_PROT_MASK], nullptr);
  // Each protect rule stands before the forwarding rules with its template: first the pair for the
  // accelerator, then both protections for http and ftp, then the two forward rules.
  EXPECT_EQ(rules(c),
            (Strings{"7 /*", "12 /* http://backend.example/*", "7 http:*", "7 ftp:*", "12 http:*", "12 ftp:*"}));
  for (const HTRuleEntry* r = c->rules; r; r = r->next) {
    if (r->op == HT_RULE_PROTECT) {
      // All protect rules point to the one setup held by the configuration, so they are compared
      // by address.
      EXPECT_EQ(r->protection, setup);
    }
  }

  // A realm alone protects nothing: there is no password file to check.
  dir.write("qelproxy.conf", "proxy_auth_realm Staff proxy\n");
  c = load();
  EXPECT_EQ(c->squidProtection, nullptr);
  // The realm still counts as a Squid directive, so the forward rules are added, only without
  // protect rules in front.
  EXPECT_EQ(rules(c), (Strings{"12 http:*", "12 ftp:*"}));
}

// The second load has no reset before it, which makes it a reload. Port and group keep the values
// of the first load, while the percentage belongs to the configuration and moves from 10 to 20.
TEST_F(SquidImport, StartupValuesKeepTheirFirstLoadValueAtAReload) {
  ASSERT_NE(loadText("http_port 8181\ncache_effective_group first\nquick_abort_pct 10\n"), nullptr);
  dir.write("qelproxy.conf", "http_port 8282\ncache_effective_group second\nquick_abort_pct 20\n");
  HTConfigData* c = load();
  EXPECT_EQ(S().port, 8181);
  EXPECT_STREQ(S().groupId, "first");
  EXPECT_EQ(R(c).continueCachingPercent, 20);
}

// ICP_Port is Squid's icp_port too, but these words belong to the ICP
// plug-in: the engine takes them silently, and they are no Squid directives
// that would open forward proxying.
TEST_F(SquidImport, TheIcpPluginsDirectivesAreClaimedWithoutEffect) {
  std::string errors;
  HTConfigData* c = loadText(
      "Port 8080\nICP_Port 3130\nicp_port 3131\nICP_Timeout 500\nICP_Peer 127.0.0.1 3128 3130\n"
      "ICP_Address 127.0.0.1\nICP_MaxThreads 3\n",
      &errors);
  ASSERT_NE(c, nullptr);
  expectMessages(errors, nullptr);
  // The refusal count above leaves out notices that end in "is not supported.", so such a notice
  // would pass unseen without this check.
  EXPECT_EQ(occurrences(errors, "is not supported"), 0) << errors;
  EXPECT_FALSE(connectEnabled(c));
  EXPECT_EQ(rules(c), Strings{});
}

// The lookup is exact and takes names in the form the reader uses, lower case without underscores.
// That is why acl is found and ACL is not, and callers must convert a name before asking.
// Directives that are translated, such as httpport, are not in the table.
TEST(SquidNames, TheUnsupportedTableHoldsSquidsOwnFeatures) {
  for (const char* name : {"icpaccess", "refreshpattern/i", "swaplevel1dirs", "acl", "authenticateprogram"}) {
    EXPECT_EQ(HTSquid_isUnsupported(name), 1) << name;
  }
  for (const char* name : {"httpport", "icpport", "icp_port", "ACL", "", "port"})
    EXPECT_EQ(HTSquid_isUnsupported(name), 0) << name;
}

}  // namespace
