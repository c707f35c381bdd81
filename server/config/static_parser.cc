// The "Static" parser: start-up directives. Almost all of them act only in
// the load that builds the first configuration; in a restart they are
// claimed and ignored, so a running engine keeps its start-up values. The
// rows marked every load also act in restarts and write only the
// configuration being loaded.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/catalog.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/config/application.h"
#include "server/config/config.h"
#include "server/config/config_values.h"
#include "server/config/parsers.h"
#include "server/config/static_config.h"
#include "server/config/tilde.h"
#include "server/runtime/config_paths.h"
#include "server/streams/zfilter.h"
#include "server/utils/engine_messages.h"
#include "server/utils/instance_tag.h"
#include "server/utils/log.h"
#include "server/utils/time_parsers.h"

namespace {

// Turns one configuration line, already split into words, into a change of a setting.
// Static_configParser looks the directive name up in a table of rows, packs its arguments into a
// Line and calls the row's handler, which writes the process-wide block, the configuration being
// loaded or a library's own setting. Shared readers such as number, bytes, seconds and portField
// check a value before the field is written, so a refused value leaves the old one standing. The
// order of lines in the file matters in places: the first accepted Port becomes the main port,
// MaxSocketPerServer counts once ServerConnPool is on, and a relative ConfigFile path uses the
// ServerRoot known by then.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kMaxConnThreads = 256;

// One directive line as the row handlers see it.
struct Line {
  // Names the file being read; REFUSE and doConfigFile also use it to log where a bad line stood.
  HTConfigReader* reader;
  HTConfigData* c;
  char** words;
  char* rest;
  // Number of entries in words, the directive name included, so a line with one argument has a
  // count of 2.
  int count;
  // The open configuration file, which doApplication hands on so that a block opened with "{" can
  // be read from it.
  FILE* file;
  LTHD* lthd;
  bool first;  // the start-up load

