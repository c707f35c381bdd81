// The general vocabulary of the "Main" parser: document and type settings,
// log filters, junction rewriting, the names it accepts and ignores, the
// application router's module section, and the time-out and connection
// directives. The caching directives are the group of main_cache_parser.cc.
// One table row per directive: the name (lower case, without "-" and "_")
// and the function that applies its words. A known name is always claimed,
// also when its value is refused.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/suffix.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/main_parser.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log_config.h"
#include "server/utils/time_parsers.h"

namespace {

// Applies one directive line at a time to the configuration being loaded. HTMainRest_configParser
// looks the first word up in kRows and runs the row's function, or passes the line to
// HTMainCache_configParser when no row has that name. The row functions return nothing, so a
// refused value shows only as a message or trace. Settings go to the configuration (l.c), to its
// runtime part (l.runtime()) or to the process-wide HTMyStaticConfig, which is written only while
// l.first is set. Line order matters for some rows: suffix case must be settled before suffixes
// exist, and the read time-outs depend on each other.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
// Log filters of the exclusion directives: neither logged, echoed nor sent.
constexpr int kExclude = 0;
// 10 * 1024 * 1024, which the trace in maxContentLengthBuffer shows as 10240K.
constexpr int kMaxContentLengthBuffer = 10485760;  // bytes

using Line = HTDirective;

// A missing word matches no keyword, so callers can pass l.word(n) without testing it for null
// first.
bool is(const char* word, const char* keyword) { return word && HTKeyword_compare(word, keyword) == 0; }

// A quality word: a number, or 1.0 when the word is missing or no number.
double quality(const char* word) {
  if (!word) return 1.0;
  double value = 0;
  const char* end = word + strlen(word);
  auto [ptr, ec] = std::from_chars(word, end, value);
  // The number must fill the whole word: "0.8" gives 0.8, while "0.8x" stops before the end and
  // gives 1.0. A bad quality therefore never causes the directive to be refused.
  return ec == std::errc() && ptr == end ? value : 1.0;
}

// A suffix as the tables take it: "*", "*.*" and ".x" as written, else "."
// in front.
std::string suffixOf(const char* word) {
  // So "html" and ".html" lead to the same table entry, ".html", and the two wildcard forms are
  // not turned into ".*" or ".*.*".
  if (strcmp(word, "*") == 0 || strcmp(word, "*.*") == 0 || word[0] == '.') return word;
  return std::string(".") + word;
}

// Both limits include the directive name, because word 0 is counted. The refusal is reported here,
// so a caller only has to return when the result is false.
bool wordCount(const Line& l, int low, int high) {
  if (l.count >= low && l.count <= high) return true;
  HTDirective_refuse(l, HTDirective_wordCountMessage(), l.name());
  return false;
}

// ---- Documents and types ----

void addType(const Line& l) {
  // Three to six words means a suffix and a type, then up to three optional words: encoding,
  // quality and the value passed on from word 5.
  if (!wordCount(l, 3, 6)) return;
  const char* encoding = l.word(3) ? l.word(3) : "binary";
  HTSuffix_addType(suffixOf(l.word(1)).c_str(), l.word(2), encoding, quality(l.word(4)), l.word(5), &l.runtime(),
                   l.lthd);
}

// The table function is a template argument, so that each instance is a plain function of the line
// and fits a row of kRows. Encodings, languages and character sets share this body, and a function
// added for another row must have exactly this signature.
template <int (*add)(const char*, const char*, double, HTRuntimeConfig*, LTHD*)>
void addSuffixValue(const Line& l) {
  if (!wordCount(l, 3, 4)) return;
  add(suffixOf(l.word(1)).c_str(), l.word(2), quality(l.word(3)), &l.runtime(), l.lthd);
}

void addClient(const Line& l) {
  // Only the lower limit is checked; words after the second parameter are ignored.
  if (l.count < 3) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_PARAM_COUNT), l.name());
    return;
  }
  // The quality is fixed at 2.0, above the 1.0 that quality() gives by default, and cannot be set
  // on the line.
  HTSuffix_addClient(l.word(1), l.word(2), 2.0, &l.runtime(), l.lthd);
}

