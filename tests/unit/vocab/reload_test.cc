// An operator's configuration that uses the whole vocabulary: every
// directive is claimed and accepted; reloads apply the per-configuration
// rows again and leave the process-wide values and tables as the first load
// made them; the shipped default configuration loads without a warning.
#include <fstream>
#include <sstream>
#include <string>

#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/socket.h"
#include "server/config/connect_lists.h"
#include "server/config/main_parser.h"
#include "vocab_fixture.h"

namespace {

using qeltest::occurrences;
using qeltest::R;

// One line for every directive of the vocabulary parsers, with a value
// each accepts.
const char* const kEveryDirective = R"(# Main: documents and types (SuffixCaseSense only before the suffix tables fill)
SuffixCaseSense off
Suffix .qel application/x-qel binary 0.9 extra
AddType qel2 application/x-qel2 8bit
AddEncoding .gz x-gzip
AddLang .de de 0.8
AddCharset .l1 iso-8859-1
AddClient Mozilla* moz
MetaDir .meta
MetaSuffix .mt
FTPDirInfo top
AlwaysWelcome on
Welcome index.html
Imbeds on html
AcceptAnything on
AcceptHack on
RuleCaseSense off
AppendCRLFToPost http://post.example/*
# Main: logs and trace
NoLog 10.0.0.*
AccessLogExcludeURL /health*
AccessLogExcludeMethod OPTIONS
AccessLogExcludeMimeType image/*
AccessLogExcludeUserAgent Probe Agent 1.0
AccessLogExcludeReturnCode 300 404
LogTime LocalTime
LogToGUI off
# Main: junctions
JunctionRewrite off
JunctionSkipURLPrefix /static
NoJunctionURLPrefix /img/*
JunctionReplaceURLPrefix /old/* /new/*
JunctionRewriteScope global
JunctionRewriteSetCookiePath sid
RewriteSetCookieDomain .in.example .out.example
# Main: accepted and ignored
LogArchive compress
CompressAge 7
CompressDeleteAge 30
CompressCommand gzip -9
PurgeAge 30
PurgeSize 100
ICP_Port 3130
ICP_Timeout 500
ICP_Peer peer.example 3128 3130
ICP_Address 192.0.2.1
ICP_MaxThreads 3
<ModuleBegin> router
route /a
<ModuleEnd> router
# Main: time-outs and connections
InputTimeout 2 mins
ReadTimeout 5 mins
ClientReadTimeout 4 mins
OutputTimeout 12 hours
ScriptTimeout 5 mins
PersistTimeout 1 min
FlexibleTimeouts on
ReadTimeoutAutoAdjustment on
Polling100Continue on
MaxPersistRequest 10
MaxContentLengthBuffer 64 K
EnableTCPNoDelay all
SocksServer socks.example
# Main: caching
CacheDev /var/cache/qel.dev
BlockSize 8192
CacheMemory 64 M
CacheMonTool off
CacheAlgorithm bandwidth
HeaderBlockCachePercent 90
Gc on
GarbageCollection on
GcPerDevice off
GcFileMax 1 M
GcRecentAccess 1 hour
GcLowWater 60
GcLoWater 60
GcHighWater 90
GcHiWater 90
GcLoadTimeThreshold 30
CacheLoadThreshold 30
ExternalCacheManager edge 1 day
CacheFileUpdatingTimeout 2
NoCaching http://nocache.example/*
CacheOnly http://*
CacheFileSizeLimit 8 M
CacheLimit2 8 M
CacheMinSize 0
CacheMaxExpiry 30
CacheUnused 14
CacheDefaultExpiry 0
CacheRefreshInterval http://fresh.example/* 1 day
CacheClean 30
CacheLastModifiedFactor 0.1
CacheLMFactor http://lm.example/* off
CacheTimeMargin 2 min
KeepExpired off
CacheExpiryCheck off
CacheNoConnect off
SupportVaryHeader on
RegisterCacheIdTransformer Cookie sessionid
RegisterCacheIdTranformer Cookie region
# Directories and icons
DirListingDisable off
DirShowIcons on
DirShowBrackets off
DirShowMaxDescrLength 30
DirShowMaxDescriptionLength 30
DirShowMinLength 10
DirShowMaxLength 40
DirShowDate on
DirShowSize on
DirShowBytes off
DirShowHidden off
DirShowDescription on
DirShowCase off
DirCaseSense off
DirShowHTMLTitles off
DirAddHref *.txt /view
DirReadme top
DirBackgroundImage /bg.gif
AddIcon text.gif TXT *.txt
AddIconToStd zip.gif ZIP *.zip
AddBlankIcon blank.gif
AddUnknownIcon unknown.gif ?
AddParentIcon up.gif UP
AddDirIcon dir.gif DIR
# Proxy and performance
ProxyForwardLabels off
ProxyIgnoreNoCache off
IgnoreClientSideCacheControl off
HttpProxySpraying 2
HttpProxy spray.example 1
FtpProxy ftp-gw.example
GopherProxy gopher-gw.example
NoProxy .intranet.example
SSLTunneling off
UDPSendBuffer 65536
UDPReceiveBuffer 65536
PerformanceCounters on
DNSLookup off
DNSTTL 1
TCPSendBuffer 8192
TCPReceiveBuffer 8192
# CyberPatrol
FilterCyberPatrolOnOff on
FilterCyberPatrolList /etc/cp.lst
FilterCyberPatrolRuleMask ff
FilterActivePeriodOneFrom 08:00
FilterActivePeriodOneUntil 18:00
FilterActivePeriodTwoFrom 00:00
FilterActivePeriodTwoUntil 00:00
FilterActiveWeekdays Monday Tuesday
FilterAdditionalURL http://bad.example/
FilterExceptionURL http://good.example/
)";

// The process-wide values the vocabulary may touch.
struct ProcessState {
  // Plain copies of the switches and the port, taken from HTMyStaticConfig.
  int port, enableTcpNoDelay, readTimeoutAutoAdjustment, polling100Continue, bindSpecific;
  // Owned copies and not pointers, so a snapshot stays valid and unchanged even if a later load
  // replaces the strings it was taken from.
  std::string userId, groupId, hostName;
  // Only the sizes of the tables are kept. That is enough to notice a reload that appends its rows
  // a second time.
  int ports, methods, cookieTransformers;
  // Defaulted, so a member added to the struct joins the comparison without further work.
  bool operator==(const ProcessState&) const = default;
};

// Takes a snapshot of the current process-wide state. The values are matched to the members of
// ProcessState by position, so a new member needs its initialiser at the same place in both.
ProcessState processState() {
  const HTStaticConfig& s = HTMyStaticConfig;
  return {s.port,
          s.enableTcpNoDelay,
          s.readTimeoutAutoAdjustment,
          s.polling100Continue,
          s.bindSpecific,
          s.userId ? s.userId : "",
          s.groupId ? s.groupId : "",
          HTHostName() ? HTHostName() : "",
          HTList_length(s.ports),
          HTMethodTab_countIn(HTMethodTab_default()),
          HTConfig_cookieTransformerCount()};
}

class Vocabulary : public qeltest::VocabTest {};

// Guards the text itself as well as the parsers:
// ReloadsApplyTheFileAgainAndLeaveProcessWideTablesAlone builds on kEveryDirective and relies on
// each of its lines being accepted.
TEST_F(Vocabulary, EveryDirectiveIsClaimedAndAccepted) {
  std::string errors;
  HTConfigData* c = loadText(kEveryDirective, &errors);
  // A fatal check, because without a configuration the messages below would say little about
  // single directives.
  ASSERT_NE(c, nullptr);
  expectMessages(errors, nullptr);
  // Looked for by its own wording, in addition to the general check above; the whole log is
  // printed if it turns up.
  EXPECT_EQ(occurrences(errors, "Insufficient parameters"), 0) << errors;
}

TEST_F(Vocabulary, ReloadsApplyTheFileAgainAndLeaveProcessWideTablesAlone) {
  // These lines come last in every text built here, so their port overrides the "Port 8080" at the
  // top.
  const std::string squid = "http_port 8123\ncache_effective_user squid\n";
  ASSERT_NE(loadText(std::string("Port 8080\n") + kEveryDirective + squid), nullptr);
  // Taken after the first load and before any reload: this is the state that must survive.
  const ProcessState first = processState();
  // Shows that the first load really applied its values, here 3 for "all". Otherwise the
  // comparison in the loop could pass on untouched defaults.
  EXPECT_EQ(first.enableTcpNoDelay, 3);
  // The later http_port 8123 wins over Port 8080.
  EXPECT_EQ(first.port, 8123);

  // Two rounds, because something that piles up or is lost with every load may show only on the
  // second reload.
  for (int reload = 1; reload <= 2; ++reload) {
    SCOPED_TRACE(reload);
    // The reloads change every value they may; only per-configuration ones
    // take effect.
    dir.write("qelproxy.conf", std::string("Port 8080\n") + kEveryDirective +
                                   "EnableTCPNoDelay http\nPolling100Continue off\nhttp_port 8999\n"
                                   "cache_effective_user other\nFilterActiveWeekdays Sunday\n" +
                                   squid);
    std::string errors;
    HTConfigData* c = load(&errors);
    ASSERT_NE(c, nullptr);
    // The first load is number 1, so the reloads are 2 and 3. This also proves that a new
    // configuration was built and the old one not handed back.
    EXPECT_EQ(c->number, reload + 1);
    // The rewritten file asks for another TCP_NODELAY mode, polling off, port 8999 and a different
    // user; none of that may show in the snapshot.
    EXPECT_EQ(processState(), first);
    // The content filter stays on, with this file's settings.
    EXPECT_EQ(c->cyberPatrol.on, 1);
    // The file says "Monday Tuesday" first and "Sunday" later. Only the bit for Sunday, bit 0, is
    // left, so a later line replaces the set and does not add to it.
    EXPECT_EQ(c->cyberPatrol.weekdays, 0x1);
    // Each URL is stored with a comma in front, the first one included.
    EXPECT_STREQ(c->cyberPatrol.additionalUrls, ",http://bad.example/");
    // Still 1 after the second and third load, so the URL from the earlier configuration is not
    // carried over.
    EXPECT_EQ(c->cyberPatrol.additionalCount, 1);
    // Per-configuration lists are built afresh, not appended to.
    EXPECT_EQ(c->cacheDeviceCount, 1);
    // One icon from each of the six Add...Icon lines in kEveryDirective, AddIconToStd included.
    EXPECT_EQ(HTList_length(R(c).icons), 6);
    // From "HttpProxySpraying 2"; the single HttpProxy line does not change it.
    EXPECT_EQ(R(c).sprayCount, 2);
  }
}

// Reads the file from the source tree, fills in its placeholder, loads it from the test's own
// directory and then accepts nothing in the log but the start-up lines.
TEST_F(Vocabulary, TheShippedDefaultConfigurationLoadsWithoutAWarning) {
  std::ifstream shipped(std::string(QEL_SOURCE_DIR) + "/etc/en_US/qelproxy.conf");
  std::stringstream text;
  text << shipped.rdbuf();
  // A stream that failed to open raises no error by itself, it only yields no text. Without this
  // check an empty configuration would be tested in place of the shipped one.
  ASSERT_FALSE(text.str().empty());
  // The etc directory is filled in at build time, as the build does.
  std::string config = text.str();
  // Searches from the beginning after each replacement until no placeholder is left. This ends
  // because the directory put in does not itself contain the placeholder.
  for (size_t at; (at = config.find("@QEL_ETC_DIR@")) != std::string::npos;)
    config.replace(at, strlen("@QEL_ETC_DIR@"), dir.path() + "/etc");
  // The completed copy has to be written and registered before load(), which takes no file name of
  // its own.
  HTConfig_addConfigFile(dir.write("etc/en_US/qelproxy.conf", config).c_str(), lthd);
  std::string errors;
  HTConfigData* c = load(&errors);
  ASSERT_NE(c, nullptr);
  // CONNECT tunnels to port 443 only.
  EXPECT_EQ(c->sslTunneling, 1);
  // Both sides of the limit are checked: 443 is in the range list, and 8443, another port often
  // used for HTTPS, is not.
  EXPECT_EQ(HTPortRange_contains(c->connectPorts, 443), 1);
  EXPECT_EQ(HTPortRange_contains(c->connectPorts, 8443), 0);
  // The event log's start-up lines are all it writes.
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    // A line passes if it contains either of these texts; everything else, even an empty line,
    // counts as a warning.
    bool startup = line.find("Qel Talvex Quillon Server Larkspan") != std::string::npos ||
                   line.find("Version: ") != std::string::npos;
    // An EXPECT, so the loop goes on after a failure and reports each unexpected line with its
    // text.
    EXPECT_TRUE(startup) << line;
  }
}

}  // namespace
