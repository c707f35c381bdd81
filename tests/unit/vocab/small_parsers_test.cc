// The "Directories", "Icons", "Proxy", "Performance" and "CYBERPATROL"
// parsers: accepted values and refusals through the real reader.
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/list.h"
#include "server/utils/proxy_chain.h"
#include "vocab_fixture.h"

namespace {

using qeltest::Case;
using qeltest::R;

// These cases feed short configuration texts through the real reader and check what the directory
// listing, icon, proxy chain, performance and filter parsers store. The tests hand runAll a table
// of cases, and each case starts from a reset, loads its text as a first load, has its log checked
// and then runs its lambda on the resulting configuration. Fields reached through R belong to the
// runtime part, the others to the configuration itself. A case without a message also asserts that
// no line was refused, and a refused line is expected to leave the value that stood before it.
class SmallParsers : public qeltest::VocabTest {};

// A copy of one HTDirIcon with its texts held as std::string, so that the defaulted comparison
// tests contents and not pointers, and whole lists can be compared in one expectation.
struct Icon {
  int kind;
  std::string path, alt, pattern;
  int standard;
  bool operator==(const Icon&) const = default;
};

// Copies the icon list in its stored order, so the expectations built on it also pin down the
// order of entries. The path and alt must not be null here, because std::string is built from them
// directly.
std::vector<Icon> icons(HTConfigData* c) {
  std::vector<Icon> out;
  for (int i = 0; i < HTList_length(R(c).icons); ++i) {
    // The list hands out untyped slots, so the cast relies on this list holding HTDirIcon entries
    // and nothing else.
    auto* icon = static_cast<HTDirIcon*>(HTList_slot(R(c).icons, i));
    // Only pattern icons carry a pattern. A null one becomes an empty text, which is what the
    // expectations write for directory, blank and unknown icons.
    out.push_back({icon->kind, icon->path, icon->alt, icon->pattern ? icon->pattern : "", icon->standard});
  }
  return out;
}

TEST_F(SmallParsers, DirectoryListings) {
  runAll({
      {"DirListingDisable on\nDirShowIcons off\nDirShowHidden on\nDirShowCase on\nDirShowBytes on\n"
       "DirShowDescription off\nDirShowHTMLTitles on\nDirShowBrackets on\nDirBackgroundImage /img/bg.gif\n",
       [](HTConfigData* c) {
         EXPECT_EQ(R(c).dirListingDisabled, 1);
         // The text names neither size nor date, so those two bits are on without a directive. The
         // test is for equality, so a leftover bit from the icons that were switched off would
         // fail it too.
         EXPECT_EQ(R(c).listingFlags, HT_LIST_SIZE | HT_LIST_DATE | HT_LIST_HIDDEN | HT_LIST_CASE);
         EXPECT_EQ(R(c).dirShowBytes, 1);
         EXPECT_EQ(R(c).dirShowDescription, 0);
         EXPECT_EQ(R(c).dirShowHtmlTitles, 1);
         EXPECT_EQ(R(c).dirShowBrackets, 1);
         EXPECT_STREQ(R(c).dirBackgroundImage, "/img/bg.gif");
       }},
      // The columns keep minimum <= maximum.
      {"DirShowMaxLength 20\nDirShowMinLength 30\n",
       [](HTConfigData* c) {
         // The later line wins: a minimum of 30 after a maximum of 20 raises the maximum to 30 and
         // is not refused.
         EXPECT_EQ(R(c).dirShowMinLength, 30);
         EXPECT_EQ(R(c).dirShowMaxLength, 30);
       }},
      {"DirShowMaxLength 10\n",
       [](HTConfigData* c) {
         // The minimum is 15 when nothing sets it, as the refused value 2 below shows. A maximum
         // of 10 would fall under it, so the minimum is pulled down to 10 as well.
         EXPECT_EQ(R(c).dirShowMaxLength, 10);
         EXPECT_EQ(R(c).dirShowMinLength, 10);
       }},
      {"DirShowMinLength 2\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirShowMinLength, 15); },
       "Invalid DirShowMinLength parameter: 2"},
      {"DirShowMaxLength 1 wide\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirShowMaxLength, 25); },
       "Invalid DirShowMaxLength parameter: 1 wide"},
      {"DirShowMaxDescriptionLength 40\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirShowMaxDescrLength, 40); }},
      {"DirShowMaxDescrLength 0\n", [](HTConfigData*) {}, "Invalid DirShowMaxDescrLength param: 0"},
      {"DirReadme bottom\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirReadme, 2); }},
      {"DirReadme off\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirReadme, 0); }},
      {"DirReadme sideways\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dirReadme, 1); },
       "Unknown DirReadme mode: sideways"},
      {"DirAddHref *.txt /cgi-bin/view /cgi-bin/raw\nDirAddHref *.gif\n",
       [](HTConfigData* c) {
         // The first line has one template and two targets and gives two pairs, the second line
         // has a template without a target and gives none: 2 + 0 = 2. The assertion stops the test
         // before slot 1 is read from a shorter list.
         ASSERT_EQ(HTList_length(R(c).dirHrefs), 2);
         auto* second = static_cast<HTLibPair*>(HTList_slot(R(c).dirHrefs, 1));
         // Both pairs of the first line repeat its template, so the second target is still tied to
         // *.txt.
         EXPECT_STREQ(second->from, "*.txt");
         EXPECT_STREQ(second->to, "/cgi-bin/raw");
       }},
  });
}

TEST_F(SmallParsers, Icons) {
  runAll({
      {"AddIcon text.gif TXT *.txt *.text\nAddIconToStd /std/z.gif ZIP *.zip\nAddDirIcon dir.gif DIR\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->iconsConfigured, 1);
         // One AddIcon line with two patterns becomes two entries that share path and alternative
         // text. A bare file name gets the /kxicons/ prefix, while a path that starts with a
         // slash, such as /std/z.gif, stays as written.
         EXPECT_EQ(icons(c), (std::vector<Icon>{{HT_ICON_PATTERN, "/kxicons/text.gif", "TXT", "*.txt", 0},
                                                {HT_ICON_PATTERN, "/kxicons/text.gif", "TXT", "*.text", 0},
                                                {HT_ICON_PATTERN, "/std/z.gif", "ZIP", "*.zip", 1},
                                                {HT_ICON_DIRECTORY, "/kxicons/dir.gif", "DIR", "", 0}}));
       }},
      // Only AddIconToStd leaves the configuration on the standard icons.
      {"AddIconToStd z.gif ZIP *.zip\n", [](HTConfigData* c) { EXPECT_EQ(c->iconsConfigured, 0); }},
      {"AddIcon text.gif TXT\n", [](HTConfigData* c) { EXPECT_TRUE(icons(c).empty()); },
       "Invalid number of parameters to directive: addicon"},
      {"AddParentIcon up.gif UP extra\n", [](HTConfigData*) {},
       "Invalid number of parameters to directive: addparenticon"},
      // One icon of each kind: a later line replaces it.
      {"AddBlankIcon blank.gif\nAddUnknownIcon a.gif ?\nAddUnknownIcon b.gif ??\n",
       [](HTConfigData* c) {
         // The second AddUnknownIcon replaces a.gif and ?, so two entries remain and not three.
         // The blank icon was given no alternative text and reads as an empty one.
         EXPECT_EQ(icons(c), (std::vector<Icon>{{HT_ICON_BLANK, "/kxicons/blank.gif", "", "", 0},
                                                {HT_ICON_UNKNOWN, "/kxicons/b.gif", "??", "", 0}}));
       }},
  });
}

TEST_F(SmallParsers, ProxyChaining) {
  runAll({
      {"HttpProxy proxy.example:3128\nFtpProxy http://ftp-gw.example/\nGopherProxy HTTP://gw.example\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(R(c).proxyChain->httpDefault, "http://proxy.example:3128/");
         EXPECT_STREQ(R(c).proxyChain->ftpDefault, "http://ftp-gw.example/");
         EXPECT_STREQ(R(c).proxyChain->gopherDefault, "HTTP://gw.example/");
       }},
      {"HttpProxy ftp://proxy.example/\n", [](HTConfigData* c) { EXPECT_EQ(R(c).proxyChain->httpDefault, nullptr); },
       "Invalid proxy to proxy destination: ftp://proxy.example/.  Protocol must be http://"},
      {"HttpProxy inner.example .corp.example, lab.example\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(ProxyChain_select(R(c).proxyChain, nullptr, HT_PROXY_HTTP, "www.lab.example", 80),
                      "http://inner.example/");
         // A host outside the listed domains gets null, meaning that no proxy is selected for it.
         EXPECT_EQ(ProxyChain_select(R(c).proxyChain, nullptr, HT_PROXY_HTTP, "www.other.example", 80), nullptr);
       }},
      {"HttpProxySpraying 3\nHttpProxy a.example 1\nHttpProxy c.example 3\n",
       [](HTConfigData* c) {
         // Guards the indexing below, since the slots exist only up to the configured count.
         ASSERT_EQ(R(c).sprayCount, 3);
         EXPECT_STREQ(R(c).sprayProxies[0], "http://a.example/");
         // The number after the proxy counts from 1, so 1 and 3 fill indexes 0 and 2. The slot
         // nobody named stays null, and code that walks the array must expect such gaps.
         EXPECT_EQ(R(c).sprayProxies[1], nullptr);
         EXPECT_STREQ(R(c).sprayProxies[2], "http://c.example/");
       }},
      {"HttpProxySpraying 3\nHttpProxy d.example 4\n",
       [](HTConfigData* c) {
         // Slot 4 of 3 is refused, so no slot is filled.
         for (int i = 0; i < R(c).sprayCount; ++i) EXPECT_EQ(R(c).sprayProxies[i], nullptr);
         // The refused line must not fall back to being an ordinary HttpProxy line either.
         EXPECT_EQ(R(c).proxyChain->httpDefault, nullptr);
       },
       "\"4\" is not a valid value for httpproxy"},
      {"NoProxy .intranet.example localhost\nHttpProxy up.example\n",
       [](HTConfigData* c) {
         // The exclusion stands before the proxy line in the file, and still applies to the proxy
         // that is named after it.
         EXPECT_EQ(ProxyChain_select(R(c).proxyChain, nullptr, HT_PROXY_HTTP, "www.intranet.example", 80), nullptr);
         EXPECT_STREQ(ProxyChain_select(R(c).proxyChain, nullptr, HT_PROXY_HTTP, "www.example", 80),
                      "http://up.example/");
       }},
      {"SSLTunneling off\nProxyForwardLabels on\nProxyIgnoreNoCache on\nIgnoreClientSideCacheControl on\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->sslTunneling, 0);
         EXPECT_EQ(c->proxyForwardLabels, 1);
         EXPECT_EQ(c->proxyIgnoreNoCache, 1);
         EXPECT_EQ(c->ignoreClientSideCacheControl, 1);
       }},
  });
}

