// The general and caching vocabulary of the "Main" parser: accepted values
// and refusals, each through the real reader and configuration manager.
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/suffix.h"
#include "corvlib/template.h"
#include "corvlib/token.h"
#include "server/config/pattern_values.h"
#include "server/config/rule_db.h"
#include "server/utils/log_config.h"
#include "vocab_fixture.h"

namespace {

using qeltest::Case;
using qeltest::R;

// Runs short configuration texts through the parser and checks what ends up in the configuration.
// Each case pairs a text with a lambda that inspects the result and, where one is expected, a
// message from the load. The lambdas read fields of HTConfigData directly, reach the rule settings
// through R(c), and turn to HTMyStaticConfig for process-wide values. Cases stand alone: a refused
// value is checked against the default even when an earlier case set the same field. Small helpers
// turn lists, suffix lookups and log decisions into plain values, so that one comparison covers
// content and order.
class MainDirectives : public qeltest::VocabTest {};

// Copies the list into strings in slot order, so comparing with Strings checks the count, the
// order and the spelling at once.
std::vector<std::string> texts(HTList* list) {
  std::vector<std::string> out;
  // The cast from the untyped slot is unchecked: this fits only lists of C strings. Lists of
  // templates go through patterns() instead.
  for (int i = 0; i < HTList_length(list); ++i) out.push_back(static_cast<const char*>(HTList_slot(list, i)));
  return out;
}

// Does for template lists what texts() does for string lists, reading back the pattern of each
// HTTemplate.
std::vector<std::string> patterns(HTList* templates) {
  std::vector<std::string> out;
  for (int i = 0; i < HTList_length(templates); ++i) {
    out.push_back(HTTemplate_pattern(static_cast<HTTemplate*>(HTList_slot(templates, i))));
  }
  return out;
}

using Strings = std::vector<std::string>;

// A refused value does not always come with a message: the unknown word for Imbeds just gives 0,
// while an unknown FTPDirInfo word gives 1 and a message.
TEST_F(MainDirectives, DocumentsAndTypes) {
  runAll({
      {"MetaDir .meta-info\nMetaSuffix .m\nAlwaysWelcome off\nAcceptHack off\nRuleCaseSense on\nSuffixCaseSense on\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(c->metaDir, ".meta-info");
         EXPECT_STREQ(c->metaSuffix, ".m");
         EXPECT_EQ(c->alwaysWelcome, 0);
         // AcceptHack is a second spelling: its value lands in the field named after
         // AcceptAnything.
         EXPECT_EQ(c->acceptAnything, 0);
         EXPECT_EQ(R(c).ruleCaseSense, 1);
         EXPECT_EQ(R(c).suffixCaseSense, 1);
       }},
      {"Imbeds NoExec HTML\n",
       [](HTConfigData* c) {
         // NoExec selects mode 2, where a plain "on" gives 1. The word HTML is independent of the
         // mode and sets its own flag.
         EXPECT_EQ(c->imbeds, 2);
         EXPECT_EQ(c->imbedsHtmlOnly, 1);
       }},
      {"Imbeds cgi .htm\nImbeds on\n",
       [](HTConfigData* c) {
         // The later line decides the mode, and as it lacks the word HTML the flag reads 0.
         EXPECT_EQ(c->imbeds, 1);
         EXPECT_EQ(c->imbedsHtmlOnly, 0);
       }},
      {"Imbeds sometimes\n", [](HTConfigData* c) { EXPECT_EQ(c->imbeds, 0); }},
      {"FTPDirInfo bottom\n", [](HTConfigData* c) { EXPECT_EQ(R(c).ftpDirInfo, 2); }},
      {"FTPDirInfo off\n", [](HTConfigData* c) { EXPECT_EQ(R(c).ftpDirInfo, 0); }},
      {"FTPDirInfo middle\n", [](HTConfigData* c) { EXPECT_EQ(R(c).ftpDirInfo, 1); },
       "Invalid parameter for FTPDirInfo: middle"},
      {"AddType html\n", [](HTConfigData*) {}, "Invalid number of parameters to directive: addtype"},
      {"Suffix .a t/a e 1 x y\n", [](HTConfigData*) {}, "Invalid number of parameters to directive: suffix"},
      {"AddEncoding gz x-gzip 1 more\n", [](HTConfigData*) {},
       "Invalid number of parameters to directive: addencoding"},
      {"AddClient Mozilla*\n", [](HTConfigData*) {}, "Invalid number of parameters to \"addclient\" directive"},
      // Only URL templates of http URLs, each once; "*" leads to anything.
      {"AppendCRLFToPost http://a/* HTTP://b* *any\nAppendCRLFToPost http://a/*\n",
       [](HTConfigData* c) {
         EXPECT_EQ(patterns(R(c).appendCrlfTemplates), (Strings{"http://a/*", "HTTP://b*", "*any"}));
       },
       "AppendCRLFtoPost duplicate URL template: http://a/* (ignored)"},
      {"AppendCRLFToPost /local/* ht*\n",
       [](HTConfigData* c) { EXPECT_EQ(patterns(R(c).appendCrlfTemplates), (Strings{"ht*"})); },
       "AppendCRLFtoPost invalid URL template: /local/* (ignored)"},
  });
}

