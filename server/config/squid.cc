// The Squid import: the "Squid" parser and its post-load step.
#include "server/config/squid.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_hooks.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/parsers.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/config/tilde.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/proxy_chain.h"

// What the Squid directives of one load asked for, kept until the load's
// post-load step.
struct HTSquidImport {
  // Once set, cachePeer ignores further peers, so the first parent stays in force.
  bool parent = false;  // the first cache_peer or cache_host of type parent
  std::string parentHost;
  std::string parentPort;
  bool accelerator = false;  // httpd_accel_host, httpd_accel_port, httpd_accel
  std::string accelHost;
  std::string accelPort;
  bool auth = false;  // proxy_auth or proxy_auth_realm
  // Both this and passwordFile must be non-empty before HTSquid_postLoad builds the protection
  // setup.
  std::string serverId;
  std::string passwordFile;
  // Empty while no such directive was seen. The text has a closing quote after the directive name
  // but no opening one, because the message in HTSquid_postLoad supplies it.
  std::string accessControl;  // the first access-control directive, where it stood
};

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kDay = 86400;

// Directives that are recognized but refused. Names are in lower case without underscores, because
// listed compares them exactly. An access-control name must stand here as well as in
// kAccessControl, since the parser looks at the second table only after a match in this one.
const char* const kUnsupported[] = {
    "mcastgroups",
    "udpincomingaddress",
    "udpoutgoingaddress",
    "icpaccess",
    "udphitobj",
    "udphitobjsize",
    "logicpqueries",
    "missaccess",
    "singleparentbypass",
    "sourceping",
    "neighbortimeout",
    "icpquerytimeout",
    "mcasticpquerytimeout",
    "deadpeertimeout",
    "icphitstale",
    "testreachability",
    "mcastmissaddr",
    "mcastmissport",
    "mcastmissencodekey",
    "preferdirect",
    "delaypools",
    "delayclass",
    "delayaccess",
    "delayparameters",
    "delayinitialbucketlevel",
    "tcpoutgoingaddress",
    "cacheswaphigh",
    "hierarchystoplist",
    "debugoptions",
    "clientnetmask",
    "requestsize",
    "negativettl",
    "negativednsttl",
    "positivednsttl",
    "httpdacceluseshostheader",
    "logfilerotate",
    "htcpport",
    "uriwhitespace",
    "brokenposts",
    "rangeoffsetlimit",
    "uniquehostname",
    "halfclosedclients",
    "stripqueryterms",
    "refreshpattern",
    "refreshpattern/i",
    "cachestoplistpattern",
    "cachestoplistpattern/i",
    "mimetable",
    "cacheannounce",
    "announceto",
    "announceperiod",
    "announcehost",
    "announceport",
    "announcefile",
    "errhtmltext",
    "httpdaccelwithproxy",
    "cachehostdomain",
    "cachepeerdomain",
    "neighbortypedomain",
    "cachemem",
    "cachememlow",
    "cachememhigh",
    "ipcachesize",
    "ipcachelow",
    "ipcachehigh",
    "cachestorelog",
    "cacheswaplog",
    "emulatehttpdlog",
    "logmimehdrs",
    "identlookup",
    "ftpgetprogram",
    "ftpgetoptions",
    "cachednsprogram",
    "dnschildren",
    "dnsdefnames",
    "redirectprogram",
    "redirectchildren",
    "waisrelay",
    "shutdownlifetime",
    "dnstestnames",
    "appenddomain",
    "tcprecvbufsize",
    "denyinfo",
    "memorypools",
    "minimumdirecthops",
    "swaplevel1dirs",
    "swaplevel2dirs",
    "storeavgobjectsize",
    "storeobjectsperbucket",
    "unlinkdprogram",
    "pingerprogram",
    "clientdb",
    "netdblow",
    "netdbhigh",
    "netdbpingperiod",
    "queryicmp",
    "minimumretrytimeout",
    "maximumsingleaddrtries",
    "neverdirect",
    "cleanrate",
    "cachemgrpasswd",
    "fqdncachesize",
    "identlookupaccess",
    "dnsnameservers",
    "redirectrewriteshostheader",
    "waisrelayport",
    "memorypoolslimit",
    "bufferedlogs",
    "reloadintoims",
    "icondirectory",
    "maxopendiskfds",
    "authenticatechildren",
    "authenticatettl",
    "siteselecttimeout",
    "quickabortmin",
    "quickabortmax",
    "identtimeout",
    "errordirectory",
    "snmpport",
    "forwardsnmpdport",
    "snmpaccess",
    "snmpincomingaddress",
    "snmpoutgoingaddress",
    "aswhoisserver",
    "incomingicpaverage",
    "incominghttpaverage",
    "minicppollcnt",
    "minhttppollcnt",
    "acl",
    "nocache",
    "httpaccess",
    "cachehostacl",
    "cachepeeraccess",
    "alwaysdirect",
    "authenticateprogram",
};

