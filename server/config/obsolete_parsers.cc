// "Necropolis" and "NoNext": the first two parsers, which see every
// directive before the others. Necropolis claims obsolete names (message 71)
// and warns about deprecated ones before passing them on; NoNext records
// where each once-only directive was set and warns when a load sets it again.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/memory.h"
#include "server/config/config_data.h"
#include "server/config/once_only.h"
#include "server/config/parsers.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

// Deprecated: message 71, then the later parsers still see the directive.
const char* const kDeprecated[] = {
    // Still applied by a later parser.
    "addcharset",
    "addclient",
    "alwayswelcome",
    "cgierrorlog",
    "dirreadme",
    "dirshowbrackets",
    "homedir",
    "logtime",
    "metadir",
    "metasuffix",
    "socksserver",
    "userdir",
    // Known to no later parser: message 39 follows.
    "accesslogarchive",
    "accesslogexpire",
    "accesslogsizelimit",
    "addlanguage",
    "diraccess",
    "errorlogarchive",
    "errorlogexpire",
    "errorlogsizelimit",
    "loggingreportingdebugoutput",
    "refererlog",
    "reportdataarchive",
    "reportdatacompressionprogram",
    "reportdatacompressionsuffix",
    "reportdataexpire",
    "reportdatasizelimit",
    "reportdatauncompressionprogram",
    "reportprocessoldlogs",
};

// Obsolete: message 71, claimed, no effect.
const char* const kObsolete[] = {
    "accessreportdodnslookup",
    "accessreportroot",
    "agentlog",
    "cachefiles",
    "cachelocalfile",
    "cachelocalmaxbytes",
    "cachelocalmaxfiles",
    "cachelimit1",
    "cachelocktimeout",
    "cachemaxinuse",
    "cacheroot",
    "cachesize",
    "diskblocksize",
    "directoryloading",
    "doreporting",
    "enablejavaservletsupport",
    "execdirpass",
    "ftpgateway",
    "gcdailygc",
    "gcallowed",
    "gcdisksync",
    "gcinflationfactor",
    "gckneeballfile",
    "gcmaxdestroyers",
    "gcmaxpartitioninterval",
    "gcmemusage",
    "gcminpartitioninterval",
    "gcnumtorpedos",
    "gophergateway",
    "htbin",
    "httpgateway",
    "iconpath",
    "identitycheck",
    "idlethreadtimeout",
    "inflationaryspiral",
    "keyfile",
    "livelocalcache",
    "maxactivejavathreads",
    "maxscripts",
    "minactivethreads",
    "newsgateway",
    "normalmode",
    "parentgroupid",
    "parentuserid",
    "proxynumtables",
    "refererlog",
    "serverpriority",
    "servertype",
    "servlet",
    "servletdir",
    "servletlog",
    "servlettrusteddir",
    "sslclientauth",
    "sslmode",
    "unlabeledlog",
    "useacls",
    "usemetafiles",
    "waisgateway",
};