// What a path's suffixes say about it, held as strings so that a whole lookup can be compared in
// one EXPECT_EQ.
struct Suffix {
  std::string type, encoding, language, charset;
  double quality;
  // Memberwise, so quality is compared exactly. The 0.4 in a test must come back as the same
  // double; a value that had passed through a float would not match.
  bool operator==(const Suffix&) const = default;
};

// Looks the path up in the suffix tables of this configuration and flattens the answer. An absent
// token becomes an empty string, so "" in an expected Suffix means that no suffix of the path
// supplied that part.
Suffix suffixOf(HTConfigData* c, const char* path) {
  // Zeroed first, so anything the lookup does not fill in reads as a null token or a quality of 0,
  // not as stack garbage. An expected quality of 1.0 therefore has to come from the lookup.
  HTSuffixInfo info{};
  HTSuffix_lookup(path, &R(c), &info);
  // Building a std::string from a null pointer is undefined, hence the test before HTToken_text.
  auto text = [](HTToken t) { return std::string(t ? HTToken_text(t) : ""); };
  return {text(info.type), text(info.encoding), text(info.language), text(info.charset), info.quality};
}

// The position of a word gives its meaning: suffix, type, encoding, quality. A quality that is not
// a number, such as "many", leaves 1.0 in place.
TEST_F(MainDirectives, SuffixTablesAndWelcomeFiles) {
  runAll({
      // A suffix without its dot gets one; the encoding is binary and the
      // quality 1.0 unless given.
      {"AddType qel application/x-qel\nSuffix .q2 application/x-q2 x-gzip 0.4 extra\nAddType *.* application/x-any\n"
       "AddEncoding zz x-zz\nAddLang .de de 0.8\nAddCharset l1 iso-8859-1\n",
       [](HTConfigData* c) {
         // Configured as "qel" without a dot, found as ".qel". The encoding is empty because the
         // line names none.
         EXPECT_EQ(suffixOf(c, "/a.qel"), (Suffix{"application/x-qel", "", "", "", 1.0}));
         // The fifth word, "extra", is accepted and leaves no trace in the result. One word more
         // and the line is refused, as the six-word Suffix line in DocumentsAndTypes shows.
         EXPECT_EQ(suffixOf(c, "/a.q2"), (Suffix{"application/x-q2", "x-gzip", "", "", 0.4}));
         // No line declares .unheard, so the *.* entry answers for it.
         EXPECT_EQ(suffixOf(c, "/a.unheard"), (Suffix{"application/x-any", "", "", "", 1.0}));
         // With two suffixes on the path, .zz contributes the encoding. Only that one part is
         // compared here and in the next two checks, so they do not pin down the type.
         EXPECT_EQ(suffixOf(c, "/a.qel.zz").encoding, "x-zz");
         EXPECT_EQ(suffixOf(c, "/a.qel.de").language, "de");
         EXPECT_EQ(suffixOf(c, "/a.qel.l1").charset, "iso-8859-1");
       }},
      {"AddType qel application/x-qel 8bit many\n",
       [](HTConfigData* c) { EXPECT_DOUBLE_EQ(suffixOf(c, "/a.qel").quality, 1.0); }},
      // Case-sensitive suffixes must be asked for before the tables fill.
      {"SuffixCaseSense on\nAddType QEL application/x-qel\n",
       [](HTConfigData* c) {
         EXPECT_EQ(R(c).suffixCaseSense, 1);
         // Only inequality is asked for, so the check does not depend on which type an unmatched
         // suffix falls back to.
         EXPECT_NE(suffixOf(c, "/a.qel").type, "application/x-qel");
         EXPECT_EQ(suffixOf(c, "/a.QEL").type, "application/x-qel");
       }},
      {"AddType qel application/x-qel\nSuffixCaseSense on\n",
       [](HTConfigData* c) { EXPECT_EQ(R(c).suffixCaseSense, 0); },
       "The directive SuffixCaseSense must come after any AddType"},
      {"Welcome start.html\nWelcome local.html 127.0.0.1\n",
       [](HTConfigData* c) {
         EXPECT_STREQ(HTWelcome_name(&R(c), 0, "192.0.2.1"), "start.html");
         EXPECT_EQ(HTWelcome_name(&R(c), 1, "192.0.2.1"), nullptr);
         EXPECT_STREQ(HTWelcome_name(&R(c), 1, "127.0.0.1"), "local.html");
       }},
  });
}