// Access control built on Squid acls: nothing of it can be translated, and
// forwarding for everybody would drop the restrictions it states.
const char* const kAccessControl[] = {
    "acl",          "httpaccess",      "missaccess",          "nocache", "alwaysdirect", "neverdirect",
    "cachehostacl", "cachepeeraccess", "authenticateprogram",
};

// The headers the "standard" http_anonymizer removes.
const char* const kAnonymized[] = {"From", "Referer", "Server", "User-Agent", "WWW-Authenticate", "Link"};

using Line = HTDirective;

// The start-up settings are one global object, not part of the configuration being loaded, so a
// write here outlasts that configuration. Handlers that write to it first ask startup.
HTStaticConfig& S() { return HTMyStaticConfig; }

bool listed(const char* const* names, size_t n, const char* name) {
  for (size_t i = 0; i < n; ++i) {
    if (strcmp(names[i], name) == 0) return true;
  }
  return false;
}

// Creates the import record on first use. It belongs to the configuration until HTSquid_postLoad
// consumes it or HTSquid_free drops it.
HTSquidImport& import(const Line& l) {
  if (!l.c->squid) l.c->squid = new HTSquidImport;
  return *l.c->squid;
}

// Rows that set start-up values act in the first load only.
bool startup(const Line& l) {
  // On a restart the caller returns at once, which leaves the value from the first load in place.
  if (!l.first) HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", l.name());
  return l.first;
}

// ---- Start-up rows ----

void httpPort(const Line& l) {
  if (!startup(l)) return;
  // The command line wins. This test comes before the number is parsed, so with -p given even a
  // malformed port is just traced, not refused.
  if (S().portFromCommandLine) {
    HTTRACE(kTrace, "Ignoring.... Port %s directive (-p %d overrides it)\n", l.word(1), S().port);
    return;
  }
  long port = 0;
  // Accepts 1 to 65535; 0 is refused like text that is no number, and the earlier port then stays.
  if (!HTConfig_parseInt(l.word(1), &port) || port < 1 || port > 65535) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_PORT), l.word(1));
    return;
  }
  S().port = static_cast<int>(port);
  S().mainPort = static_cast<int>(port);
  S().portConfigured = 1;
  HTTRACE(kTrace, "Port........ %d\n", S().port);
}

// Serves both cachemgr and ftpuser, so when a file has both, the later line sets the address.
void webMaster(const Line& l) {
  if (!startup(l)) return;
  HTConfig_setText(&S().webMasterEMail, l.word(1));
  HTTRACE(kTrace, "WebMaster... e-mail set to \"%s\".\n", l.word(1));
}

// States of bindSpecific used here: -2 or lower means the socket is already bound, -1 means the
// host came from -h, and 1 is set by incomingAddress. The first two keep the host name from being
// changed.
bool bound() { return S().bindSpecific <= -2; }

void visibleHostName(const Line& l) {
  if (!startup(l)) return;
  if (bound()) {
    HTTRACE(kTrace, "Ignoring.... HostName %s directive (already bound to %s)\n", l.word(1), HTHostName());
  } else if (S().bindSpecific == -1) {
    HTTRACE(kTrace, "Ignoring.... HostName %s directive (-h %s overrode it)\n", l.word(1), HTHostName());
  } else {
    HTHostName_set(l.word(1));
    HTTRACE(kTrace, "HostName.... is \"%s\"\n", l.word(1));
  }
}