TEST_F(SmallParsers, Performance) {
  runAll({
      {"UDPSendBuffer 65536\nUDPReceiveBuffer 32768\nPerformanceCounters off\nDNS-Lookup on\nDNSTTL 2\n"
       "TCPSendBuffer 1\nTCPReceiveBuffer whatever\n",
       [](HTConfigData* c) {
         // The two TCP lines in this text carry values like "whatever", yet the case expects no
         // message: those directives are accepted without their value being judged.
         EXPECT_EQ(R(c).udpSendBuffer, 65536);
         EXPECT_EQ(R(c).udpReceiveBuffer, 32768);
         EXPECT_EQ(c->performanceCounters, 0);
         EXPECT_EQ(c->dnsLookup, 1);
         // A bare number counts hours, 2 * 3600 = 7200. With a unit the number is taken in that
         // unit, so 90 min below gives 90 * 60 = 5400.
         EXPECT_EQ(R(c).dnsTtl, 7200);
       }},
      {"DNSTTL 90 min\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dnsTtl, 5400); }},
      {"DNSTTL whenever\n", [](HTConfigData* c) { EXPECT_EQ(R(c).dnsTtl, 3600); },
       "DNS time-to-live value is invalid: whenever"},
      {"UDPSendBuffer -1\n", [](HTConfigData* c) { EXPECT_EQ(R(c).udpSendBuffer, 0); }, "\"-1\" is not a valid value"},
  });
}

// The weekday cases show how the mask is built: Monday is 0x2 and Friday 0x20, and naming Monday
// twice still gives 0x2. In "MondayFriday Tue Saturday" the first word sets both bits, and Tue
// ends the list before Saturday is reached.
TEST_F(SmallParsers, CyberPatrol) {
  runAll({
      {"FilterCyberPatrolOnOff on\nFilterCyberPatrolList /etc/qel/cp.lst\nFilterCyberPatrolRuleMask 1F\n"
       "FilterActivePeriodOneFrom 08:00\nFilterActivePeriodOneUntil 17:30\nFilterActivePeriodTwoFrom 20:00\n"
       "FilterActivePeriodTwoUntil 23:59\nFilterAdditionalURL http://bad.example/\nFilterAdditionalURL "
       "http://worse.example/\nFilterExceptionURL http://ok.example/\n",
       [](HTConfigData* c) {
         const HTCyberPatrol& cp = c->cyberPatrol;
         EXPECT_EQ(cp.on, 1);
         EXPECT_STREQ(cp.list, "/etc/qel/cp.lst");
         // The mask is read as hexadecimal without a prefix: 1F is 31.
         EXPECT_EQ(cp.ruleMask, 0x1f);
         EXPECT_STREQ(cp.from1, "08:00");
         EXPECT_STREQ(cp.until1, "17:30");
         EXPECT_STREQ(cp.from2, "20:00");
         EXPECT_STREQ(cp.until2, "23:59");
         // Each added URL is put after a comma, the first one included, so the text begins with a
         // comma. The number of URLs is kept separately in the count.
         EXPECT_STREQ(cp.additionalUrls, ",http://bad.example/,http://worse.example/");
         EXPECT_EQ(cp.additionalCount, 2);
         EXPECT_STREQ(cp.exceptionUrls, ",http://ok.example/");
         EXPECT_EQ(cp.exceptionCount, 1);
       }},
      // Day names inside longer words count; a short word ends the list; the
      // mask is rebuilt by each line.
      {"FilterActiveWeekdays Sunday\nFilterActiveWeekdays Monday Monday\n",
       [](HTConfigData* c) { EXPECT_EQ(c->cyberPatrol.weekdays, 0x2); }},
      {"FilterActiveWeekdays MondayFriday Tue Saturday\n",
       [](HTConfigData* c) { EXPECT_EQ(c->cyberPatrol.weekdays, 0x2 | 0x20); }},
      {"FilterActivePeriodOneFrom 08:00:00.000\n", [](HTConfigData* c) { EXPECT_STREQ(c->cyberPatrol.from1, "00:00"); },
       "\"08:00:00.000\" is not a valid value"},
      {"FilterCyberPatrolRuleMask xyz\n", [](HTConfigData* c) { EXPECT_EQ(c->cyberPatrol.ruleMask, 0); },
       "\"xyz\" is not a valid value"},
  });
}

}  // namespace