// Junction settings also show how words combine: "usecookie" raises an "on" from 1 to 2, in either
// case of letters, but has no effect after "off". An unknown rewrite scope gives 0 even if an
// earlier line had set 1.
TEST_F(MainDirectives, LogsJunctionsAndIgnoredNames) {
  runAll({
      {"LogTime GMT\nLogToGUI on\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->log.gmtTime, 1);
         EXPECT_EQ(c->log.consoleByDefault, 1);
       }},
      {"LogTime Mars\n", [](HTConfigData* c) { EXPECT_EQ(c->log.gmtTime, 0); },
       "Unknown logtime [use GMT or LocalTime]: Mars"},
      {"TraceModule no-such-module\n", [](HTConfigData*) {}, "\"no-such-module\" is not a valid value for tracemodule"},
      {"AccessLogExcludeReturnCode 300 abc\n", [](HTConfigData*) {}, "\"abc\" is not a valid value"},
      {"AccessLogExcludeMethod GET BREW\n", [](HTConfigData*) {}, "\"BREW\" is not a valid value"},
      {"JunctionRewrite on usecookie\n", [](HTConfigData* c) { EXPECT_EQ(c->junctionRewrite, 2); }},
      {"JunctionRewrite on\n", [](HTConfigData* c) { EXPECT_EQ(c->junctionRewrite, 1); }},
      {"JunctionRewrite off UseCookie\n", [](HTConfigData* c) { EXPECT_EQ(c->junctionRewrite, 0); }},
      {"JunctionSkipURLPrefix /static\nNoJunctionURLPrefix /img/*\nJunctionReplaceURLPrefix /old/* /new/*\n",
       [](HTConfigData* c) {
         Strings match, replacement;
         // The three prefix directives share one linked list in file order. Each entry must carry
         // a replacement template, because it is read here for skip rules as well.
         for (HTRuleEntry* e = c->junctionPrefixes; e; e = e->next) {
           match.push_back(e->templateText);
           replacement.push_back(HTTemplate_pattern(e->replacement));
         }
         // A prefix given without a star gets one, so /static becomes /static*; the other two
         // already end in a star and stay as they are.
         EXPECT_EQ(match, (Strings{"/static*", "/img/*", "/old/*"}));
         EXPECT_EQ(replacement, (Strings{"/static*", "/img/*", "/new/*"}));
         // Set by the one JunctionReplaceURLPrefix line in this text.
         EXPECT_EQ(c->junctionReplaceUrlPrefix, 1);
       }},
      {"JunctionSkipURLPrefix static/*\n", [](HTConfigData* c) { EXPECT_EQ(c->junctionPrefixes, nullptr); },
       "\"static/*\" is not a valid value"},
      {"JunctionRewriteScope PathSpecific\n", [](HTConfigData* c) { EXPECT_EQ(c->junctionRewriteScope, 1); }},
      {"JunctionRewriteScope PathSpecific\nJunctionRewriteScope nowhere\n",
       [](HTConfigData* c) { EXPECT_EQ(c->junctionRewriteScope, 0); }},
      {"JunctionRewriteSetCookiePath JSESSIONID sid\n",
       [](HTConfigData* c) {
         // One line may name several cookies; they are kept in the order given.
         EXPECT_EQ(texts(c->junctionCookieNames), (Strings{"JSESSIONID", "sid"}));
       }},
      {"RewriteSetCookieDomain .inside.example .outside.example\n",
       [](HTConfigData* c) {
         // An ASSERT, because slot 0 is read and dereferenced next. On failure it leaves only this
         // lambda, not the test function.
         ASSERT_EQ(HTList_length(R(c).setCookieDomains), 1);
         auto* pair = static_cast<HTLibPair*>(HTList_slot(R(c).setCookieDomains, 0));
         EXPECT_STREQ(pair->from, ".inside.example");
         EXPECT_STREQ(pair->to, ".outside.example");
       }},
      // The module section is skipped whole, whatever its lines say.
      {"LogArchive compress\nPurgeAge 3\nCompressCommand gzip -9\n<ModuleBegin> router\nfoo bar\nMetaDir .inside\n"
       "<ModuleEnd> router\nMetaDir .after\n",
       [](HTConfigData* c) { EXPECT_STREQ(c->metaDir, ".after"); }},
      {"MetaDir .before\n<ModuleBegin> router\nfoo bar\n",
       [](HTConfigData* c) { EXPECT_STREQ(c->metaDir, ".before"); }},
  });
}