void effectiveUser(const Line& l) {
  if (!startup(l)) return;
  HTConfig_setText(&S().userId, l.word(1));
  HTTRACE(kTrace, "Default..... user id %s\n", l.word(1));
  // The group is optional and goes to the same field as cache_effective_group, so the later
  // directive decides it.
  if (l.word(2)) {
    HTConfig_setText(&S().groupId, l.word(2));
    HTTRACE(kTrace, "Default..... group id %s\n", l.word(2));
  }
}

void effectiveGroup(const Line& l) {
  if (!startup(l)) return;
  HTConfig_setText(&S().groupId, l.word(1));
  HTTRACE(kTrace, "Default..... group id %s\n", l.word(1));
}

// A file path of the first load, tilde-expanded; `trace` takes the path.
template <char* HTStaticConfig::*field>
void homePath(const Line& l, const char* trace) {
  if (!startup(l)) return;
  // tilde_to_home hands over the new path, which the field then owns; the old one is released only
  // after the expansion is done.
  char* path = tilde_to_home(l.word(1), l.lthd);
  free(S().*field);
  S().*field = path;
  // The path can be null, and %s needs a string, hence the empty one. `trace` is used as the
  // format and must hold exactly one %s.
  HTTRACE(kTrace, trace, path ? path : "");
}

template <char* HTStaticConfig::*field>
void logPath(const Line& l, const char* trace) {
  // Stores the word as written, with no tilde expansion, which is the difference from homePath.
  // The template argument picks the field, so one body serves several logs.
  if (!startup(l)) return;
  HTConfig_setText(&(S().*field), l.word(1));
  HTTRACE(kTrace, trace, l.word(1));
}

void incomingAddress(const Line& l) {
  if (!startup(l)) return;
  if (bound()) {
    HTTRACE(kTrace, "Ignoring.... BindSpecific %s (socket already bound)\n", l.word(1));
  } else if (S().bindSpecific == -1) {
    HTTRACE(kTrace, "Ignoring.... BindSpecific %s (-h overrode it)\n", l.word(1));
  } else {
    HTHostName_set(l.word(1));
    // Marks the address as one to bind to. The value 1 blocks neither this handler nor
    // visibleHostName, so a later directive of either kind can still change the host name.
    S().bindSpecific = 1;
    HTTRACE(kTrace, "HostName.... is \"%s\"\n", l.word(1));
  }
}

// ---- Rows of every load ----

void swapLow(const Line& l) {
  int percent = 0;
  if (!HTDirective_number(l, 1, 0, INT_MAX, &percent)) return;
  // Numbers above 100 are accepted but replaced by 60: 150 gives 60, while 100 stays 100.
  l.c->gcLowWater = percent > 100 ? 60 : percent;
  HTTRACE(kTrace, "gc.......... low water mark at %d%% of cache.\n", l.c->gcLowWater);
}

void logFqdn(const Line& l) {
  l.c->dnsLookup = HTDirective_on(l, 1);
  HTTRACE(kTrace, "DNS-lookup.. %s\n", l.c->dnsLookup ? "on" : "off");
}

// A time-out from the rest of the line (plain numbers count `unit`
// seconds); `trace`, when given, takes the seconds.
template <int HTConfigData::*field, int unit>
void timeout(const Line& l, const char* trace) {
  // The field is passed by address and filled in by HTDirective_time. The trace is written only
  // after success and only when a format was given; the cast to long matches its %ld.
  if (HTDirective_time(l, HTDirective_rest(l), unit, &(l.c->*field), HT_MSG_BAD_TIMEOUT) && trace) {
    HTTRACE(kTrace, trace, static_cast<long>(l.c->*field));
  }
}