void metaDir(const Line& l) { HTConfig_setText(&l.c->metaDir, l.word(1)); }
void metaSuffix(const Line& l) { HTConfig_setText(&l.c->metaSuffix, l.word(1)); }

// An unknown word is reported and leaves the field as an earlier line set it.
void ftpDirInfo(const Line& l) {
  int& field = l.runtime().ftpDirInfo;
  if (is(l.word(1), "top")) {
    field = 1;
  } else if (is(l.word(1), "bottom")) {
    field = 2;
  } else if (HTConfig_isOff(l.word(1))) {
    field = 0;
  } else {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_FTP_DIR_INFO), l.word(1));
  }
}

void alwaysWelcome(const Line& l) { l.c->alwaysWelcome = HTDirective_on(l, 1); }

void welcome(const Line& l) { HTWelcome_add(l.word(1), l.word(2), &l.runtime(), l.lthd); }

// The stored mode is the keyword's place in kModes plus one, so "files" at index 3 is stored as 4.
// Reordering the array would change the meaning of the stored numbers. Any other word, "off"
// included, leaves 0 without a message.
void imbeds(const Line& l) {
  static const char* const kModes[] = {"on", "noexec", "security", "files", "cgi"};
  int mode = 0;
  for (int i = 0; i < 5; ++i) {
    if (is(l.word(1), kModes[i])) mode = i + 1;
  }
  l.c->imbeds = mode;
  const char* limit = l.word(2);
  // A missing second word matches none of the three spellings and gives 0.
  l.c->imbedsHtmlOnly = is(limit, "html") || is(limit, ".html") || is(limit, ".htm") ? 1 : 0;
}

void acceptAnything(const Line& l) { l.c->acceptAnything = HTDirective_on(l, 1); }

void suffixCaseSense(const Line& l) {
  // Once suffixes are in use the directive is refused and the flag keeps its value, so the case
  // rule does not change under entries already made.
  if (HTSuffix_inUse(&l.runtime())) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_SUFFIX_CASE_SENSE_LATE));
    return;
  }
  l.runtime().suffixCaseSense = HTDirective_on(l, 1);
}

void ruleCaseSense(const Line& l) { l.runtime().ruleCaseSense = HTDirective_on(l, 1); }

// Each word is judged on its own: a bad or repeated template is reported and skipped, and the
// words after it are still added.
void appendCrlfToPost(const Line& l) {
  for (int i = 1; i < l.count; ++i) {
    const char* text = l.word(i);
    // What stands before the first "*" must be the start of an http URL.
    if (!HTConfig_templateStartsLike(text, {"HTTP://"})) {
      HTDirective_refuse(l, HTMsg(HT_MSG_APPEND_CRLF_BAD_TEMPLATE), text);
      continue;
    }
    if (HTList_findString(l.c->appendCrlfPatterns, text, 1)) {
      HTDirective_refuse(l, HTMsg(HT_MSG_APPEND_CRLF_DUPLICATE), text);
      continue;
    }
    // Every accepted template is kept twice: its text in the configuration, where the duplicate
    // test above looks, and its compiled form in the runtime list. Both must be added together, or
    // a repeated line would no longer be recognised.
    HTLibConfig_addText(&l.c->appendCrlfPatterns, text);
    if (!l.runtime().appendCrlfTemplates) l.runtime().appendCrlfTemplates = HTList_new();
    HTList_append(l.runtime().appendCrlfTemplates, HTTemplate_compile(text));
  }
}

// ---- Log filters and trace ----

void noLog(const Line& l) {
  // Word 0 is the directive itself, so the loop starts at 1. A line without hosts adds nothing and
  // gives no message, unlike most of the exclusion directives below.
  for (int i = 1; i < l.count; ++i) HTLogFilter_addHost(l.word(i), kExclude, l.c, l.lthd);
}