// Whether a finished request would be logged under the configuration.
bool logged(HTConfigData* c, int status, const char* path = "/index.html", int method = HT_METHOD_GET,
            const char* host = "192.0.2.7", const char* type = "text/html", const char* agent = "curl/8") {
  // The initialisers follow the field order of HTLogFilterInput, which differs from the parameter
  // order of logged(): type comes before path. The request line is the same for every call, so a
  // test can steer the decision only through the separate fields.
  HTLogFilterInput in{status, method, type, path, host, agent, "GET / HTTP/1.1"};
  // Only the log member of the decision is used; any non-zero value counts as logged.
  return HTLogFilter_decide(c, &in, nullptr).log != 0;
}

// Each group mixes requests that must be dropped with near misses that must be kept, so a filter
// that matches too much fails as surely as one that matches too little.
TEST_F(MainDirectives, LogFiltersKeepRequestsOutOfTheLog) {
  runAll({
      // A hundred stands for its class; any other code for itself.
      {"AccessLogExcludeReturnCode 300 404\n",
       [](HTConfigData* c) {
         // The 300 covers 300 to 399, so both ends of the class are checked. The 404 covers only
         // itself, which is why 405 below is still logged.
         EXPECT_FALSE(logged(c, 300));
         EXPECT_FALSE(logged(c, 399));
         EXPECT_FALSE(logged(c, 404));
         EXPECT_TRUE(logged(c, 405));
         EXPECT_TRUE(logged(c, 503));
         EXPECT_TRUE(logged(c, 200));
       }},
      // A method the configuration defines is known to the filter.
      {"Enable BREW withbody\nAccessLogExcludeMethod BREW\n",
       [](HTConfigData* c) {
         // The number is assigned while the configuration is read, so it is looked up by name in
         // this configuration's own method table and not written as a constant.
         int brew = HTMethodTab_numberIn(R(c).methods, "BREW");
         // Zero means the name is unknown. Without this stop the next check would be about no
         // method at all.
         ASSERT_NE(brew, 0);
         EXPECT_FALSE(logged(c, 200, "/pot", brew));
         // The same path with the default GET is logged, so it is the method that kept the request
         // out above.
         EXPECT_TRUE(logged(c, 200, "/pot"));
       }},
      {"NoLog 10.1.*\nAccessLogExcludeURL /health* /ping\nAccessLogExcludeMethod HEAD\n"
       "AccessLogExcludeMimeType image/gif\nAccessLogExcludeUserAgent Probe Agent 1.0\n",
       [](HTConfigData* c) {
         // The baseline: the default request passes all five filters. A refusal below is then due
         // to the argument that was changed.
         EXPECT_TRUE(logged(c, 200));
         EXPECT_FALSE(logged(c, 200, "/index.html", HT_METHOD_GET, "10.1.2.3"));
         // /health* matches by prefix, while /ping has no star and is tested with exactly that
         // path.
         EXPECT_FALSE(logged(c, 200, "/health/db"));
         EXPECT_FALSE(logged(c, 200, "/ping"));
         EXPECT_FALSE(logged(c, 200, "/index.html", HT_METHOD_HEAD));
         // Both path and type differ from the baseline here, but /a.gif matches neither excluded
         // URL, so the type decides.
         EXPECT_FALSE(logged(c, 200, "/a.gif", HT_METHOD_GET, "192.0.2.7", "image/gif"));
         EXPECT_FALSE(logged(c, 200, "/index.html", HT_METHOD_GET, "192.0.2.7", "text/html", "Probe Agent 1.0"));
         // The words after AccessLogExcludeUserAgent form one name with its spaces. Were they
         // three separate patterns, "Probe" alone would be dropped.
         EXPECT_TRUE(logged(c, 200, "/index.html", HT_METHOD_GET, "192.0.2.7", "text/html", "Probe"));
       }},
  });
}