void maximumObjectSize(const Line& l) {
  int64_t bytes = 0;
  if (!HTDirective_size(l, 'B', false, &bytes)) return;
  // The limit is kept in whole kilobytes, rounded down: 4096 bytes give 4, 1023 bytes give 0. The
  // cap is applied while the value is still 64 bits wide, so the later cast to int works on a
  // bounded number.
  int64_t kilobytes = bytes / 1024;
  if (kilobytes > HT_CACHE_FILE_SIZE_LIMIT_MAX) kilobytes = HT_CACHE_FILE_SIZE_LIMIT_MAX;
  l.runtime().cacheFileSizeLimit = static_cast<int>(kilobytes);
  HTTRACE(kTrace, "Cache....... files bigger than %dK will be discarded\n", static_cast<int>(kilobytes));
}

void insideFirewall(const Line& l) {
  // inside_firewall and firewall_ip share this one field, so the last of them in the file counts.
  HTConfig_setText(&l.runtime().directAccessDomain, l.word(1));
  HTTRACE(kTrace, "Proxy....... direct access for domain %s\n", l.word(1));
}

void localDomain(const Line& l) {
  // The argument is not read: the presence of local_domain or local_ip alone switches this caching
  // off.
  l.c->cacheLocalDomain = 0;
  HTTRACE(kTrace, "Caching..... of URLs without a domain is %s.\n", "off");
}

void sslProxy(const Line& l) { HTDirective_chainProxy(l, HT_PROXY_HTTP, false); }

void offlineMode(const Line& l) {
  l.c->cacheNoConnect = HTDirective_on(l, 1);
  HTTRACE(kTrace, "%s",
          l.c->cacheNoConnect ? "Standalone.. cache mode [no external document retrieved]\n"
                              : "Normal...... cache mode [docs not in cache will be retrieved]\n");
}

void ftpListWidth(const Line& l) {
  long n = 0;
  // The shortest width accepted is 3, and the upper bound keeps the cast to int below from losing
  // digits. The refusal quotes the whole rest of the line, not just the first word.
  if (!HTConfig_parseInt(l.word(1), &n) || n < 3 || n > INT_MAX) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_DIR_SHOW_MAX_LENGTH), HTDirective_rest(l).c_str());
    return;
  }
  HTRuntimeConfig& r = l.runtime();
  r.dirShowMaxLength = static_cast<int>(n);
  HTTRACE(kTrace, "Maximum..... chars in filename %d\n", r.dirShowMaxLength);
  // Keeps the minimum from exceeding the maximum: with a minimum of 20, a new maximum of 10 lowers
  // both to 10.
  if (r.dirShowMinLength > r.dirShowMaxLength) {
    r.dirShowMinLength = r.dirShowMaxLength;
    HTTRACE(kTrace, "Minimum..... also set to the same value\n");
  }
}

void fakeUserAgent(const Line& l) {
  // Takes the rest of the line rather than one word, because a User-Agent value usually contains
  // spaces.
  std::string agent = HTDirective_rest(l);
  HTConfig_setText(&l.c->proxyUserAgent.text, agent.c_str());
  l.c->proxyUserAgent.on = 1;
  HTTRACE(kTrace, "Proxy....... will send User-Agent: %s.\n", agent.c_str());
}

void anonymizer(const Line& l) {
  const char* mode = l.word(1);
  // "standard" adds the fixed header list to the headers withheld from outgoing requests,
  // "paranoid" is refused as unsupported, and any other word, such as "off", changes nothing.
  if (HTKeyword_compare(mode, "standard") == 0) {
    for (const char* header : kAnonymized) HTLibConfig_addText(&l.c->noProxyHeader, header);
    HTTRACE(kTrace, "http_anonymizer..... set to\"%s\".\n", mode);
  } else if (HTKeyword_compare(mode, "paranoid") == 0) {
    HTDirective_refuse(l, HTMsg(HT_MSG_UNSUPPORTED_PARAM), l.name(), mode);
  }
}

void anonymizeHeaders(const Line& l) {
  // Only the "deny" form can be expressed, since noProxyHeader lists headers to leave out. The
  // header names start at word 2, after the mode.
  if (HTKeyword_compare(l.word(1), "deny") != 0) {
    HTDirective_refuse(l, HTMsg(HT_MSG_UNSUPPORTED_PARAM), l.name(), l.word(1));
    return;
  }
  for (int i = 2; i < l.count; ++i) HTLibConfig_addText(&l.c->noProxyHeader, l.word(i));
}

