// The start-up directives: accepted and refused values of each row.
#include <arpa/inet.h>

#include <functional>
#include <string>

#include "config_fixture.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"

namespace {

using qeltest::ConfigTest;
using qeltest::occurrences;

// Each test feeds short configuration texts to the loader and compares what it stored with the
// expected values. Start-up values are read from the one static configuration through S(), values
// that belong to a single load through R() or the returned configuration. All tests but one are
// tables of Case rows that go one by one through run(), which resets, sets up command-line state,
// loads, checks the log and then calls the row's own check. Since the rows share the static
// configuration, that order matters. The remaining test registers a real file path, because its
// result depends on where the file lies.
HTStaticConfig& S() { return HTMyStaticConfig; }

// An aggregate whose last two members have defaults, so a row may end after check. A row that
// needs before but expects no message has to pass nullptr in the message position.
struct Case {
  const char* text;                          // the file
  std::function<void(HTConfigData*)> check;  // what the load must have set
  // Searched for as a substring, so a distinctive piece such as "directive: -1" is enough.
  const char* message = nullptr;             // a message it must log once, or none
  std::function<void()> before = nullptr;    // command-line state to set up
};

class StaticParser : public ConfigTest {
 protected:
  // The gtest assertions inside do not throw. A failed ASSERT_NE only returns from run(), so the
  // table loop in the calling test goes on with the next row.
  void run(const Case& c) {
    SCOPED_TRACE(c.text);
    reset();
    // Has to sit between the reset and the load: the loader must already find the command-line
    // values when it meets the directive they override.
    if (c.before) c.before();
    std::string errors;
    HTConfigData* config = loadText(c.text, &errors);
    // Fatal because many checks dereference the configuration they are given.
    ASSERT_NE(config, nullptr);
    // Holds for rows with refused values too: a known directive with a bad value must give its own
    // message and not be reported as an unknown line.
    EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
    // A null message means the log is not examined any further; it does not assert that the load
    // was silent.
    if (c.message) {
      EXPECT_EQ(occurrences(errors, c.message), 1) << errors;
    }
    c.check(config);
  }
};

// Reaches into the configuration of one particular load, so c must not be null. S() needs no such
// argument.
HTRuntimeConfig& R(HTConfigData* c) { return c->libConfig->runtime; }

TEST_F(StaticParser, PortsThreadsAndListeners) {
  // The large port numbers probe narrowing. 4294967297 is 2^32 + 1, so cut to 32 bits it would
  // become 1 and look like a valid port; the rows expect it to be refused, with the default left
  // in place and the number logged as written.
  const Case cases[] = {
      {"Port 8080\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().port, 8080);
         EXPECT_EQ(S().mainPort, 8080);
         // Without a ThreadNum word there is one accept thread, and the row with threadnum 0
         // expects the same result.
         EXPECT_EQ(S().acceptThreads, 1);
       }},
      {"Port 8080 ThreadNum 4\n", [](HTConfigData*) { EXPECT_EQ(S().acceptThreads, 4); }},
      {"Port 8080 threadnum 0\n", [](HTConfigData*) { EXPECT_EQ(S().acceptThreads, 1); }},
      {"Port 0\n", [](HTConfigData*) { EXPECT_EQ(S().port, 80); }, "Invalid param to Port directive: 0"},
      {"Port http\n", [](HTConfigData*) { EXPECT_EQ(S().port, 80); }, "Invalid param to Port directive: http"},
      // Beyond 16 bits a port would be cut to another one at bind time.
      {"Port 65535\n", [](HTConfigData*) { EXPECT_EQ(S().port, 65535); }},
      {"Port 65536\n", [](HTConfigData*) { EXPECT_EQ(S().port, 80); }, "Invalid param to Port directive: 65536"},
      {"Port 4294967297\n", [](HTConfigData*) { EXPECT_EQ(S().port, 80); },
       "Invalid param to Port directive: 4294967297"},
      // A second port is an additional listener; a repeated one is dropped.
      {"Port 8080\nPort 8081 threadnum 2\nPort 8080\nPort 8081\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().port, 8080);
         // The first Port line fills S().port and is not in this list. Of the four lines, 8081 is
         // the one addition and both repeats are dropped, which leaves a length of 1. Fatal,
         // because slot 0 is read next.
         ASSERT_EQ(HTList_length(S().ports), 1);
         auto* extra = static_cast<HTPortEntry*>(HTList_slot(S().ports, 0));
         EXPECT_EQ(extra->port, 8081);
         // Comes from the first 8081 line; the repeated line, which has no threadnum, must not put
         // it back to 1.
         EXPECT_EQ(extra->threads, 2);
       }},
      // -p on the command line wins over Port.
      {"Port 8080\n", [](HTConfigData*) { EXPECT_EQ(S().port, 9000); }, nullptr,
       [] {
         S().port = 9000;
         // Marks the 9000 as given on the command line, which is why the 8080 in the file is
         // expected not to replace it.
         S().portFromCommandLine = 1;
       }},
      {"AdminPort 8090\nForwardSSLPort 8443\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().adminPort, 8090);
         EXPECT_EQ(S().forwardSslPort, 8443);
       }},
      {"AdminPort -1\n", [](HTConfigData*) { EXPECT_EQ(S().adminPort, 0); }, "directive: -1"},
      {"AdminPort 65536\n", [](HTConfigData*) { EXPECT_EQ(S().adminPort, 0); }, "directive: 65536"},
      {"ForwardSSLPort 4294967297\n", [](HTConfigData*) { EXPECT_EQ(S().forwardSslPort, 0); }, "directive: 4294967297"},
      {"MaxActiveThreads 50\n",
       [](HTConfigData* c) {
         EXPECT_EQ(S().maxActiveThreads, 50);
         EXPECT_EQ(HTLib_threads(), 50);
         // One directive has to reach three places: the static configuration, the library's thread
         // count and the loaded configuration. They must agree.
         EXPECT_EQ(c->libConfig->maxActiveThreads, 50);
         // 50 threads give 2500, which is 50 connections per thread. At that rate the 500 threads
         // of the next row would give 25000, but 16000 is expected, so the limit is capped.
         EXPECT_EQ(S().connectionLimit, 2500u);
       }},
      {"MaxActiveThreads 500\n", [](HTConfigData*) { EXPECT_EQ(S().connectionLimit, 16000u); }},
      {"MaxActiveThreads 0\n", [](HTConfigData*) { EXPECT_EQ(S().maxActiveThreads, 100); },
       "\"0\" is not a valid value for maxactivethreads"},
      {"ConnThreads 300\n", [](HTConfigData*) { EXPECT_EQ(S().connThreads, 256); },
       "Connection threads reset from 300 to system limit of 256."},
      {"ConnThreads many\n", [](HTConfigData*) { EXPECT_EQ(S().connThreads, 5); }, "is not a valid value"},
      {"RCAThreads 4\n", [](HTConfigData*) { EXPECT_EQ(S().rcaThreads, 4); }},
      {"HealthMonitor interval 10 lifetimelimit 99 Logging\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().healthMonitor, 1);
         EXPECT_EQ(S().healthMonitorInterval, 10);
         EXPECT_EQ(S().healthMonitorLifetimeLimit, 99);
         // Not named on the line, so this is the default that remains when other options of the
         // same directive are set.
         EXPECT_EQ(S().healthMonitorQueueLimit, 163840);
         EXPECT_EQ(S().healthMonitorLogging, 1);
       }},
      {"ListenBacklog -5\n", [](HTConfigData*) { EXPECT_EQ(S().listenBacklog, 1024); }},
      {"ListenBacklog 64\nNeedAccept on\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().listenBacklog, 64);
         EXPECT_EQ(S().needAccept, 1);
       }},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(StaticParser, HostNameAndBinding) {
  const Case cases[] = {
      {"HostName proxy.example\nBindSpecific on\n",
       [](HTConfigData*) {
         EXPECT_STREQ(HTHostName(), "proxy.example");
         // The name is held twice, behind HTHostName() and in the static configuration, and the
         // directive must update both.
         EXPECT_STREQ(S().hostname, "proxy.example");
         EXPECT_EQ(S().bindSpecific, 1);
       }},
      // After -h, both are ignored; the outgoing address is still read.
      {"HostName other.example\nBindSpecific off OutgoingSrcIp 127.0.0.2\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(HTHostName(), "cmdline.example");
         // The -1 set before the load has to survive even though the line says off, while the
         // address later on that same line is still taken.
         EXPECT_EQ(S().bindSpecific, -1);
         // inet_addr returns network byte order, so the stored address is expected in that order
         // as well.
         EXPECT_EQ(R(c).outgoingSourceAddress, inet_addr("127.0.0.2"));
       },
       nullptr,
       [] {
         HTHostName_set("cmdline.example");
         S().bindSpecific = -1;
       }},
      {"BindSpecific on outgoingsrcip no-such-host.invalid\n",
       [](HTConfigData* c) { EXPECT_EQ(R(c).outgoingSourceAddress, 0u); }, "no-such-host.invalid"},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(StaticParser, PathsAndLogs) {
  // A bare MaxLogFileSize number counts kilobytes, so 10 becomes 10240 bytes, while 2M becomes
  // 2097152. LimitRequestBody, tested further down, takes a bare number as megabytes instead.
  const Case cases[] = {
      {"ServerRoot /srv/qel/\nAccessLog logs/access.log\nErrorLog /var/log/err.log\nTraceLog ./t/../trace\n",
       [](HTConfigData*) {
         // The trailing slash is dropped, so joining a relative path gives a single separator.
         EXPECT_STREQ(S().serverRoot, "/srv/qel");
         EXPECT_STREQ(S().accessLog, "/srv/qel/logs/access.log");
         EXPECT_STREQ(S().errorLog, "/var/log/err.log");
         // The path is joined to the root and then simplified: ./t/../trace loses the dot and the
         // t/.. pair, leaving /srv/qel/trace.
         EXPECT_STREQ(S().traceLog, "/srv/qel/trace");
       }},
      // Without ServerRoot a relative path stays as written.
      {"EventLog event.log\nCacheAccessLog c.log\nProxyAccessLog p.log\n",
       [](HTConfigData*) {
         EXPECT_STREQ(S().eventLog, "event.log");
         EXPECT_STREQ(S().cacheAccessLog, "c.log");
         EXPECT_STREQ(S().proxyAccessLog, "p.log");
       }},
      {"LogFormat COMBINED\n",
       [](HTConfigData*) {
         // Combined has no number of its own here: logFormat is 1, just as after the refused word
         // "fancy", and the separate flag tells the two apart.
         EXPECT_EQ(S().logFormat, 1);
         EXPECT_EQ(S().logFormatCombined, 1);
       }},
      {"LogFileFormat old\n", [](HTConfigData*) { EXPECT_EQ(S().logFormat, 0); }},
      {"LogFormat fancy\n", [](HTConfigData*) { EXPECT_EQ(S().logFormat, 1); },
       "Unknown logfile format [use Old, Common, or Combined]: fancy"},
      {"LogEntryTimeFormat DateWithMonthNumber\n", [](HTConfigData*) { EXPECT_EQ(S().dateWithMonthNumber, 0); }},
      {"LogVirtualHostName end nocookie\n", [](HTConfigData*) { EXPECT_EQ(S().logVirtualHostName, 0x44); }},
      {"LogVirtualHostName sideways\n", [](HTConfigData*) { EXPECT_EQ(S().logVirtualHostName, 0); }},
      {"MaxLogFileSize 2M\n", [](HTConfigData*) { EXPECT_EQ(S().maxLogFileSize, 2 * 1024 * 1024); }},
      {"MaxLogFileSize 10\n", [](HTConfigData*) { EXPECT_EQ(S().maxLogFileSize, 10 * 1024); }},
      {"MaxLogFileSize lots\n", [](HTConfigData*) { EXPECT_EQ(S().maxLogFileSize, 0); },
       "\"lots\" is not a valid size for maxlogfilesize"},
      {"MaxLogQueueLength 100 skip\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().maxLogQueueLength, 100);
         EXPECT_EQ(S().logQueueFullAction, HT_LOGQ_SKIP);
       }},
      {"IgnoreLogging PARSING_FAILED_ERROR\n", [](HTConfigData*) { EXPECT_EQ(S().ignoreParsingFailedError, 1); }},
      {"IgnoreLogging everything\n", [](HTConfigData*) { EXPECT_EQ(S().ignoreParsingFailedError, 0); }},
      {"InheritEnv PATH\nInheritEnv LANG=C\nDisInheritEnv SECRET\n",
       [](HTConfigData*) {
         // A bare name and a NAME=value entry go into the same list, hence 2.
         EXPECT_EQ(HTList_length(S().inheritEnv), 2);
         EXPECT_EQ(HTList_length(S().disinheritEnv), 1);
       }},
      {"HeaderServerName Qel Proxy (test)  \n",
       [](HTConfigData*) { EXPECT_STREQ(S().headerServerName, "Qel Proxy (test)"); }},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(StaticParser, ServerRootRelativeToItsFile) {
  // The file lies two directories below dir, so ../.. counted from the file's own directory leads
  // back to dir.path(). Counted from the working directory it would give some other root.
  std::string path = dir.write("etc/en_US/qelproxy.conf", "ServerRoot ../..\nAccessLog var/log/access.log\n");
  HTConfig_addConfigFile(path.c_str(), lthd);
  load();
  EXPECT_EQ(std::string(S().serverRoot), dir.path());
  // The relative log path is joined to the root already resolved, not to the text "../.." as
  // written.
  EXPECT_EQ(std::string(S().accessLog), dir.path() + "/var/log/access.log");
}

TEST_F(StaticParser, CachingAndRequestLimits) {
  const Case cases[] = {
      {"Caching off\nCacheIOTimeout 10\nNoCacheOnRange on\n",
       [](HTConfigData*) {
         // The field is inverted: "Caching off" stores 1 and "Caching on" stores 0.
         EXPECT_EQ(S().cachingOff, 1);
         EXPECT_EQ(S().cacheIoTimeout, 10);
         EXPECT_EQ(S().noCacheOnRange, 1);
       }},
      {"Caching on\n", [](HTConfigData*) { EXPECT_EQ(S().cachingOff, 0); }},
      {"CacheMatchLanguage on 5 OMNI\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().cacheMatchLanguage, 1);
         // The 5 on the line ends up as five nines. The comparison allows for float rounding
         // because 0.99999 has no exact binary form.
         EXPECT_FLOAT_EQ(S().cacheMatchLanguageQuality, 0.99999f);
         EXPECT_STREQ(S().cacheMatchLanguageOmni, "OMNI");
       }},
      {"BreakRequestLoop off\n", [](HTConfigData*) { EXPECT_EQ(S().breakRequestLoop, -2); }},
      {"BreakRequestLoop on 7\n", [](HTConfigData*) { EXPECT_EQ(S().breakRequestLoop, 7); }},
      {"BreakRequestLoop on\n", [](HTConfigData*) { EXPECT_EQ(S().breakRequestLoop, -1); }},
      // The body limit is read in megabytes by default and kept in bytes.
      {"LimitRequestBody 10\n", [](HTConfigData* c) { EXPECT_EQ(R(c).limitRequestBody, 10LL * 1024 * 1024); }},
      {"LimitRequestBody 512K\n", [](HTConfigData* c) { EXPECT_EQ(R(c).limitRequestBody, 512LL * 1024); }},
      {"LimitRequestBody 99999999999999G\n", [](HTConfigData* c) { EXPECT_EQ(R(c).limitRequestBody, 0); },
       "is not a valid size for limitrequestbody"},
      {"LimitRequestFieldSize 2K\nLimitRequestFields 40\n",
       [](HTConfigData* c) {
         // 2K is 2 * 1024 bytes. The 3G row that follows is 3221225472 bytes, more than a signed
         // 32-bit integer can hold, and is expected to be refused with the value left at 0.
         EXPECT_EQ(R(c).limitRequestFieldSize, 2048);
         EXPECT_EQ(R(c).limitRequestFields, 40);
       }},
      {"LimitRequestFieldSize 3G\n", [](HTConfigData* c) { EXPECT_EQ(R(c).limitRequestFieldSize, 0); },
       "is not a valid size"},
      {"CacheIgnoreCookieName sid\nNoResponseHeader X-Powered-By\n",
       [](HTConfigData* c) {
         EXPECT_EQ(HTList_length(c->ignoredCookieNames), 1);
         EXPECT_EQ(HTList_length(R(c).noResponseHeaders), 1);
       }},
      {"ExportCacheImageTo /tmp/x.img\nImportCacheImageFrom /tmp/y.img\nPopulateAbsUri https\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(c->exportCacheImageTo, "/tmp/x.img");
         EXPECT_STREQ(c->importCacheImageFrom, "/tmp/y.img");
         EXPECT_EQ(c->populateAbsUri, 2);
       }},
      {"PopulateAbsUri ftp\n", [](HTConfigData* c) { EXPECT_EQ(c->populateAbsUri, 0); }},
      // The admission table divides by its sizes: 0 is refused and the
      // default stays.
      {"OruCellSize 0\n", [](HTConfigData*) { EXPECT_EQ(S().oruCellSize, 100); }, "is not a valid value for"},
      {"OruNumStripes 0\nOruNumStripes 8\nOruCellsPerStripe 65536\n",
       [](HTConfigData*) {
         // run() wants the message exactly once for these three lines, so only the 0 is refused.
         // The later 8 is accepted, and 65536 is the largest cell count allowed, as the 65537 row
         // shows.
         EXPECT_EQ(S().oruNumStripes, 8);
         EXPECT_EQ(S().oruCellsPerStripe, 65536);
       },
       "is not a valid value for"},
      {"OruCellsPerStripe 65537\n", [](HTConfigData*) { EXPECT_NE(S().oruCellsPerStripe, 65537); },
       "is not a valid value for"},

      {"CompressionFilterEnable recovermode libz.so.1\nCompressionFilterAddExcludeUAPattern Mozilla/4* (x)\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->compression.enabled, 1);
         EXPECT_EQ(c->compressionRecoverMode, 1);
         ASSERT_EQ(HTList_length(c->compression.excludedAgents), 1);
         // The pattern runs to the end of the line: the blank and the parentheses belong to it, so
         // the list holds one entry rather than two.
         EXPECT_STREQ(HTTemplate_pattern(static_cast<HTTemplate*>(HTList_slot(c->compression.excludedAgents, 0))),
                      "Mozilla/4* (x)");
       }},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(StaticParser, ConnectionPoolSnmpAndIdentity) {
  const Case cases[] = {
      {"MaxSocketPerServer 3\n", [](HTConfigData* c) { EXPECT_EQ(R(c).maxSocketPerServer, 5); }},
      {"ServerConnPool on\nMaxSocketPerServer 3\nServerConnTimeout 2 min\nServerConnGCRun 90\n",
       [](HTConfigData* c) {
         EXPECT_EQ(R(c).serverConnPool, 1);
         // Accepted because ServerConnPool is on. The row above gives the same MaxSocketPerServer
         // line without the pool and expects 5.
         EXPECT_EQ(R(c).maxSocketPerServer, 3);
         // Kept in seconds: 2 min becomes 120, and the bare 90 of the next directive stays 90.
         EXPECT_EQ(R(c).serverConnTimeout, 120);
         EXPECT_EQ(R(c).serverConnGCRun, 90);
       }},
      {"ServerConnTimeout soon\n", [](HTConfigData* c) { EXPECT_EQ(R(c).serverConnTimeout, 10); },
       "Invalid timeout specifier: soon"},
      {"SocketDebugging on\n", [](HTConfigData* c) { EXPECT_EQ(R(c).socketDebug, 1); }},
      {"SNMP on\nSNMPCommunity s3cret\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().snmp, 1);
         EXPECT_STREQ(S().snmpCommunity, "s3cret");
       }},
      // -nosnmp on the command line wins.
      {"SNMP on\n", [](HTConfigData*) { EXPECT_EQ(S().snmp, 0); }, nullptr, [] { S().snmpFromCommandLine = 1; }},
      {"VirtualHostTranslation ToHostName\n", [](HTConfigData*) { EXPECT_EQ(S().virtualHostTranslation, 2); }},
      {"VirtualHostTranslation none extra\n", [](HTConfigData*) { EXPECT_EQ(S().virtualHostTranslation, 3); }},
      {"TimeStamp enable\nTimeStampId one\nTimeStampId two\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().timeStampEnable, 1);
         // The later TimeStampId line replaces the earlier one, and the stored text is the given
         // word behind a fixed prefix.
         EXPECT_STREQ(S().timeStampId, "TS-ZKT-two");
       }},
      {"TimeStamp never\n",
       [](HTConfigData*) {
         EXPECT_EQ(S().timeStampEnable, 0);
         // With no TimeStampId line the id is a null pointer, not an empty string, so code that
         // reads it has to test for null.
         EXPECT_EQ(S().timeStampId, nullptr);
       }},
      {"WebMasterEMail ops@example.org\nSMTPServer mail.example.org\nOruEnabled on\nORUCellSize 7\n",
       [](HTConfigData*) {
         EXPECT_STREQ(S().webMasterAddress, "ops@example.org");
         EXPECT_STREQ(S().smtpServer, "mail.example.org");
         // No line in this text sets it, so "1" is the default, and it is kept as text rather than
         // as a number.
         EXPECT_STREQ(S().webMasterSocksServer, "1");
         EXPECT_EQ(S().oruEnabled, 1);
         // Written ORUCellSize here and OruCellSize in the earlier table; both reach the same
         // field, so directive names are matched without regard to case.
         EXPECT_EQ(S().oruCellSize, 7);
       }},
      // An Application block is read to its brace; what follows is a directive again.
      {"Application app {\n  ThreadLimit 10\n  Action 503\n}\nPort 8123\n",
       [](HTConfigData*) { EXPECT_EQ(S().port, 8123); }},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