// Numbers may be adjusted without a message: MaxPersistRequest -1 becomes INT_MAX, and
// MaxContentLengthBuffer is held to at most 10485760 bytes, which is what 20M gives. A bare buffer
// size counts kilobytes: 100 gives 100 * 1024 = 102400.
TEST_F(MainDirectives, TimeoutsAndConnections) {
  runAll({
      {"InputTimeout 2 mins\nOutputTimeout 1 hour\nScriptTimeout 45\nPersistTimeout 30 sec\nFlexibleTimeouts off\n",
       [](HTConfigData* c) {
         // Stored in seconds: 2 * 60 = 120, and 1 hour is 3600. A number without a unit, like the
         // 45 below, is already seconds.
         EXPECT_EQ(c->inputTimeout, 120);
         EXPECT_EQ(c->outputTimeout, 3600);
         EXPECT_EQ(c->scriptTimeout, 45);
         EXPECT_EQ(c->persistTimeout, 30);
         EXPECT_EQ(c->flexibleTimeouts, 0);
       }},
      {"InputTimeout soon\n", [](HTConfigData* c) { EXPECT_EQ(c->inputTimeout, 120); },
       "Invalid timeout specifier: soon"},
      // The client side follows the origin side until it is set itself.
      {"ReadTimeout 90\nReadTimeout 2 mins\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->readTimeout, 120);
         // The second ReadTimeout moves both values, so following is not a one-time copy made by
         // the first line.
         EXPECT_EQ(c->clientReadTimeout, 120);
       }},
      {"ReadTimeout 90\nClientReadTimeout 30\nReadTimeout 100\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->readTimeout, 100);
         // Once set by its own directive the client value is fixed: the later ReadTimeout 100
         // changes only the origin side.
         EXPECT_EQ(c->clientReadTimeout, 30);
       }},
      {"MaxPersistRequest -1\n", [](HTConfigData* c) { EXPECT_EQ(c->maxPersistRequest, INT_MAX); }},
      {"MaxPersistRequest many\n", [](HTConfigData* c) { EXPECT_EQ(c->maxPersistRequest, 5); },
       "\"many\" is not a valid value for maxpersistrequest"},
      {"MaxContentLengthBuffer 100\n", [](HTConfigData* c) { EXPECT_EQ(c->maxContentLengthBuffer, 102400); }},
      {"MaxContentLengthBuffer 20M\n", [](HTConfigData* c) { EXPECT_EQ(c->maxContentLengthBuffer, 10485760); }},
      {"MaxContentLengthBuffer big\n", [](HTConfigData* c) { EXPECT_EQ(c->maxContentLengthBuffer, 51200); },
       "\"big\" is not a valid value"},
      {"SocksServer socks.example\n",
       [](HTConfigData* c) {
         EXPECT_EQ(R(c).socksEnabled, 1);
         EXPECT_STREQ(R(c).socksServer, "socks.example");
       }},
      {"EnableTCPNoDelay all\nReadTimeoutAutoAdjustment on\nPolling100Continue on\n",
       [](HTConfigData*) {
         // These values belong to the process and not to the configuration, so the lambda ignores
         // its argument. The next case expects 2 in the same field, which takes another first
         // load, since reloads leave it alone.
         EXPECT_EQ(HTMyStaticConfig.enableTcpNoDelay, 3);
         EXPECT_EQ(HTMyStaticConfig.readTimeoutAutoAdjustment, 1);
         EXPECT_EQ(HTMyStaticConfig.polling100Continue, 1);
       }},
      {"EnableTCPNoDelay https\n", [](HTConfigData*) { EXPECT_EQ(HTMyStaticConfig.enableTcpNoDelay, 2); }},
  });
}