// quick_abort has its value in the second argument, quick_abort_pct in the first; both end in the
// same setting.
void quickAbort(const Line& l) { HTDirective_continueCaching(l, l.word(2)); }
void quickAbortPct(const Line& l) { HTDirective_continueCaching(l, l.word(1)); }

void forwardedFor(const Line& l) {
  HTProxyHeader& header = l.c->proxySendClientAddress;
  if (HTDirective_on(l, 1)) {
    // The text includes the colon and the space, so it is a complete header prefix for the
    // client's address to follow. Switching the option off clears both the text and the flag.
    HTConfig_setText(&header.text, "Client-IP: ");
    header.on = 1;
    HTTRACE(kTrace, "Client...... address will be sent outbound using the header \"%s\".\n", header.text);
  } else {
    HTConfig_setText(&header.text, nullptr);
    header.on = 0;
  }
}

void cachePeer(const Line& l) {
  HTSquidImport& s = import(l);
  // A usable line has at least five words: the directive, host, type, HTTP port and ICP port. From
  // "cache_peer host1 parent 3128 3130" the host and 3128 are kept. Shorter lines, other peer
  // types and later parents are passed over without an error.
  if (l.count <= 4 || strcmp(l.word(2), "parent") != 0 || s.parent) return;
  s.parent = true;
  s.parentHost = l.word(1);
  s.parentPort = l.word(3);
}

// The host and the port come from separate directives in either order. Each sets accelerator, so
// HTSquid_postLoad can tell a port without a host from no accelerator at all.
void accelHost(const Line& l) {
  HTSquidImport& s = import(l);
  s.accelerator = true;
  s.accelHost = l.word(1);
}

void accelPort(const Line& l) {
  HTSquidImport& s = import(l);
  s.accelerator = true;
  s.accelPort = l.word(1);
}

void accel(const Line& l) {
  HTSquidImport& s = import(l);
  // The combined form is refused once any accelerator directive has been seen, so it cannot
  // overwrite a host or port given earlier.
  if (s.accelerator) {
    HTDirective_refuse(l, HTMsg(HT_MSG_ALREADY_CONFIGURED), l.name(), "httpd_accel");
    return;
  }
  s.accelerator = true;
  s.accelHost = l.word(1);
  // The port is optional; left empty, hostUrl adds none to the URL.
  s.accelPort = l.word(2) ? l.word(2) : "";
}

void cacheStopList(const Line& l) {
  for (int i = 1; i < l.count; ++i) {
    // A stop-list word matches anywhere in a URL, so it is wrapped in wildcards: "cgi-bin" becomes
    // "*cgi-bin*".
    std::string pattern = std::string("*") + l.word(i) + "*";
    // The list is created with the first pattern and shared with whatever else adds to noCaching
    // in this configuration.
    if (!l.c->noCaching) l.c->noCaching = HTList_new();
    HTList_append(l.c->noCaching, HTTemplate_compile(pattern.c_str()));
    HTTRACE(kTrace, "No caching.. if matching mask %s\n", pattern.c_str());
  }
}

void referenceAge(const Line& l) {
  // A plain number counts days here, so 2 means 172800 seconds.
  if (HTDirective_time(l, HTDirective_rest(l), kDay, &l.c->cacheClean, HT_MSG_BAD_CACHE_CLEAN_TIME)) {
    HTTRACE(kTrace, "Cache....... remove files older than %d secs\n", l.c->cacheClean);
  }
}

void proxyAuth(const Line& l) {
  HTSquidImport& s = import(l);
  s.auth = true;
  // The realm defaults to the host name as it is when this line is read. proxy_auth_realm writes
  // the same field, so whichever of the two comes later decides the realm.
  s.serverId = HTHostName() ? HTHostName() : "";
  s.passwordFile = l.word(1);
  HTTRACE(kTrace, "auth........ required from %s\n", "all");
}

void proxyAuthRealm(const Line& l) {
  HTSquidImport& s = import(l);
  s.auth = true;
  // The realm may contain spaces, so the rest of the line is taken. This directive names no
  // password file, and without one no setup is built.
  s.serverId = HTDirective_rest(l);
}