void excludeUrl(const Line& l) {
  if (l.count < 2) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_EXCLUDE_URL_MISSING));
    return;
  }
  for (int i = 1; i < l.count; ++i) HTLogFilter_addUrl(l.word(i), kExclude, l.c, l.lthd);
}

void excludeMethod(const Line& l) {
  if (l.count < 2) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_EXCLUDE_METHOD_MISSING));
    return;
  }
  for (int i = 1; i < l.count; ++i) {
    // The name is looked up in the method table of the configuration being loaded, with 0 meaning
    // not found. One unknown method does not stop the others on the line.
    int method = HTMethodTab_numberIn(l.runtime().methods, l.word(i));
    if (method == 0) {
      HTDirective_badValue(l, l.word(i));
      continue;
    }
    HTLogFilter_addMethod(method, kExclude, l.c, l.lthd);
  }
}

void excludeMimeType(const Line& l) {
  if (l.count < 2) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_EXCLUDE_MIMETYPE_MISSING));
    return;
  }
  for (int i = 1; i < l.count; ++i) HTLogFilter_addMimeType(l.word(i), kExclude, l.c, l.lthd);
}

void excludeUserAgent(const Line& l) {
  // The rest of the line is taken as a single pattern, since user agent strings contain blanks.
  // Splitting it into words would create several filters instead of one.
  std::string pattern = HTDirective_rest(l);
  if (!pattern.empty()) HTLogFilter_addUserAgent(pattern.c_str(), kExclude, l.c, l.lthd);
}

void excludeReturnCode(const Line& l) {
  if (l.count < 2) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_EXCLUDE_RETCODE_MISSING));
    return;
  }
  for (int i = 1; i < l.count; ++i) {
    long code = 0;
    // Only three-digit codes pass: 404 is accepted, 99 and 1000 are reported as bad values.
    if (!HTConfig_parseInt(l.word(i), &code) || code < 100 || code > 999) {
      HTDirective_badValue(l, l.word(i));
      continue;
    }
    HTLogFilter_addReturnCodeWord(static_cast<int>(code), kExclude, l.c, l.lthd);
  }
}

// Any word but the two keywords is reported and leaves the earlier choice in force.
void logTime(const Line& l) {
  if (is(l.word(1), "gmt")) {
    l.c->log.gmtTime = 1;
  } else if (is(l.word(1), "localtime")) {
    l.c->log.gmtTime = 0;
  } else {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_LOG_TIME), l.word(1));
  }
}

void logToGui(const Line& l) { l.c->log.consoleByDefault = HTDirective_on(l, 1); }

void traceModule(const Line& l) {
  if (!HTTrace_setModule(l.word(1), 1)) HTDirective_badValue(l, l.word(1));
}

// ---- Junction rewriting ----

void addJunctionPrefix(HTConfigData* c, const char* match, const char* replacement) {
  // The entry owns its two compiled templates and the copied text; HTJunction_freePrefixes
  // releases them. The zero fill leaves next null, which ends the list.
  auto* entry = static_cast<HTRuleEntry*>(HTMemory_calloc(1, sizeof(HTRuleEntry), "HTConfig", "junction", __LINE__));
  entry->tmpl = HTTemplate_compile(match);
  entry->templateText = HTConfig_strdup(match);
  entry->replacement = HTTemplate_compile(replacement);
  // Appending at the tail keeps the entries in the order of their lines. Head and tail are either
  // both null or both set.
  if (c->junctionPrefixesTail) {
    c->junctionPrefixesTail->next = entry;
  } else {
    c->junctionPrefixes = entry;
  }
  c->junctionPrefixesTail = entry;
}

// Stores 0 for off, 1 for on and 2 for on with a second word that begins with "usecookie". The
// second word counts only when the first is on, so "off usecookie" stays 0.
void junctionRewrite(const Line& l) {
  int mode = HTDirective_on(l, 1);
  if (mode && l.word(2) && HTKeyword_ncompare(l.word(2), "usecookie", 9) == 0) mode = 2;
  l.c->junctionRewrite = mode;
}