  // A missing word comes back as null, so a handler tests an optional argument by its pointer
  // instead of comparing count itself.
  const char* word(int n) const { return n < count ? words[n] : nullptr; }
  // Settings that live and die with the configuration being loaded, in contrast to S(), which
  // outlasts a restart.
  HTRuntimeConfig& runtime() const { return c->libConfig->runtime; }
};

HTStaticConfig& S() { return HTMyStaticConfig; }

void setText(char*& field, const char* text) { HTConfig_setText(&field, text); }

// A refused value: the message and, on a line of its own, where it stood.
#define REFUSE(line, ...) HTConfigReader_error((line).reader, (line).lthd, __VA_ARGS__)

// Reads a whole decimal number in [low, high]; otherwise logs why and gives
// false, leaving the setting alone.
bool number(const Line& l, int n, int low, int high, int* out) {
  // The text is null when the word is missing, hence the "" in the message. The value is read as a
  // long and compared with the limits before it is narrowed, so the cast to int cannot change it.
  const char* text = l.word(n);
  long value = 0;
  if (!HTConfig_parseInt(text, &value) || value < low || value > high) {
    REFUSE(l, "Config...... \"%s\" is not a valid value for %s (%d to %d); the setting is unchanged.\n",
           text ? text : "", l.words[0], low, high);
    // *out is left unwritten here, which is why callers may pass an uninitialised int but must not
    // use it after false.
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Takes the field by address so that it also serves fields of the runtime configuration; doFlag
// reaches the static block alone.
void onOff(const Line& l, int* field) { *field = HTConfig_isOn(l.word(1)); }

// The rest of line without the blanks around it, in place.
char* trimmedRest(const Line& l) { return HTStr_trim(l.rest ? l.rest : const_cast<char*>("")); }

// A configured path: "~user" expanded; a relative ServerRoot is taken from
// the directory of the file that names it.
char* configuredPath(const Line& l, const char* word) {
  // The result is a heap string that passes to the caller; doPath and doConfigPath store it and
  // free the one it replaces.
  char* path = tilde_to_home(word, l.lthd);
  return path;
}

// ---- The rows ----

void doPort(const Line& l) {
  // The port of the command line wins over the file, so this test comes before the value is even
  // checked.
  if (S().portFromCommandLine) {
    HTTRACE(kTrace, "Ignoring.... Port %s directive (-p %d overrides it)\n", l.word(1), S().port);
    return;
  }
  long port = 0;
  if (!HTConfig_parsePort(l.word(1), &port)) {
    REFUSE(l, HTMsg(HT_MSG_BAD_PORT), l.word(1));
    return;
  }
  // The thread count is optional and stays 1 unless "threadnum" is followed by a number.
  // Out-of-range counts are clamped, not refused: "Port 8080 threadnum 0" gives 1 thread.
  int threads = 1;
  long n = 0;
  if (l.count > 3 && HTKeyword_compare(l.word(2), "threadnum") == 0 && HTConfig_parseInt(l.word(3), &n)) {
    threads = n < 1 ? 1 : (n > INT_MAX ? INT_MAX : static_cast<int>(n));
  }
  if (!S().portConfigured) {
    S().portConfigured = 1;
    S().port = static_cast<int>(port);
    S().mainPort = static_cast<int>(port);
    S().acceptThreads = threads;
    return;
  }
  bool duplicate = port == S().mainPort;
  // HTList_nextObject moves cur on by itself, so the loop has no step of its own. ports may still
  // be null here, since the list is created further down when the first additional port is stored.
  for (HTList* cur = S().ports; !duplicate && cur;) {
    auto* entry = static_cast<HTPortEntry*>(HTList_nextObject(&cur));
    if (!entry) break;
    duplicate = entry->port == port;
  }
  // A repeated port is dropped whole, its thread count included; the entry made first keeps its
  // own.
  if (duplicate) {
    HTTRACE(kTrace, "Port........ Ignoring Duplicate Port Number:  %d\n", static_cast<int>(port));
    return;
  }
  // The entry belongs to the list in the static block once appended, so it must not be freed here.
  auto* entry =
      static_cast<HTPortEntry*>(HTMemory_calloc(1, sizeof(HTPortEntry), "HTConfig", "Static_configParser", __LINE__));
  entry->port = static_cast<int>(port);
  entry->threads = threads;
  if (!S().ports) S().ports = HTList_new();
  HTList_append(S().ports, entry);
}

// Common reader for the single-port directives. The text found for the message is used as a format
// with the refused word as its one argument, so builtin must hold exactly one %s.
void portField(const Line& l, int* field, const char* builtin) {
  long port = 0;
  if (!HTConfig_parsePort(l.word(1), &port)) {
    REFUSE(l, HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, HT_MSG_BAD_PORT, builtin), l.word(1));
    return;
  }
  *field = static_cast<int>(port);
}

void doAdminPort(const Line& l) { portField(l, &S().adminPort, "Invalid param to Admin Port directive: %s"); }
void doForwardSslPort(const Line& l) {
  portField(l, &S().forwardSslPort, "Invalid param to Forward SSL Port directive: %s");
}

// Binding lowers bindSpecific by 3, so the unbound states 1, 0 and -1 become -2, -3 and -4.
// Everything from -2 down therefore means bound, and the earlier state can still be told from the
// value.
bool bound() { return S().bindSpecific <= -2; }

void doHostName(const Line& l) {
  // Once the socket is bound, or when -h gave the name, the file may no longer change it. The -1
  // test below sees -h just before binding, because afterwards that state reads -4 and is caught
  // here.
  if (bound()) {
    HTTRACE(kTrace, "Ignoring.... HostName %s directive (already bound to %s)\n", l.word(1), HTHostName());
  } else if (S().bindSpecific == -1) {
    HTTRACE(kTrace, "Ignoring.... HostName %s directive (-h %s overrode it)\n", l.word(1), HTHostName());
  } else {
    HTHostName_set(l.word(1));
  }
}

void doBindSpecific(const Line& l) {
  // This row runs in restarts too, so the write to the static block needs its own guard; without
  // it a restart would change a start-up value.
  if (l.first) {
    if (bound()) {
      HTTRACE(kTrace, "Ignoring.... BindSpecific %s (socket already bound)\n", l.word(1));
    } else if (S().bindSpecific == -1) {
      HTTRACE(kTrace, "Ignoring.... BindSpecific %s (-h overrode it)\n", l.word(1));
    } else {
      S().bindSpecific = HTConfig_isOn(l.word(1));
    }
  }
  // The source address of outgoing connections belongs to the configuration
  // being loaded, so it is read in every load.
  const char* address = l.word(3);
  // Finding word 3 also proves that word 2 exists, since word() goes by the count, so the
  // comparison gets a real string.
  if (!address || HTKeyword_compare(l.word(2), "outgoingsrcip") != 0) return;
  struct in_addr in = {};
  // Text made of digits and dots alone is read strictly as a numeric address and is not looked up
  // as a name. A mistyped number with a part of 300 is thus refused at once instead of being sent
  // to the resolver.
  bool dotted = strspn(address, "0123456789.") == strlen(address);
  if ((dotted && inet_pton(AF_INET, address, &in) == 1) || (!dotted && HTHost_lookup(address, &in) == 0)) {
    // s_addr is in network byte order and is stored that way, so it must not be swapped again when
    // put into a socket address.
    l.runtime().outgoingSourceAddress = in.s_addr;
  } else {
    REFUSE(l, "Config...... BindSpecific outgoingsrcip \"%s\" is not an address of this host's network; ignored.\n",
           address);
  }
}

void doListenBacklog(const Line& l) {
  long n = 0;
  // Only the upper limit is tested here. Values below 0, even those too small for an int, are
  // replaced by 1024 further down, so the final cast fits.
  if (!HTConfig_parseInt(l.word(1), &n) || n > INT_MAX) {
    REFUSE(l, "Config...... \"%s\" is not a valid value for %s; the setting is unchanged.\n", l.word(1), l.words[0]);
    return;
  }
  if (n < 0) {
    HTTRACE(kTrace, "ListenBacklog %s is invalid (ignored).\n", l.word(1));
    n = 1024;  // the default
  }
  S().listenBacklog = static_cast<int>(n);
}

void doSocketDebug(const Line& l) { onOff(l, &l.runtime().socketDebug); }

// The count is kept in the block and also told to the library; a change to one must reach the
// other.
void doMaxActiveThreads(const Line& l) {
  int n;
  if (!number(l, 1, 1, INT_MAX / 2, &n)) return;
  S().maxActiveThreads = n;
  HTLib_setThreads(n);
}

void doConnThreads(const Line& l) {
  int n;
  if (!number(l, 1, 1, INT_MAX, &n)) return;
  // Too many threads are lowered to the limit with a message, while a count below 1 is refused by
  // number and changes nothing: 300 gives 256, and 0 leaves the old value. The message must come
  // before the assignment, as it shows the configured count.
  if (n > kMaxConnThreads) {
    REFUSE(l, HTMsg(HT_MSG_CONNECTION_THREADS_RESET), n, kMaxConnThreads);
    n = kMaxConnThreads;
  }
  S().connThreads = n;
}

// Unlike the two thread counts above, 0 is accepted here.
void doRcaThreads(const Line& l) {
  int n;
  if (number(l, 1, 0, INT_MAX, &n)) S().rcaThreads = n;
}

// The directive itself switches the monitor on, even without arguments; the words after it adjust
// single settings in any order.
void doHealthMonitor(const Line& l) {
  S().healthMonitor = 1;
  for (int i = 1; i < l.count; ++i) {
    const char* w = l.word(i);
    int* field = nullptr;
    if (HTKeyword_compare(w, "interval") == 0) field = &S().healthMonitorInterval;
    if (HTKeyword_compare(w, "queuelimit") == 0) field = &S().healthMonitorQueueLimit;
    if (HTKeyword_compare(w, "lifetimelimit") == 0) field = &S().healthMonitorLifetimeLimit;
    if (HTKeyword_compare(w, "logging") == 0) S().healthMonitorLogging = 1;
    // A limit takes the next word as its value, and the extra step keeps that word from being read
    // as a keyword. For "interval 30 logging", i goes from 1 to 3, where "logging" is found. A
    // value that is no number is passed over and the field stays as it was; a limit name at the
    // end of the line has no effect.
    if (field && i + 1 < l.count) {
      long n = 0;
      if (HTConfig_parseInt(l.word(i + 1), &n) && n >= INT_MIN && n <= INT_MAX) *field = static_cast<int>(n);
      ++i;
    }
  }
}

void doServerRoot(const Line& l) {
  setText(S().serverRoot, HTConfigPath_serverRoot(l.word(1), l.reader->fileName, l.c->userDir).c_str());
}

// Uses the rest of the line instead of word 1, so a name containing blanks stays in one piece.
void doHeaderServerName(const Line& l) { setText(S().headerServerName, trimmedRest(l)); }

// Acts just on a line of the form "Application name {"; any other shape is claimed without effect.
// The reader of the block takes over the open file from there.
void doApplication(const Line& l) {
  if (l.count > 2 && strcmp(l.word(2), "{") == 0) HTApplication_parseConfig(l.file, 1, l.word(1), l.lthd);
}

// The path is resolved with the ServerRoot known at this moment, so a ServerRoot line further down
// the file does not affect it.
void doConfigFile(const Line& l) {
  // A relative include is taken below ServerRoot, or beside the file that
  // names it while no ServerRoot is set.
  std::string path = HTConfigPath_include(l.word(1), S().serverRoot, l.reader->fileName, l.c->userDir);
  // On failure the place of the directive is logged as well, and the load goes on with the next
  // line.
  if (!HTConfig_addConfigFile(path.c_str(), l.lthd)) HTConfigReader_logWhere(l.reader, l.lthd);
}

// Path directives of the static block.
template <char* HTStaticConfig::*Field>
void doPath(const Line& l) {
  char* path = configuredPath(l, l.word(1));
  // The block owns its paths, so the old one is freed before the pointer is replaced. A repeated
  // directive therefore keeps its last value, and so do two names that share a field, such as
  // AccessLog and LogFile.
  free(S().*Field);
  S().*Field = path;
}

// The field is a template argument, so each instance is an ordinary function with the signature
// the table needs, and a new text directive takes a row but no new handler.
template <char* HTStaticConfig::*Field>
void doText(const Line& l) {
  setText(S().*Field, l.word(1));
}

// There is no refusal: whatever HTConfig_isOn answers for the word is stored.
template <int HTStaticConfig::*Field>
void doFlag(const Line& l) {
  S().*Field = HTConfig_isOn(l.word(1));
}

// Accepts any value that fits an int, negative ones included; a directive that needs limits must
// have its own handler, as doOruCount shows.
template <int HTStaticConfig::*Field>
void doNumber(const Line& l) {
  int n;
  if (number(l, 1, INT_MIN, INT_MAX, &n)) S().*Field = n;
}

// The admission-table sizes: a count from 1 (a 0 would divide by zero),
// bounded so that the table of cells x stripes x size hashes stays within
// reach of memory.
template <int HTStaticConfig::*Field>
void doOruCount(const Line& l) {
  int n;
  if (number(l, 1, 1, 65536, &n)) S().*Field = n;
}

// The comparison uses a lower-case copy, so the message can still show the word as it was written.
// Each accepted format sets both fields, so a later line fully replaces an earlier one: "combined
// withcookie" stores 1 and 2, and a following "old" sets both back to 0.
void doLogFormat(const Line& l) {
  std::string w = l.word(1);
  for (char& ch : w) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  if (w == "common" || w == "new") {
    S().logFormat = 1;
    S().logFormatCombined = 0;
  } else if (w == "old") {
    S().logFormat = 0;
    S().logFormatCombined = 0;
  } else if (w == "combined") {
    S().logFormat = 1;
    // Cookies are credentials: the combined format writes them only when
    // the second word asks for them ("nocookie" is the default).
    S().logFormatCombined = l.word(2) && HTKeyword_compare(l.word(2), "withcookie") == 0 ? 2 : 1;
  } else {
    REFUSE(l, HTMsg(HT_MSG_BAD_LOG_FORMAT), l.word(1));
  }
}

// The sense is inverted: 0 stands for month numbers, and any word other than "datewithmonthnumber"
// gives month names.
void doLogEntryTimeFormat(const Line& l) {
  S().dateWithMonthNumber = HTKeyword_compare(l.word(1), "datewithmonthnumber") == 0 ? 0 : 1;
}

// The position and the cookie mark share one integer. "end nocookie" gives 4 | 0x40 = 0x44, and an
// unknown position counts as 0, so readers must mask out 0x40 before comparing the position.
void doLogVirtualHostName(const Line& l) {
  const char* w = l.word(1);
  int mode = 0;
  if (HTKeyword_compare(w, "merged") == 0) mode = 1;
  if (HTKeyword_compare(w, "beginning") == 0) mode = 2;
  if (HTKeyword_compare(w, "end") == 0) mode = 4;
  if (l.word(2) && HTKeyword_compare(l.word(2), "nocookie") == 0) mode |= 0x40;
  S().logVirtualHostName = mode;
}

// A byte count of the rest of line with a default unit; false (and a
// message) when it does not read or does not fit.
bool bytes(const Line& l, char unit, int64_t max, int64_t* out) {
  char* text = trimmedRest(l);
  int64_t value = 0;
  // The first character must be a digit, which turns away empty text and signs before the parser
  // sees them. The cast to unsigned char is needed because isdigit is undefined for negative char
  // values. max lets a caller with a narrower field cast the result without loss.
  if (!*text || !isdigit(static_cast<unsigned char>(*text)) || !parse_bytes64(text, unit, &value) || value < 0 ||
      value > max) {
    REFUSE(l, "Config...... \"%s\" is not a valid size for %s; the setting is unchanged.\n", text, l.words[0]);
    return false;
  }
  *out = value;
  return true;
}

// A time span of the rest of line in seconds; message 30 when it does not read.
bool seconds(const Line& l, int* out) {
  char* text = trimmedRest(l);
  // The parser is given the writable line buffer, so the text for the message is copied first.
  std::string shown = text;
  int64_t value = 0;
  // The limit of INT_MAX is checked on the 64-bit value, before the cast to int below.
  if (!parse_time_spec64(text, 1, &value) || value < 0 || value > INT_MAX) {
    REFUSE(l, HTMsg(HT_MSG_BAD_TIMEOUT), shown.c_str());
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

void doMaxLogFileSize(const Line& l) {
  int64_t n;
  // A number without a unit is taken in K here, in M for LimitRequestBody and in B for
  // LimitRequestFieldSize.
  if (bytes(l, 'K', INT64_MAX, &n)) S().maxLogFileSize = n;
}

void doMaxLogQueueLength(const Line& l) {
  int n;
  // A bad length ends the line here, so the action word after it is not applied either. With a
  // good length, an action word that matches none of the three keeps the earlier action.
  if (!number(l, 1, 0, INT_MAX, &n)) return;
  S().maxLogQueueLength = n;
  const char* action = l.word(2);
  if (HTKeyword_compare(action, "none") == 0) S().logQueueFullAction = HT_LOGQ_NONE;
  if (HTKeyword_compare(action, "wait") == 0) S().logQueueFullAction = HT_LOGQ_WAIT;
  if (HTKeyword_compare(action, "skip") == 0) S().logQueueFullAction = HT_LOGQ_SKIP;
}

// One option is known, and it can be switched on but not off again; other words leave a trace line
// and nothing else.
void doIgnoreLogging(const Line& l) {
  if (HTKeyword_compare(l.word(1), "parsing_failed_error") == 0) {
    S().ignoreParsingFailedError = 1;
    HTTRACE(HT_TRACE_PROXY, "Proxy....... will ignore PARSING_FAILED_ERROR.\n");
  } else {
    HTTRACE(HT_TRACE_PROXY, "Proxy....... does'nt understand the IgnoreLogging option.\n");
  }
}

// Repeated lines add names to the list; a later one does not replace an earlier one.
template <HTList* HTStaticConfig::*Field>
void doEnvList(const Line& l) {
  HTLibConfig_addText(&(S().*Field), l.word(1));
}

// The field holds the opposite of the directive, and only a word that means off sets it. An
// unrecognised word therefore leaves caching on.
void doCaching(const Line& l) { S().cachingOff = HTConfig_isOff(l.word(1)) ? 1 : 0; }

void doCacheMatchLanguage(const Line& l) {
  S().cacheMatchLanguage = HTConfig_isOn(l.word(1));
  if (const char* q = l.word(2)) {
    char* end = nullptr;
    double quality = strtod(q, &end);
    // The whole word must be a number. It is then kept strictly between 0 and 1: "1.0" is stored
    // as 0.99999 and "0" as 0.00001.
    if (end != q && *end == 0) {
      if (quality < 0.00001) quality = 0.00001;
      if (quality > 0.99999) quality = 0.99999;
      S().cacheMatchLanguageQuality = static_cast<float>(quality);
    } else {
      REFUSE(l, "Config...... \"%s\" is not a valid quality for %s; the setting is unchanged.\n", q, l.words[0]);
    }
  }
  // Independent of word 2: the language is set even when the quality before it was refused.
  if (l.word(3)) setText(S().cacheMatchLanguageOmni, l.word(3));
}

void doBreakRequestLoop(const Line& l) {
  if (l.first) {
    // Off is stored as -2, apart from -1 for unset, and a number from 0 up is the configured
    // value. "on" without a number leaves the field as it was.
    if (HTConfig_isOff(l.word(1))) {
      S().breakRequestLoop = -2;
    } else if (HTConfig_isOn(l.word(1)) && l.word(2)) {
      int n;
      if (number(l, 2, 0, INT_MAX, &n)) S().breakRequestLoop = n;
    }
  }
  // Outside the first-load guard on purpose of the row: the call is made in restarts too, which is
  // why the table marks it for every load.
  HTMakeInstanceTag();
}

// Same replacement as doPath, but the string belongs to the configuration being loaded and not to
// the static block.
template <char* HTConfigData::*Field>
void doConfigPath(const Line& l) {
  char* path = configuredPath(l, l.word(1));
  free(l.c->*Field);
  l.c->*Field = path;
}

void doLimitRequestBody(const Line& l) {
  int64_t n;
  if (bytes(l, 'M', INT64_MAX, &n)) l.runtime().limitRequestBody = n;
}

void doLimitRequestFields(const Line& l) {
  int n;
  if (number(l, 1, 0, INT_MAX, &n)) l.runtime().limitRequestFields = n;
}

void doLimitRequestFieldSize(const Line& l) {
  int64_t n;
  // The field is an int, so INT_MAX is the limit given to the reader and the cast cannot cut the
  // value.
  if (bytes(l, 'B', INT_MAX, &n)) l.runtime().limitRequestFieldSize = static_cast<int>(n);
}

void doCacheIgnoreCookieName(const Line& l) { HTLibConfig_addText(&l.c->ignoredCookieNames, l.word(1)); }
void doNoResponseHeader(const Line& l) { HTLibConfig_addText(&l.runtime().noResponseHeaders, l.word(1)); }

void doSnmp(const Line& l) {
  // The command line wins over the file, as with Port; the trace reports the state it chose.
  if (S().snmpFromCommandLine) {
    HTTRACE(kTrace, "SNMP directive has been overriden by command line argument, SNMP is %s.\n",
            S().snmp ? "enabled" : "disabled");
    return;
  }
  S().snmp = HTConfig_isOn(l.word(1));
}

void doSnmpCommunity(const Line& l) {
  setText(S().snmpCommunity, l.word(1));
  // The community string works like a password, so the trace shows an "x" for each of its
  // characters: "abcd" appears as "xxxx".
  HTTRACE(kTrace, "SNMP........ community set to \"%s\".\n", std::string(strlen(l.word(1)), 'x').c_str());
}

void doVirtualHostTranslation(const Line& l) {
  if (l.count != 2) return;
  const char* names[] = {"none", "toipaddress", "tohostname", "both"};
  // The position in names is the stored value, so the order must stay in step with the numbers
  // given at virtualHostTranslation: "tohostname" stores 2. An unknown word keeps the earlier
  // value.
  for (int i = 0; i < 4; ++i) {
    if (HTKeyword_compare(l.word(1), names[i]) == 0) S().virtualHostTranslation = i;
  }
}

void doCompressionFilterEnable(const Line& l) {
  // The mode counts only when a library follows it: "recovermode lib" loads lib in recover mode,
  // whereas a single word is taken as the library itself.
  bool recover = HTKeyword_compare(l.word(1), "recovermode") == 0 && l.word(2);
  const char* library = recover ? l.word(2) : l.word(1);
  l.c->compression.enabled = 1;
  l.c->compressionRecoverMode = recover ? 1 : 0;
  int err = ZFILTER_enable(recover ? 1 : 0, library);
  if (err == 0) {
    HTTRACE(kTrace, "compressionfilter is enabled.\n");
  } else {
    HTTRACE(kTrace, "compressionfilter is NOT enabled, err = %d\n", err);
  }
}

void doZContentType(const Line& l) { ZFILTER_addContentTypes(&l.c->compression, l.word(1)); }
// User-agent patterns may contain blanks, so the trimmed rest of the line is the pattern; a
// content type is a single word.
void doZHtmlTxtOnly(const Line& l) { ZFILTER_addHtmlTxtOnlyUAPattern(&l.c->compression, trimmedRest(l)); }
void doZExclude(const Line& l) { ZFILTER_addExcludeUAPattern(&l.c->compression, trimmedRest(l)); }

// These setters take no configuration argument, so the value is not tied to the configuration
// being loaded. The range is left open here.
template <void (*Set)(int)>
void doZNumber(const Line& l) {
  int n;
  if (number(l, 1, INT_MIN, INT_MAX, &n)) Set(n);
}

void doPopulateAbsUri(const Line& l) {
  const char* names[] = {"http", "https", "both"};
  for (int i = 0; i < 3; ++i) {
    // Stored as 1 for http, 2 for https and 3 for both, so the order of names matters; an unknown
    // word changes nothing.
    if (HTKeyword_compare(l.word(1), names[i]) == 0) l.c->populateAbsUri = i + 1;
  }
}

void doServerConnPool(const Line& l) { onOff(l, &l.runtime().serverConnPool); }

void doMaxSocketPerServer(const Line& l) {
  // Looks at the pool switch as it stands now, so ServerConnPool has to come earlier in the file,
  // or be on already, for this line to count.
  if (!l.runtime().serverConnPool) {
    HTTRACE(kTrace, "Ignoring.... MaxSocketPerServer %s (ServerConnPool is off).\n", l.word(1));
    return;
  }
  int n;
  if (number(l, 1, 0, INT_MAX, &n)) l.runtime().maxSocketPerServer = n;
}

void doServerConnTimeout(const Line& l) {
  int n;
  if (seconds(l, &n)) l.runtime().serverConnTimeout = n;
}

void doServerConnGCRun(const Line& l) {
  int n;
  if (seconds(l, &n)) l.runtime().serverConnGCRun = n;
}

void doTimeStamp(const Line& l) {
  // Any word other than "enable" or "request" gives 0, so a later line can switch the time stamp
  // off again.
  int mode = 0;
  if (HTKeyword_compare(l.word(1), "enable") == 0) mode = 1;
  if (HTKeyword_compare(l.word(1), "request") == 0) mode = 2;
  S().timeStampEnable = mode;
}

// The configured word gets a fixed prefix: "a1" is stored as "TS-ZKT-a1".
void doTimeStampId(const Line& l) { setText(S().timeStampId, (std::string("TS-ZKT-") + l.word(1)).c_str()); }

// ---- The table ----

struct Row {
  // Compared with strcmp, so it must be spelled as the words arrive: lower case and without "_".
  const char* name;
  void (*apply)(const Line&);
  // False means that a restart claims the line without running the handler. A handler marked true
  // must guard its own writes to the static block with l.first, as doBindSpecific and
  // doBreakRequestLoop do.
  bool everyLoad;
  const char* reloadTrace;  // trace when a restart ignores the row (NULL: the generic one)
};

// Searched from the top, and the first equal name wins, so a second row with the same name would
// not be reached. Several names may share one handler.
const Row kRows[] = {
    {"port", doPort, false, "Ignoring.... port directive (restart).\n"},
    {"adminport", doAdminPort, false, nullptr},
    {"forwardsslport", doForwardSslPort, false, nullptr},
    {"hostname", doHostName, false, nullptr},
    {"bindspecific", doBindSpecific, true, nullptr},
    {"listenbacklog", doListenBacklog, false, nullptr},
    {"needaccept", doFlag<&HTStaticConfig::needAccept>, false, nullptr},
    {"maxactivethreads", doMaxActiveThreads, false, nullptr},
    {"connthreads", doConnThreads, false, nullptr},
    {"rcathreads", doRcaThreads, false, nullptr},
    {"healthmonitor", doHealthMonitor, false, nullptr},
    {"serverroot", doServerRoot, false, nullptr},
    {"headerservername", doHeaderServerName, false, nullptr},
    {"application", doApplication, true, nullptr},
    {"configfile", doConfigFile, false, "Ignoring.... [rca]configfile directive (restart).\n"},
    {"rcaconfigfile", doConfigFile, false, "Ignoring.... [rca]configfile directive (restart).\n"},
    {"accesslog", doPath<&HTStaticConfig::accessLog>, false, nullptr},
    {"logfile", doPath<&HTStaticConfig::accessLog>, false, nullptr},
    {"proxyaccesslog", doPath<&HTStaticConfig::proxyAccessLog>, false, nullptr},
    {"cacheaccesslog", doPath<&HTStaticConfig::cacheAccessLog>, false, nullptr},
    {"errorlog", doPath<&HTStaticConfig::errorLog>, false, nullptr},
    {"eventlog", doPath<&HTStaticConfig::eventLog>, false, nullptr},
    {"tracelog", doPath<&HTStaticConfig::traceLog>, false, nullptr},
    {"cgierrorlog", doPath<&HTStaticConfig::cgiErrorLog>, false, nullptr},
    {"logfiledateext", doText<&HTStaticConfig::logFileDateExt>, false, nullptr},
    {"logformat", doLogFormat, false, nullptr},
    {"logfileformat", doLogFormat, false, nullptr},
    {"logentrytimeformat", doLogEntryTimeFormat, false, nullptr},
    {"logvirtualhostname", doLogVirtualHostName, false, nullptr},
    {"maxlogfilesize", doMaxLogFileSize, false, nullptr},
    {"maxlogqueuelength", doMaxLogQueueLength, false, nullptr},
    {"tracefilesize", doNumber<&HTStaticConfig::traceFileSize>, false, nullptr},
    {"ignorelogging", doIgnoreLogging, false, nullptr},
    {"transmogrifiedwarning", doFlag<&HTStaticConfig::transmogrifiedWarning>, false, nullptr},
    {"inheritenv", doEnvList<&HTStaticConfig::inheritEnv>, false, nullptr},
    {"disinheritenv", doEnvList<&HTStaticConfig::disinheritEnv>, false, nullptr},
    {"caching", doCaching, false, "Caching..... ignored (NULL)\n"},
    {"cacheiotimeout", doNumber<&HTStaticConfig::cacheIoTimeout>, false, nullptr},
    {"cachematchlanguage", doCacheMatchLanguage, false, nullptr},
    {"nocacheonrange", doFlag<&HTStaticConfig::noCacheOnRange>, false, nullptr},
    {"breakrequestloop", doBreakRequestLoop, true, nullptr},
    {"unescapedocumenturl", doFlag<&HTStaticConfig::unescapeDocumentUrl>, false, nullptr},
    {"forwardproxyauthheader", doFlag<&HTStaticConfig::forwardProxyAuthHeader>, false, nullptr},
    {"imstoserver", doFlag<&HTStaticConfig::imsToServer>, false, nullptr},
    {"exportcacheimageto", doConfigPath<&HTConfigData::exportCacheImageTo>, false, nullptr},
    {"importcacheimagefrom", doConfigPath<&HTConfigData::importCacheImageFrom>, false, nullptr},
    {"iocpdelayedputsession", doFlag<&HTStaticConfig::iocpDelayedPutSession>, false, nullptr},
    {"limitrequestbody", doLimitRequestBody, true, nullptr},
    {"limitrequestfields", doLimitRequestFields, true, nullptr},
    {"limitrequestfieldsize", doLimitRequestFieldSize, true, nullptr},
    {"cacheignorecookiename", doCacheIgnoreCookieName, true, nullptr},
    {"noresponseheader", doNoResponseHeader, true, nullptr},
    {"qualityofservice", doFlag<&HTStaticConfig::qualityOfService>, false, nullptr},
    {"snmp", doSnmp, false, nullptr},
    {"snmpcommunity", doSnmpCommunity, false, nullptr},
    {"virtualhosttranslation", doVirtualHostTranslation, false, nullptr},
    {"webmasteremail", doText<&HTStaticConfig::webMasterEMail>, false, nullptr},
    {"webmastersocksserver", doText<&HTStaticConfig::webMasterSocksServer>, false, nullptr},
    {"smtpserver", doText<&HTStaticConfig::smtpServer>, false, nullptr},
    {"compressionfilterenable", doCompressionFilterEnable, false, nullptr},
    {"compressionfilteraddcontenttype", doZContentType, true, nullptr},
    {"compressionfilteraddhtmltxtonlyuapattern", doZHtmlTxtOnly, true, nullptr},
    {"compressionfilteraddexcludeuapattern", doZExclude, true, nullptr},
    {"compressionfiltercompressionlevel", doZNumber<ZFILTER_setCompressionLevel>, false, nullptr},
    {"compressionfiltermemlevel", doZNumber<ZFILTER_setMemLevel>, false, nullptr},
    {"compressionfilterwindowsize", doZNumber<ZFILTER_setWindowSize>, false, nullptr},
    {"populateabsuri", doPopulateAbsUri, false, nullptr},
    {"serverconnpool", doServerConnPool, false, nullptr},
    {"maxsocketperserver", doMaxSocketPerServer, false, nullptr},
    {"serverconntimeout", doServerConnTimeout, false, nullptr},
    {"serverconngcrun", doServerConnGCRun, false, nullptr},
    {"optimizerulemapping", doFlag<&HTStaticConfig::optimizeRuleMapping>, false, nullptr},
    {"oruenabled", doFlag<&HTStaticConfig::oruEnabled>, false, nullptr},
    {"orucellsize", doOruCount<&HTStaticConfig::oruCellSize>, false, nullptr},
    {"orunumstripes", doOruCount<&HTStaticConfig::oruNumStripes>, false, nullptr},
    {"orucellsperstripe", doOruCount<&HTStaticConfig::oruCellsPerStripe>, false, nullptr},
    {"sendrevproxyname", doFlag<&HTStaticConfig::sendRevProxyName>, false, nullptr},
    {"cdfaware", doFlag<&HTStaticConfig::cdfAware>, false, nullptr},
    {"cdfrestartfile", doPath<&HTStaticConfig::cdfRestartFile>, false, nullptr},
    {"timestamp", doTimeStamp, false, nullptr},
    {"timestampid", doTimeStampId, false, nullptr},
};

// Kept out of kRows because its name is matched by prefix and not as a whole word.
const Row kSocketDebug = {"socketdebug", doSocketDebug, false, "Ignoring.... 'socketdebug' - restart.\n"};

}  // namespace

int Static_configParser(HT_PARSER_ARGS) {
  const char* word = words[0];
  const Row* row = nullptr;
  // Any word that begins with "socketdebug" is claimed here, before the table is searched.
  if (strncmp(word, "socketdebug", strlen("socketdebug")) == 0) {
    row = &kSocketDebug;
  } else {
    for (const Row& r : kRows) {
      if (strcmp(r.name, word) == 0) {
        row = &r;
        break;
      }
    }
  }
  // 0 says that the directive is not one of this parser's, which differs from a refused value.
  if (!row) return 0;
  // The values are matched to the fields of Line by position, so a field added or moved there must
  // be moved here as well.
  Line line{reader, configuration, words, rest, count, file, lthd, HTConfig_isFirstLoad() != 0};
  if (!line.first && !row->everyLoad) {
    if (row->reloadTrace) {
      HTTRACE(kTrace, "%s", row->reloadTrace);
    } else {
      HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", word);
    }
    // An ignored directive still counts as claimed; returning 0 would make a valid line look
    // unknown after a restart.
    return 1;
  }
  row->apply(line);
  // 1 means claimed, not accepted: a handler that refuses a value has logged it itself, and the
  // caller sees no difference.
  return 1;
}