void pidFilename(const Line& l) { homePath<&HTStaticConfig::pidFile>(l, "PidFilename..... %s\n"); }

void userAgentLog(const Line& l) { homePath<&HTStaticConfig::agentLog>(l, "UserAgentLog.... %s\n"); }

void cacheAccessLog(const Line& l) { logPath<&HTStaticConfig::cacheAccessLog>(l, "Cache log... %s\n"); }

void cacheLog(const Line& l) { logPath<&HTStaticConfig::proxyAccessLog>(l, "Proxy log... %s\n"); }

// A plain number counts minutes here but seconds in connect_timeout. Both write outputTimeout, so
// the later directive wins. The null trace format keeps this one silent.
void clientLifetime(const Line& l) { timeout<&HTConfigData::outputTimeout, 60>(l, nullptr); }

void connectTimeout(const Line& l) {
  timeout<&HTConfigData::outputTimeout, 1>(l, "TimeOut..... for output set to %ld secs\n");
}

void requestTimeout(const Line& l) {
  timeout<&HTConfigData::inputTimeout, 1>(l, "TimeOut..... for input set to %ld secs\n");
}

void pconnTimeout(const Line& l) {
  timeout<&HTConfigData::persistTimeout, 1>(l, "TimeOut..... for persistance set to %ld secs\n");
}

void readTimeoutRow(const Line& l) {
  // A plain number counts minutes, as for client_lifetime, unlike the connect, request and
  // persistent-connection time-outs.
  if (HTDirective_time(l, HTDirective_rest(l), 60, &l.c->readTimeout, HT_MSG_BAD_TIMEOUT)) {
    HTTRACE(kTrace, "TimeOut..... for read set to %lu secs\n", static_cast<unsigned long>(l.c->readTimeout));
  }
}

// Maps each directive name, in lower case without underscores, to its handler; several names may
// share one. The parser tests kUnsupported first, so a name listed in both tables would be refused
// and its row here would not run.
constexpr HTDirectiveRow kRows[] = {
    {"httpport", httpPort},
    {"cachemgr", webMaster},
    {"ftpuser", webMaster},
    {"visiblehostname", visibleHostName},
    {"cacheeffectiveuser", effectiveUser},
    {"cacheeffectivegroup", effectiveGroup},
    {"pidfilename", pidFilename},
    {"useragentlog", userAgentLog},
    // "cacheaccesslog" and "readtimeout" are also directives of the engine's
    // own parsers, which come first and take them.
    {"cacheaccesslog", cacheAccessLog},
    {"cachelog", cacheLog},
    {"cacheswaplow", swapLow},
    {"logfqdn", logFqdn},
    {"clientlifetime", clientLifetime},
    {"connecttimeout", connectTimeout},
    {"requesttimeout", requestTimeout},
    {"pconntimeout", pconnTimeout},
    {"readtimeout", readTimeoutRow},
    {"maximumobjectsize", maximumObjectSize},
    {"insidefirewall", insideFirewall},
    {"firewallip", insideFirewall},
    {"localdomain", localDomain},
    {"localip", localDomain},
    {"sslproxy", sslProxy},
    {"passthroughproxy", sslProxy},
    {"offlinemode", offlineMode},
    {"ftplistwidth", ftpListWidth},
    {"fakeuseragent", fakeUserAgent},
    {"httpanonymizer", anonymizer},
    {"anonymizeheaders", anonymizeHeaders},
    {"quickabort", quickAbort},
    {"quickabortpct", quickAbortPct},
    {"forwardedfor", forwardedFor},
    {"cachepeer", cachePeer},
    {"cachehost", cachePeer},
    {"httpdaccelhost", accelHost},
    {"httpdaccelport", accelPort},
    {"httpdaccel", accel},
    {"cachestoplist", cacheStopList},
    {"referenceage", referenceAge},
    {"tcpincomingaddress", incomingAddress},
    {"proxyauth", proxyAuth},
    {"proxyauthrealm", proxyAuthRealm},
};