void junctionSkipUrlPrefix(const Line& l) {
  const char* prefix = l.word(1);
  if (prefix[0] != '/') {
    HTDirective_badValue(l, prefix);
    return;
  }
  // A prefix without a wildcard gets one at the end: "/app" becomes "/app*". The same text serves
  // as match and replacement, so a URL under the prefix is mapped to itself.
  std::string match = prefix;
  if (!strchr(prefix, '*')) match += "*";
  addJunctionPrefix(l.c, match.c_str(), match.c_str());
}

void junctionReplaceUrlPrefix(const Line& l) {
  if (l.count < 3) {
    HTDirective_refuse(l, HTDirective_wordCountMessage(), l.name());
    return;
  }
  // Skipped and replaced prefixes share one list, in line order; the flag below is set only when a
  // real replacement has been given.
  addJunctionPrefix(l.c, l.word(1), l.word(2));
  l.c->junctionReplaceUrlPrefix = 1;
}

// Any word but "pathspecific" ends as global, 0. An unknown word is only traced, not refused.
void junctionRewriteScope(const Line& l) {
  if (is(l.word(1), "pathspecific")) {
    l.c->junctionRewriteScope = 1;
    return;
  }
  if (!is(l.word(1), "global")) {
    HTTRACE(kTrace, "Junction.... unknown rewrite scope \"%s\"; global is used.\n", l.word(1));
  }
  l.c->junctionRewriteScope = 0;
}

void junctionRewriteSetCookiePath(const Line& l) {
  // Names from repeated lines add up. A line without names adds none but still switches the
  // rewriting on.
  for (int i = 1; i < l.count; ++i) HTLibConfig_addText(&l.c->junctionCookieNames, l.word(i));
  l.c->junctionRewriteSetCookiePath = 1;
}

void rewriteSetCookieDomain(const Line& l) {
  if (l.count < 3) {
    HTDirective_refuse(l, HTDirective_wordCountMessage(), l.name());
    return;
  }
  HTLibConfig_addPair(&l.runtime().setCookieDomains, l.word(1), l.word(2));
}

// ---- Accepted and ignored ----

void ignored(const Line&) {}

// The application router's module section: skipped up to "<moduleend>" or
// the end of the file.
void moduleSection(const Line& l) {
  // The section is read into its own word buffer, so the words of the line that opened it are not
  // overwritten.
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  // Reading goes on from the same reader, so the lines consumed here are never offered to a
  // directive parser. Without this the module's own directives would be tried as directives of
  // this server.
  while (HTConfigReader_nextDirective(l.reader, words, &rest, &count, l.file, 1, l.lthd)) {
    // The comparison below is exact, so the word is lowered first and "<ModuleEnd>" is recognised
    // too.
    HTStr_lower(words[0]);
    if (strcmp(words[0], "<moduleend>") == 0) return;
  }
  HTTRACE(kTrace, "Module...... section without <ModuleEnd> ends with the file.\n");
}

// ---- Time-outs and connections ----

void inputTimeout(const Line& l) {
  // The whole rest of the line is passed rather than word 1, so a time written with a blank
  // between number and unit stays in one piece. The other time-outs below do the same.
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->inputTimeout, HT_MSG_BAD_TIMEOUT);
}

// With a read time-out of 5 minutes alone, the client side gets 5 minutes as well. If the client
// side is then set to 1 minute, a later read time-out of 10 minutes changes only the origin side.
void readTimeout(const Line& l) {
  if (!HTDirective_time(l, HTDirective_rest(l), 1, &l.c->readTimeout, HT_MSG_BAD_TIMEOUT)) return;
  // The client side follows the origin side until it is set on its own.
  if (!l.c->clientReadTimeoutSet) l.c->clientReadTimeout = l.c->readTimeout;
}