// Once-only directives, in table order.
const char* const kOnceOnly[] = {
    "acceptanything",
    "accesslog",
    "adminport",
    "autocacherefresh",
    "bindspecific",
    "blocksize",
    "breakrequestloop",
    "cacheaccesslog",
    "cachealgorithm",
    "caching",
    "cacheiotimeout",
    "cachematchlanguage",
    "cacheexpirycheck",
    "cachenoconnect",
    "cachetimemargin",
    "cachefilesizelimit",
    "cachelocaldomain",
    "cachememory",
    "cachemontool",
    "cachebyincomingurl",
    "cachefileupdatingtimeout",
    "cacherefreshtime",
    "clientreadtimeout",
    "connthreads",
    "compressage",
    "compressdeleteage",
    "compressionfilterenable",
    "compressionfiltercompressionlevel",
    "compressionfiltermemlevel",
    "compressionfilterwindowsize",
    "delayperiod",
    "delveinto",
    "delvedepth",
    "delveacrosshosts",
    "dirshowicons",
    "dirshowdate",
    "dirshowsize",
    "dirshowdescription",
    "dirshowcase",
    "dirshowhidden",
    "dirshowbytes",
    "dirshowmaxdescrlength",
    "dirshowmaxlength",
    "dirshowminlength",
    "dnslookup",
    "enabletcpnodelay",
    "errorlog",
    "exportcacheimageto",
    "flexiblesocks",
    "forwardproxyauthheader",
    "gc",
    "gcperdevice",
    "gclowwater",
    "gchighwater",
    "healthmonitor",
    "hostname",
    "httpscheckroot",
    "ignoreclientsidecachecontrol",
    "ignorelogging",
    "imbeds",
    "importcacheimagefrom",
    "imstoserver",
    "inputtimeout",
    "iocpdelayedputsession",
    "junctionrewrite",
    "junctionrewritescope",
    "keepexpired",
    "keyring",
    "keyringstash",
    "listenbacklog",
    "loadinlineimages",
    "loadtopcached",
    "logarchive",
    "logentrytimeformat",
    "maxactivethreads",
    "maxcontentlengthbuffer",
    "maxpersistrequest",
    "maxqueuedepth",
    "maxurls",
    "maxruntime",
    "nocacheonrange",
    "numclients",
    "optimizerulemapping",
    "oruenabled",
    "orucellsize",
    "orunumstripes",
    "orucellsperstripe",
    "outputtimeout",
    "pkcs11driverpath",
    "pkcs11defaultcert",
    "pkcs11tokenpassword",
    "pkcs11tokenstash",
    "persisttimeout",
    "rcathreads",
    "serverconntimeout",
    "forwardsslport",
    "proxyignorenocache",
    "proxypersistence",
    "proxysendclientaddress",
    "pureproxy",
    "purgeage",
    "purgesize",
    "qualityofservice",
    "readtimeout",
    "rewritesetcookiedomain",
    "scripttimeout",
    "sendrevproxyname",
    "serverroot",
    "smtpserver",
    "snmp",
    "snmpcommunity",
    "ssltunneling",
    "sslenable",
    "sslport",
    "sslcaching",
    "sslv2timeout",
    "sslv3timeout",
    "sslversion",
    "sslrenegotiation",
    "suffixcasesense",
    "supportvaryheader",
    "tlsv1enable",
    "tlsonly",
    "tlscbcpadding",
    "tlsversion",
    "tlsv11cipherspecs",
    "tlsv12cipherspecs",
    "timestamp",
    "timestampid",
    "transmogrifiedwarning",
    "unescapedocumenturl",
    "v2cipherspecs",
    "v3cipherspecs",
    "version",
    "virtualhosttranslation",
    "webmasteremail",
    "webmastersocksserver",
};
// The build stops when a name is added or dropped without changing this figure.
// HTConfig_buildWarnArray takes its size from the table itself, so nothing else has to be
// adjusted.
static_assert(sizeof kOnceOnly / sizeof kOnceOnly[0] == 137, "the once-only table has 137 names");
// The same guard for the obsolete names; the deprecated table has none.
static_assert(sizeof kObsolete / sizeof kObsolete[0] == 58, "the obsolete table has 58 names");

// Once-only directives whose parameter is a secret: shown only as "x"s.
const char* const kSecret[] = {"pkcs11tokenpassword", "snmpcommunity"};

// The table is taken by reference so that its length is deduced and no end marker is needed. The
// comparison is exact, so the word must already be in the tables' form: lower case, without "-"
// and "_".
template <size_t N>
bool listed(const char* const (&table)[N], const char* word) {
  for (const char* name : table) {
    if (strcmp(name, word) == 0) return true;
  }
  return false;
}

// Copies n bytes and adds the terminator, so the source need not end at n; NoNext_configParser
// uses this to leave off a line end. The caller owns the copy and releases it with free.
char* copyOf(const char* text, size_t n) {
  char* copy = static_cast<char*>(HTMemory_malloc(n + 1, "HTConfig", "NoNext_configParser", __LINE__));
  memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

}  // namespace

// The return value decides what happens next. For "logtime" the message is given and 0 lets the
// "Main" parser apply it; for "iconpath" the same message is given and 1 ends the search. A name
// in neither table passes through silently.
int Necropolis_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)rest, (void)count, (void)file;
  const char* word = words[0];
  // Deprecated names are tested first, so "refererlog", which stands in both tables, gets one
  // message and is passed on rather than claimed.
  if (listed(kDeprecated, word)) {
    HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_DIRECTIVE_NOT_SUPPORTED), word);
    return 0;
  }
  if (listed(kObsolete, word)) {
    HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_DIRECTIVE_NOT_SUPPORTED), word);
    return 1;
  }
  return 0;
}