// "http://" + host, ":" + port when the port is a number other than 0.
std::string hostUrl(const std::string& host, const std::string& port) {
  std::string url = "http://" + host;
  long n = 0;
  if (HTConfig_parseInt(port.c_str(), &n) && n != 0) url += ":" + port;
  return url;
}

// The proxy_auth setup: the Basic scheme, the realm, the password file,
// and a mask that admits every authenticated user, read as an inline
// setup would be.
HTAAProt* basicProtection(const std::string& serverId, const std::string& passwordFile, LTHD* lthd) {
  // Quotes and line ends are dropped because they would end the value early and let the remainder
  // be read as further setup lines. A realm written as My "proxy" realm comes out as "My proxy
  // realm".
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
      if (ch != '"' && ch != '\n' && ch != '\r') out += ch;
    }
    return out + "\"";
  };
  // One setting per line, as in a protection block of the configuration file; the closing brace
  // ends the block for the setup parser.
  std::string text =
      "AuthType Basic\nServerId " + quoted(serverId) + "\nPasswdFile " + quoted(passwordFile) + "\nMask All\n}\n";
  // The parser is reached through a hook that may not be installed. The result is then null, which
  // HTSquid_postLoad takes as having no setup.
  auto fromText = HTConfig_hooks().setupFromText;
  return fromText ? fromText(text.c_str(), "Squid proxy_auth", lthd) : nullptr;
}

// Rules of the import go after the rules of the configuration file. The
// Squid setup is the configuration's (HTSquid_free): its rules only point
// at it.
void appendRule(int op, const char* pattern, const char* replacement, HTAAProt* setup, HTConfigData* c, LTHD* lthd) {
  HTRuleEntry* rule = HTAppendRule_wrap(op, pattern, replacement, nullptr, nullptr, nullptr, setup, nullptr, c, lthd);
  // Several rules share the one setup, and HTSquid_free releases it. A rule that still counted as
  // owner would claim it as an inline setup of its own and could have it released a second time.
  // The rule is null when it was refused.
  if (rule) rule->protectionOwned = 0;
}

}  // namespace

int HTSquid_isUnsupported(const char* directive) {
  // Gives 1 only for an exact match in the table; null gives 0.
  return directive && listed(kUnsupported, sizeof kUnsupported / sizeof *kUnsupported, directive) ? 1 : 0;
}

int Squid_configParser(HT_PARSER_ARGS) {
  const char* name = words[0];
  // Unsupported names come first: they are refused with a message but still claimed with 1, so
  // they do not go on to another parser as unknown.
  if (HTSquid_isUnsupported(name)) {
    HTDirective line{reader, configuration, words, rest, count, file, lthd, false};
    HTDirective_refuse(line, HTMsg(HT_MSG_DIRECTIVE_NOT_IN_VERSION), name);
    HTSquidImport& s = import(line);
    // Only the first access-control directive is remembered; one is enough to hold back the
    // forward-proxy rules, and its place in the file goes into the log message.
    if (s.accessControl.empty() && listed(kAccessControl, sizeof kAccessControl / sizeof *kAccessControl, name)) {
      s.accessControl = std::string(name) + "\" at line " + std::to_string(reader->lineNumber) + " of " +
                        (reader->fileName ? reader->fileName : "");
    }
    return 1;
  }
  const HTDirectiveRow* row = HTDirective_find(kRows, name);
  if (!row) return 0;
  // The record is created for any Squid row, even one that leaves nothing in it, because its
  // existence is what makes HTSquid_postLoad act.
  if (!configuration->squid) configuration->squid = new HTSquidImport;
  // From here the row's handler gets the line as an HTDirective, and the result of HTDirective_run
  // tells the caller whether it was claimed.
  return HTDirective_run(row, reader, configuration, words, rest, count, file, lthd);
}