// The flag is set only after a value was accepted, so a refused line leaves the client side
// following readTimeout.
void clientReadTimeout(const Line& l) {
  if (HTDirective_time(l, HTDirective_rest(l), 1, &l.c->clientReadTimeout, HT_MSG_BAD_TIMEOUT))
    l.c->clientReadTimeoutSet = 1;
}

void outputTimeout(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->outputTimeout, HT_MSG_BAD_TIMEOUT);
}
void scriptTimeout(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->scriptTimeout, HT_MSG_BAD_TIMEOUT);
}
void persistTimeout(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->persistTimeout, HT_MSG_BAD_TIMEOUT);
}
void flexibleTimeouts(const Line& l) { l.c->flexibleTimeouts = HTDirective_on(l, 1); }

void maxPersistRequest(const Line& l) {
  long value = 0;
  if (!HTConfig_parseInt(l.word(1), &value)) {
    HTDirective_badValue(l, l.word(1));
    return;
  }
  // A number outside 0 to INT_MAX is replaced, not refused: 3000000000 and -5 are both stored as
  // 2147483647. Only a word that is no number leaves the old setting.
  if (value < 0 || value > INT_MAX) {
    HTTRACE(kTrace, "Directive %s... %d. Exceeding maximum limit. Resetting to %d.\n", l.name(),
            value < 0 ? static_cast<int>(value) : INT_MAX, INT_MAX);
    value = INT_MAX;
  }
  l.c->maxPersistRequest = static_cast<int>(value);
}

void maxContentLengthBuffer(const Line& l) {
  int64_t bytes = 0;
  if (!HTDirective_size(l, 'K', false, &bytes)) return;
  // A larger size is cut to the limit: 20971520 bytes is stored as 10485760 and traced as 20480K
  // against 10240K. The limit also guarantees that the cast to int below loses nothing.
  if (bytes > kMaxContentLengthBuffer) {
    // The size is still 64 bits wide here, so one beyond INT_MAX is printed as 2097151K instead of
    // overflowing the int.
    HTTRACE(kTrace, "Directive %s... %dK. Exceeding maximum limit. Resetting to %dK bytes\n", l.name(),
            static_cast<int>(bytes > INT_MAX ? INT_MAX / 1024 : bytes / 1024), kMaxContentLengthBuffer / 1024);
    bytes = kMaxContentLengthBuffer;
  }
  l.c->maxContentLengthBuffer = static_cast<int>(bytes);
}

// Process-wide switches: set by the start-up load only.
template <int HTStaticConfig::*field>
void startupFlag(const Line& l) {
  // On a restart the line is still claimed, but the running process keeps its value.
  if (!l.first) {
    HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", l.name());
    return;
  }
  HTMyStaticConfig.*field = HTDirective_on(l, 1);
}

void enableTcpNoDelay(const Line& l) {
  if (!l.first) {
    HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", l.name());
    return;
  }
  // The values combine as bits: 1 for http, 2 for https, 3 for both. Any other word, such as
  // "off", gives 0 without a message.
  int value = 0;
  if (is(l.word(1), "all")) {
    value = 3;
  } else if (is(l.word(1), "http")) {
    value = 1;
  } else if (is(l.word(1), "https")) {
    value = 2;
  }
  HTMyStaticConfig.enableTcpNoDelay = value;
}

void socksServer(const Line& l) {
  // Naming a server is what switches SOCKS on; this function has no way to switch it off again.
  l.runtime().socksEnabled = 1;
  HTConfig_setText(&l.runtime().socksServer, l.word(1));
}