// Returns 0 on every path, since the directive still has to reach the parser that applies it. The
// record is therefore made before the value is checked, and a value refused later is remembered
// all the same.
int NoNext_configParser(HT_PARSER_ARGS) {
  (void)count, (void)file;
  // Without a configuration or its warning array there is nowhere to record, and the directive
  // passes unnoticed.
  HTWarnItem* items = configuration ? configuration->onceOnlyDirectives : nullptr;
  if (!items) return 0;
  const char* word = words[0];
  // The array carries no length; the item without a name, added by HTConfig_buildWarnArray, ends
  // the walk.
  for (HTWarnItem* item = items; item->name; ++item) {
    if (strcmp(item->name, word) != 0) continue;
    // The length leaves out line ends, which would otherwise break up the message and be stored
    // with the text: "60\r\n" has four characters, of which two are kept.
    size_t n = rest ? strlen(rest) : 0;
    while (n && (rest[n - 1] == '\n' || rest[n - 1] == '\r')) --n;
    bool secret = listed(kSecret, word);
    // A parameter that is not null means the directive was already set. One set without parameters
    // is stored as an empty string, not null, so its repetition is noticed too.
    if (item->param) {
      // For a secret both the old and the new text are replaced by as many "x" as they have
      // characters, so neither value reaches the log.
      std::string oldText = secret ? std::string(strlen(item->param), 'x') : std::string(item->param);
      std::string newText = secret ? std::string(n, 'x') : std::string(rest, n);
      HTLog_error(
          "Directive \"%s\" already configured with parameter \"%s\" in file %s Line : %d. "
          "Overwriting with \"%s\".\n",
          lthd, item->name, oldText.c_str(), item->file ? item->file : "", item->line, newText.c_str());
      // Freed only after the message, which still prints the old file name. Both fields are given
      // new copies below, so no freed pointer stays in the item.
      free(item->param);
      free(item->file);
    }
    // The text is copied because the item must outlast the line it came from. With no rest, n is 0
    // and an empty string is stored.
    item->param = copyOf(rest ? rest : "", n);
    const char* fileName = reader && reader->fileName ? reader->fileName : "";
    // The item gets its own copy of the file name and does not depend on the reader staying alive.
    // Without a reader the name is empty and the line is 0.
    item->file = copyOf(fileName, strlen(fileName));
    item->line = reader ? reader->lineNumber : 0;
  }
  return 0;
}

// The new item has no name yet, and code that walks an array takes such an item for its end.
HTWarnItem* HTWarnItem_new(void) {
  return static_cast<HTWarnItem*>(HTMemory_calloc(1, sizeof(HTWarnItem), "HTConfig", "HTWarnItem_new", __LINE__));
}

// The caller owns the array and must give it to HTConfig_freeWarnArray. Only the names are filled
// in; the null parameters mean that nothing has been set yet.
HTWarnItem* HTConfig_buildWarnArray(void) {
  constexpr size_t n = sizeof kOnceOnly / sizeof kOnceOnly[0];
  // One item more than there are names: the zero fill leaves its name null, which marks the end.
  auto* items = static_cast<HTWarnItem*>(
      HTMemory_calloc(n + 1, sizeof(HTWarnItem), "HTConfig", "HTConfig_buildWarnArray", __LINE__));
  // The names are copied to the heap because HTConfig_freeWarnArray frees them, which must not be
  // done to the string literals of the table.
  for (size_t i = 0; i < n; ++i) items[i].name = copyOf(kOnceOnly[i], strlen(kOnceOnly[i]));
  return items;
}

void HTConfig_freeWarnArray(HTWarnItem* array) {
  if (!array) return;
  // Items that were never set have null param and file, which free accepts. The walk needs each
  // name, so a name may be freed only once its item has been tested.
  for (HTWarnItem* item = array; item->name; ++item) {
    free(item->name);
    free(item->param);
    free(item->file);
  }
  free(array);
}