void HTSquid_postLoad(HTConfigData* c, LTHD* lthd) {
  HTSquidImport* s = c->squid;
  // No record means that no Squid directive was read in this load, and the configuration is left
  // untouched.
  if (!s) return;

  // 1. Tunnels: only to the ports the configuration lists for CONNECT.
  HTMethodTab_enable(HT_METHOD_CONNECT, c->libConfig->runtime.methods);
  // CONNECT is switched on in the method table and in the configuration's own mask, the same pair
  // that the Enable directive updates.
  c->enabledMethods |= 1u << HT_METHOD_CONNECT;
  c->sslTunneling = 1;

  // 2. The parent proxy.
  if (s->parent) {
    std::string url = hostUrl(s->parentHost, s->parentPort) + "/";
    HTTRACE(kTrace, "Setting..... http_proxy to %s\n", url.c_str());
    ProxyChainDefault_set(lthd, c->libConfig->runtime.proxyChain, HT_PROXY_HTTP, url.c_str());
  }

  // The proxy_auth setup belongs to this configuration; its rules point at it.
  if (s->auth && !s->serverId.empty() && !s->passwordFile.empty() && !c->squidProtection) {
    // Built only when the configuration has no Squid setup yet, so an existing one, which rules
    // may already point to, is not replaced.
    c->squidProtection = basicProtection(s->serverId, s->passwordFile, lthd);
  }
  // May be null; from here on it also serves as the switch for adding the Protect rules.
  HTAAProt* setup = c->squidProtection;

  // 3. The accelerator.
  if (s->accelerator && s->accelHost.empty()) {
    // A port alone gives no server to forward to, so the problem is logged and the remaining steps
    // still run.
    HTLog_error("Squid....... httpd_accel_port without httpd_accel_host: no accelerator rule is added.\n", lthd);
  } else if (s->accelerator) {
    // The final "*" carries over what the "*" in the template matched, so "/docs/a" is sent to
    // "/docs/a" on the accelerated host.
    std::string target = hostUrl(s->accelHost, s->accelPort) + "/*";
    HTTRACE(kTrace, "Setting..... httpd_accel_host to %s\n", target.c_str());
    // Rules are appended in call order, so the Protect rule has to be added before the Proxy rule
    // for the same template to stand ahead of it in the list.
    if (setup) appendRule(HT_RULE_PROTECT, "/*", nullptr, setup, c, lthd);
    appendRule(HT_RULE_PROXY, "/*", target.c_str(), nullptr, c, lthd);
    // The same two flags that a Proxy directive with a template starting with '/' sets.
    c->proxyRulesPresent = 1;
    c->hiddenProxyRules = 1;
  }

  // 4-5. Forward proxying, unless Squid access control was to restrict it.
  if (setup) {
    // One Protect rule for each URL scheme that is forwarded below, again ahead of the Proxy
    // rules.
    appendRule(HT_RULE_PROTECT, "http:*", nullptr, setup, c, lthd);
    appendRule(HT_RULE_PROTECT, "ftp:*", nullptr, setup, c, lthd);
  }
  // Any access-control directive holds back the two forward rules; an accelerator rule added above
  // stays.
  if (!s->accessControl.empty()) {
    HTLog_error(
        "Squid....... access control \"%s cannot be translated; the forward-proxy rules \"http:*\" and "
        "\"ftp:*\" are not added (write Proxy and Protect rules for the clients to serve).\n",
        lthd, s->accessControl.c_str());
  } else {
    // There is no replacement, because a forward-proxy request already carries the full URL to
    // fetch.
    appendRule(HT_RULE_PROXY, "http:*", nullptr, nullptr, c, lthd);
    appendRule(HT_RULE_PROXY, "ftp:*", nullptr, nullptr, c, lthd);
    c->proxyRulesPresent = 1;
  }

  // The record is used up, so a second call returns at once. The protection setup is kept in the
  // configuration because the rules still point to it.
  delete s;
  c->squid = nullptr;
}

void HTSquid_free(HTConfigData* c, LTHD* lthd) {
  // Needed when a configuration is dropped before its post-load step ran; after that step the
  // pointer is null and the delete does nothing.
  delete c->squid;
  c->squid = nullptr;
  // The rules hold plain pointers to this setup, so none of them may be used for a request after
  // this call.
  if (auto drop = HTConfig_hooks().deleteSetup) drop(c->squidProtection, lthd);
  c->squidProtection = nullptr;
}