// Units differ by directive, so a bare number is easily misread. CacheFileUpdatingTimeout is kept
// in milliseconds: a bare 2 gives 2000, and "2 sec 500 millisec" adds up to 2500.
TEST_F(MainDirectives, CacheStoreAndGarbageCollection) {
  runAll({
      {"CacheDev /dev/cache0\nCacheDev /var/cache/qel.dev\nBlockSize 4096\nCacheMemory 64\nCacheMonTool on\n"
       "CacheAlgorithm responsetime\nHeaderBlockCachePercent 50\n",
       [](HTConfigData* c) {
         EXPECT_EQ(texts(c->cacheDevices), (Strings{"/dev/cache0", "/var/cache/qel.dev"}));
         // The count is a field of its own and must stay in step with the length of the device
         // list.
         EXPECT_EQ(c->cacheDeviceCount, 2);
         EXPECT_EQ(c->blockSize, 4096);
         // The field holds kilobytes, while a bare number means megabytes: 64 * 1024 = 65536. With
         // a unit, as in "512 K" below, the field is simply 512.
         EXPECT_EQ(c->cacheMemory, 65536);
         EXPECT_EQ(c->cacheMonTool, 1);
         EXPECT_STREQ(c->cacheAlgorithm, "responsetime");
         EXPECT_EQ(c->headerBlockCachePercent, 50);
       }},
      {"CacheMemory 512 K\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheMemory, 512); }},
      {"CacheMemory lots\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheMemory, 0); }, "\"lots\" is not a valid value"},
      {"HeaderBlockCachePercent 150\n", [](HTConfigData* c) { EXPECT_EQ(c->headerBlockCachePercent, 90); },
       "\"150\" is not a valid value"},
      {"Gc off\nGcPerDevice on\nGcFileMax 100\nGcRecentAccess 2\nGcLoadTimeThreshold 10\n",
       [](HTConfigData* c) {
         // The field has the opposite sense of the directive: "Gc off" stores 1, and a later
         // "GarbageCollection on" puts it back to 0.
         EXPECT_EQ(c->gcOff, 1);
         EXPECT_EQ(c->gcPerDevice, 1);
         // A bare number is in kilobytes and the field in bytes: 100 * 1024 = 102400.
         EXPECT_EQ(c->gcFileMax, 102400u);
         // A bare number counts minutes here, 2 * 60 = 120, unlike the load time threshold below,
         // where 10 stays 10 seconds.
         EXPECT_EQ(c->gcRecentAccess, 120);
         EXPECT_EQ(c->gcLoadTimeThreshold, 10);
       }},
      {"Gc off\nGarbageCollection on\n", [](HTConfigData* c) { EXPECT_EQ(c->gcOff, 0); }},
      {"GcRecentAccess whenever\n", [](HTConfigData* c) { EXPECT_EQ(c->gcRecentAccess, 60); },
       "Invalid garbage collection recent-access spec: whenever"},
      {"GcLowWater 30\nGcHighWater 40\n",
       [](HTConfigData* c) {
         EXPECT_EQ(c->gcLowWater, 30);
         // The high mark has a floor of 50, so the 40 asked for is raised; the low mark of 30 is
         // kept as given. At the other end, 96 is cut to 95.
         EXPECT_EQ(c->gcHighWater, 50u);
       }},
      {"GcHiWater 96\n", [](HTConfigData* c) { EXPECT_EQ(c->gcHighWater, 95u); },
       "GcHighWater may not be set above 95 (percent). A setting of 95% will be used."},
      {"GcHighWater -1\nGcLowWater 95\nGcLoWater 20\n",
       [](HTConfigData* c) {
         // A negative high mark ends up as 90.
         EXPECT_EQ(c->gcHighWater, 90u);
         // GcLoWater writes the same field as GcLowWater, so the later 20 replaces the 95.
         EXPECT_EQ(c->gcLowWater, 20);
       }},
      {"GcLowWater -5\n", [](HTConfigData* c) { EXPECT_EQ(c->gcLowWater, 60); },
       "GcLowWater must give a positive value."},
      {"CacheLoadThreshold 1 min\n", [](HTConfigData* c) { EXPECT_EQ(c->gcLoadTimeThreshold, 60); }},
      {"CacheLoadThreshold never\n", [](HTConfigData* c) { EXPECT_EQ(c->gcLoadTimeThreshold, 30); },
       "Invalid cache load time threshold: never"},
      {"ExternalCacheManager edge 2 hours\n",
       [](HTConfigData* c) {
         // Must hold before slot 0 is read. The refused lines in the next two cases leave the list
         // pointer null.
         ASSERT_EQ(HTList_length(c->externalCacheManagers), 1);
         auto* m = static_cast<HTExternalCacheManager*>(HTList_slot(c->externalCacheManagers, 0));
         EXPECT_STREQ(m->name, "edge");
         // Stored in seconds: 2 * 3600 = 7200.
         EXPECT_EQ(m->maxExpiry, 7200);
       }},
      {"ExternalCacheManager edge\n", [](HTConfigData* c) { EXPECT_EQ(c->externalCacheManagers, nullptr); },
       "Invalid extcache manager directive: edge"},
      {"ExternalCacheManager edge never\n", [](HTConfigData* c) { EXPECT_EQ(c->externalCacheManagers, nullptr); },
       "Invalid max expiry for extcache manager: edge never"},
      {"CacheFileUpdatingTimeout 2\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheFileUpdatingTimeout, 2000); }},
      {"CacheFileUpdatingTimeout 2 sec 500 millisec\n",
       [](HTConfigData* c) { EXPECT_EQ(c->cacheFileUpdatingTimeout, 2500); }},
      {"CacheFileUpdatingTimeout later\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheFileUpdatingTimeout, 0); },
       "Invalid cache file updating timeout: later"},
  });
}

// The value of the first entry of a per-URL list whose template is `pattern`.
const pt* entry(const pt* list, const char* pattern) {
  // Goes by the text of the template and does not match URLs against it, so "*" finds only the
  // entry spelled "*". The first hit wins, and null means there is none; callers must rule that
  // out before reading a value.
  for (const pt* e = list; e; e = e->next) {
    if (strcmp(HTTemplate_pattern(e->tmpl), pattern) == 0) return e;
  }
  return nullptr;
}

// Counts by following next to the null at the end, so a list that was never started has length 0.
int length(const pt* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

// Sizes use two units: cacheFileSizeLimit is in kilobytes, so "3 G" held to 2 G gives 2 * 1024 *
// 1024 = 2097152, while cacheMinSize is in bytes, so a bare 2 gives 2048. Bare expiry times count
// days, and a leading "*" or no template at all sets the default value instead of a list entry.
TEST_F(MainDirectives, WhatIsCachedAndForHowLong) {
  runAll({
      {"NoCaching http://a/* http://b/*\nCacheOnly http://c/*\n",
       [](HTConfigData* c) {
         EXPECT_EQ(patterns(c->noCaching), (Strings{"http://a/*", "http://b/*"}));
         EXPECT_EQ(patterns(c->cacheOnly), (Strings{"http://c/*"}));
       }},
      {"CacheFileSizeLimit 3 G\n", [](HTConfigData* c) { EXPECT_EQ(R(c).cacheFileSizeLimit, 2097152); }},
      {"CacheLimit2 512\n", [](HTConfigData* c) { EXPECT_EQ(R(c).cacheFileSizeLimit, 512); }},
      {"CacheFileSizeLimit 2 G\nCacheMinSize 20 M\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheMinSize, 10485760u); }},
      {"CacheMinSize 2\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheMinSize, 2048u); }},
      {"CacheMaxExpiry * 2\n", [](HTConfigData* c) { EXPECT_EQ(c->maxExpiryDefault, 2 * 86400); }},
      {"CacheMaxExpiry 3\n", [](HTConfigData* c) { EXPECT_EQ(c->maxExpiryDefault, 3 * 86400); }},
      // A per-URL line that cannot be read leaves the list as it was.
      {"CacheMaxExpiry http://a/* 1 day\nCacheMaxExpiry http://b/* soon\n",
       [](HTConfigData* c) {
         // One entry, from the first line; the "soon" line must not leave a half-made entry
         // behind.
         EXPECT_EQ(length(c->maxExpiry), 1);
         ASSERT_NE(entry(c->maxExpiry, "http://a/*"), nullptr);
         EXPECT_EQ(entry(c->maxExpiry, "http://a/*")->value, 86400);
         // Lines with a URL template leave the default alone: 5184000 seconds is 60 days.
         EXPECT_EQ(c->maxExpiryDefault, 5184000);
       },
       "Invalid CacheMaxExpiry time spec: http://b/* soon"},
      {"CacheUnused 7\nCacheDefaultExpiry http://x/* 2 hours\nCacheRefreshInterval 1 week\nCacheClean 10\n",
       [](HTConfigData* c) {
         // A bare 7 counts days, whereas the units in "2 hours" and "1 week" are taken as written.
         EXPECT_EQ(c->unusedExpiryDefault, 7 * 86400);
         ASSERT_NE(entry(c->defaultExpiry, "http://x/*"), nullptr);
         EXPECT_EQ(entry(c->defaultExpiry, "http://x/*")->value, 7200);
         EXPECT_EQ(c->refreshIntervalDefault, 7 * 86400);
         EXPECT_EQ(c->cacheClean, 10 * 86400);
       }},
      {"CacheUnused often\n", [](HTConfigData* c) { EXPECT_EQ(c->unusedExpiryDefault, 1209600); },
       "Invalid cache_unused_def time spec: often"},
      {"CacheDefaultExpiry * often\n", [](HTConfigData*) {}, "Invalid default expiry time spec: often"},
      {"CacheRefreshInterval http://x/*\n", [](HTConfigData* c) { EXPECT_EQ(c->refreshInterval, nullptr); },
       "Invalid default refresh time spec: http://x/*"},
      {"CacheClean x\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheClean, 2592000); },
       "Invalid cache_clean_def time spec: x"},
      {"CacheLastModifiedFactor 0.2\nCacheLMFactor http://a/* off\nCacheLastModifiedFactor http://b/* 0.5\n",
       [](HTConfigData* c) {
         // Three entries are needed before the lookups below, whose results are dereferenced
         // without a check.
         ASSERT_EQ(length(c->lmFactor), 3);
         // Unlike the expiry times there is no separate default field here: a factor without a
         // template is stored as a list entry under "*".
         EXPECT_FLOAT_EQ(entry(c->lmFactor, "*")->factor, 0.2f);
         // "off" is stored as -1, a value that can be told apart from a factor of 0.
         EXPECT_FLOAT_EQ(entry(c->lmFactor, "http://a/*")->factor, -1.0f);
         EXPECT_FLOAT_EQ(entry(c->lmFactor, "http://b/*")->factor, 0.5f);
       }},
      {"CacheLastModifiedFactor http://a/* 0.1 extra\n", [](HTConfigData* c) { EXPECT_EQ(c->lmFactor, nullptr); },
       "Too many params for CacheLastModifiedFactor: 4"},
      {"CacheLastModifiedFactor http://a/* big\n", [](HTConfigData* c) { EXPECT_EQ(c->lmFactor, nullptr); },
       "Invalid CacheLastModifiedFactor: big"},
      {"CacheTimeMargin 5 min\nKeepExpired on\nCacheExpiryCheck on\nCacheNoConnect on\n",
       [](HTConfigData* c) {
         // 5 * 60 = 300 seconds; the refused "none" in the next case gives 120.
         EXPECT_EQ(c->cacheTimeMargin, 300);
         EXPECT_EQ(c->keepExpired, 1);
         EXPECT_EQ(c->cacheExpiryCheck, 1);
         EXPECT_EQ(c->cacheNoConnect, 1);
       }},
      {"CacheTimeMargin none\n", [](HTConfigData* c) { EXPECT_EQ(c->cacheTimeMargin, 120); },
       "Invalid cache time margin spec: none"},
  });
}

}  // namespace