// A name listed here is claimed before the caching group and the parsers registered after "Main"
// can see it. Several rows may share a function, as "accepthack" does with "acceptanything".
constexpr HTDirectiveRow kRows[] = {
    // Documents and types.
    {"suffix", addType},
    {"addtype", addType},
    {"addencoding", addSuffixValue<HTSuffix_addEncoding>},
    {"addlang", addSuffixValue<HTSuffix_addLanguage>},
    {"addcharset", addSuffixValue<HTSuffix_addCharset>},
    {"addclient", addClient},
    {"metadir", metaDir},
    {"metasuffix", metaSuffix},
    {"ftpdirinfo", ftpDirInfo},
    {"alwayswelcome", alwaysWelcome},
    {"welcome", welcome},
    {"imbeds", imbeds},
    {"acceptanything", acceptAnything},
    {"accepthack", acceptAnything},
    {"suffixcasesense", suffixCaseSense},
    {"rulecasesense", ruleCaseSense},
    {"appendcrlftopost", appendCrlfToPost},
    // Log filters and trace.
    {"nolog", noLog},
    {"accesslogexcludeurl", excludeUrl},
    {"accesslogexcludemethod", excludeMethod},
    {"accesslogexcludemimetype", excludeMimeType},
    {"accesslogexcludeuseragent", excludeUserAgent},
    {"accesslogexcludereturncode", excludeReturnCode},
    {"logtime", logTime},
    {"logtogui", logToGui},
    {"tracemodule", traceModule},
    // Junction rewriting.
    {"junctionrewrite", junctionRewrite},
    {"junctionskipurlprefix", junctionSkipUrlPrefix},
    {"nojunctionurlprefix", junctionSkipUrlPrefix},
    {"junctionreplaceurlprefix", junctionReplaceUrlPrefix},
    {"junctionrewritescope", junctionRewriteScope},
    {"junctionrewritesetcookiepath", junctionRewriteSetCookiePath},
    {"rewritesetcookiedomain", rewriteSetCookieDomain},
    // Accepted and ignored.
    {"logarchive", ignored},
    {"compressage", ignored},
    {"compressdeleteage", ignored},
    {"compresscommand", ignored},
    {"purgeage", ignored},
    {"purgesize", ignored},
    // The ICP plug-in reads its own directives from this file.
    {"icpport", ignored},
    {"icptimeout", ignored},
    {"icppeer", ignored},
    {"icpaddress", ignored},
    {"icpmaxthreads", ignored},
    {"<modulebegin>", moduleSection},
    // Time-outs and connections.
    {"inputtimeout", inputTimeout},
    {"readtimeout", readTimeout},
    {"clientreadtimeout", clientReadTimeout},
    {"outputtimeout", outputTimeout},
    {"scripttimeout", scriptTimeout},
    {"persisttimeout", persistTimeout},
    {"flexibletimeouts", flexibleTimeouts},
    {"readtimeoutautoadjustment", startupFlag<&HTStaticConfig::readTimeoutAutoAdjustment>},
    {"polling100continue", startupFlag<&HTStaticConfig::polling100Continue>},
    {"maxpersistrequest", maxPersistRequest},
    {"maxcontentlengthbuffer", maxContentLengthBuffer},
    {"enabletcpnodelay", enableTcpNoDelay},
    {"socksserver", socksServer},
};

}  // namespace

// Frees what addJunctionPrefix built. Resetting both pointers matters: with a stale tail, the next
// added prefix would be linked to freed memory.
void HTJunction_freePrefixes(HTConfigData* configuration) {
  HTRuleEntry* entry = configuration->junctionPrefixes;
  while (entry) {
    HTRuleEntry* next = entry->next;
    HTTemplate_free(entry->tmpl);
    HTTemplate_free(entry->replacement);
    free(entry->templateText);
    free(entry);
    entry = next;
  }
  configuration->junctionPrefixes = nullptr;
  configuration->junctionPrefixesTail = nullptr;
}

int HTMainRest_configParser(HT_PARSER_ARGS) {
  const HTDirectiveRow* row = HTDirective_find(kRows, words[0]);
  // The caching group's answer is returned unchanged, so 0 still lets the later parsers try the
  // directive.
  if (!row) return HTMainCache_configParser(reader, configuration, words, rest, count, file, lthd);
  return HTDirective_run(row, reader, configuration, words, rest, count, file, lthd);
}
