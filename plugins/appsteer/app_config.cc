// Reader of the ApplicationProxy module section: finds the section, joins
// its words, and parses its name-value pairs into the settings, the
// application table and the two rule tables.
#include "plugins/appsteer/app_config.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "plugins/appsteer/rule_tables.h"

// Turns one module section of the configuration file into global settings, application slots and
// routing rules. parseAppSteerConfig gathers the section's words in gSection, and
// parseAppSteerSection walks that text pair by pair, passing each braced application block to
// parseApplicationDef, which takes a slot and stores rules through storeRule. initAppSteerParser
// has to run before a file is parsed, since it allocates the buffer and resets the results.
// Parsing stops at the first error, and whatever was stored before it stays in place. The trace
// functions serve the whole router.
AppSteerSettings gAppSteerSettings;
AppTable gAppTable;
int gCtxRootTable = -1;
int gNonQuillonableTable = -1;

namespace {

// Accessed only through the atomic load and store below, so one thread can change the level while
// others trace.
int gTraceLevel = 0;

constexpr size_t kWordMax = 1024;
constexpr size_t kSectionStart = 4096;
constexpr size_t kTokenMax = 511;
constexpr size_t kApplicationKeyLength = 13;  // "<application>"

// Owned here and replaced when it grows. gSectionSize is its capacity, not the length of the text
// in it.
char* gSection = nullptr;
size_t gSectionSize = 0;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One blank-separated word of the file; false at the end. A word longer
// than kWordMax sets *tooLong.
bool readWord(FILE* f, std::string* word, bool* tooLong) {
  word->clear();
  *tooLong = false;
  // An int, so that EOF stays distinct from every byte value.
  int c;
  while ((c = fgetc(f)) != EOF && isBlank(static_cast<char>(c))) {
  }
  if (c == EOF) return false;
  do {
    // Tested before the append, so a word of exactly 1024 characters passes and the 1025th sets
    // the flag. The result is still true, so callers must look at *tooLong first.
    if (word->size() >= kWordMax) {
      *tooLong = true;
      return true;
    }
    word->push_back(static_cast<char>(c));
  } while ((c = fgetc(f)) != EOF && !isBlank(static_cast<char>(c)));
  // The newline goes back for skipLine: after a "#" alone on its line, skipLine would otherwise
  // swallow the following line too.
  if (c == '\n') ungetc(c, f);
  return true;
}

void skipLine(FILE* f) {
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
  }
}

// Appends a word and a blank to the section buffer, growing it as needed.
bool appendWord(size_t* used, const std::string& word) {
  // The 2 covers the blank and the terminator. With 4090 bytes used, a 10-character word needs
  // 4102, so a 4096-byte buffer doubles to 8192. The doubling relies on a size above 0, which
  // initAppSteerParser sets.
  size_t need = *used + word.size() + 2;
  if (need > gSectionSize) {
    size_t size = gSectionSize;
    while (size < need) size *= 2;
    // Kept apart from gSection until it is known to be good: on failure the old block is still
    // valid and still has to be freed.
    char* grown = static_cast<char*>(realloc(gSection, size));
    if (!grown) return false;
    gSection = grown;
    gSectionSize = size;
  }
  memcpy(gSection + *used, word.data(), word.size());
  *used += word.size();
  // One blank replaces whatever separated the words in the file, so line breaks and runs of blanks
  // vanish even inside quoted values. The terminator is not counted in *used.
  gSection[(*used)++] = ' ';
  gSection[*used] = '\0';
  return true;
}

// A name or value token at *p: a "quoted" text, a {braced} text (values
// only), or a bare text up to the next blank (for names also up to a "{"
// that ends it). false when it exceeds kTokenMax (*length tells how long).
struct Cursor {
  // The next unread character; end is one past the last. Tokens are views into this text, so it
  // must outlive them.
  const char* p;
  const char* end;
};

void skipBlanks(Cursor* c) {
  while (c->p < c->end && isBlank(*c->p)) ++c->p;
}

std::string_view token(Cursor* c, bool name) {
  const char* start = c->p;
  if (c->p < c->end && *c->p == '"') {
    // The search starts after the opening quote. Without a closing quote the token takes all the
    // remaining text.
    const char* close = static_cast<const char*>(memchr(c->p + 1, '"', static_cast<size_t>(c->end - c->p - 1)));
    const char* stop = close ? close : c->end;
    std::string_view t(start + 1, static_cast<size_t>(stop - start - 1));
    c->p = close ? close + 1 : c->end;
    return t;
  }
  if (!name && c->p < c->end && *c->p == '{') {
    // The first "}" ends the value, so blocks cannot nest and a "}" within quotes closes the block
    // as well.
    const char* close = static_cast<const char*>(memchr(c->p + 1, '}', static_cast<size_t>(c->end - c->p - 1)));
    const char* stop = close ? close : c->end;
    std::string_view t(start + 1, static_cast<size_t>(stop - start - 1));
    c->p = close ? close + 1 : c->end;
    return t;
  }
  while (c->p < c->end && !isBlank(*c->p)) ++c->p;
  std::string_view t(start, static_cast<size_t>(c->p - start));
  // A bare name ending in "{" ends before the brace, which opens the value.
  if (name && t.size() > 1 && t.back() == '{') {
    // For "<application>{" the cursor steps back onto the brace and the name becomes
    // "<application>". A lone "{" is left as a name, because stripping it would yield an empty
    // name without moving the cursor.
    --c->p;
    t.remove_suffix(1);
  }
  return t;
}

// The next name-value pair; 1 found, 0 at the end, or a negative code.
// The name is lowered.
int nextPair(Cursor* c, std::string* name, std::string* value, const char* who) {
  skipBlanks(c);
  if (c->p >= c->end) return 0;
  std::string_view n = token(c, true);
  // Exactly 511 characters pass. The same limit on values below also bounds a whole application
  // block, since the block is a single braced value.
  if (n.size() > kTokenMax) {
    appsteerStdoutTrace(1, "%s Need more space(%zu) for origName(%zu).\n", who, kTokenMax, n.size());
    return APPSTEER_ERR_SPACE;
  }
  skipBlanks(c);
  // A name at the very end of the text gets an empty value; each caller decides whether that is
  // acceptable.
  std::string_view v = c->p < c->end ? token(c, false) : std::string_view();
  if (v.size() > kTokenMax) {
    appsteerStdoutTrace(1, "%s Need more space(%zu) for value(%zu).\n", who, kTokenMax, v.size());
    return APPSTEER_ERR_SPACE;
  }
  name->assign(n);
  value->assign(v);
  for (char ch : *name) {
    // The cast is needed because isalpha is undefined for negative char values. Only names are
    // checked this way; values may hold any character.
    if (!isalpha(static_cast<unsigned char>(ch)) && ch != '-' && ch != '<' && ch != '>') {
      appsteerStdoutTrace(1, "cfgParser... name[%s] contains non alphabat character.\n", name->c_str());
      return APPSTEER_ERR_TEXT;
    }
  }
  // Lowering lets the key comparisons use lower case alone, so "EarName" in the file matches
  // "earname".
  for (char& ch : *name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return 1;
}

// Only the beginning has to match, so a longer name such as "enabled" also passes for "enable"; a
// name shorter than the key does not match.
bool startsWith(const std::string& name, std::string_view key) { return name.compare(0, key.size(), key) == 0; }

// A node that no table took.
void discardNode(TWITNode* node) {
  // The payload and the mutex live through the node, so the node itself is freed last. Call this
  // only while no table links to the node.
  kAppRuleOps.freePayload(node->payload);
  ptshim_mutex_destroy(&node->mutex);
  free(node);
}

// Puts one rule of the application in slot into a table.
int storeRule(int table, const std::string& earName, const std::string& prefix, int slot, bool contextRoot) {
  int rc = 0;
  TWITNode* node = makeTWITNode(&kAppRuleOps, &rc);
  if (!node) {
    appsteerStdoutTrace(1, "CtxRuleEng.. can not allocate list [rc:%d].\n", rc);
    return APPSTEER_ERR_SPACE;
  }
  AppRule* rule = static_cast<AppRule*>(node->payload);
  // The rule gets its own copies, because the strings passed in belong to the caller and change
  // with the next pair.
  rule->primaryKey = strdup(earName.c_str());
  if (!rule->primaryKey) {
    appsteerStdoutTrace(1, "CtxRuleEng.. can not strdup [%s] for primaryKey.\n", earName.c_str());
    discardNode(node);
    return APPSTEER_ERR_SPACE;
  }
  rule->secondaryKey = strdup(prefix.c_str());
  if (!rule->secondaryKey) {
    appsteerStdoutTrace(1, "CtxRuleEng.. can not strdup [%s] for secondaryKey.\n", prefix.c_str());
    discardNode(node);
    return APPSTEER_ERR_SPACE;
  }
  // The third slot keeps the application's slot, so that a failover finds
  // the very application that owns the rule.
  rule->third = strdup(std::to_string(slot).c_str());
  if (!rule->third) {
    discardNode(node);
    return APPSTEER_ERR_SPACE;
  }
  const char* tag = contextRoot ? "CtxRuleEng.." : "ctxRuleEng..";
  // The node is linked twice: by the application's slot, and below by the length of its prefix, so
  // "/shop" goes in under 5.
  rc = insertTWITonPri(table, node, slot);
  if (rc != TWIT_OK) {
    appsteerStdoutTrace(1, "%s insertTWITonPri returns [rc:%d].\n", tag, rc);
    discardNode(node);
    return APPSTEER_ERR_RULE;
  }
  rc = insertTWITonSec(table, node, static_cast<int>(prefix.size()));
  if (rc != TWIT_OK) {
    appsteerStdoutTrace(1, "%s insertTWITonSec returns [rc:%d].\n", tag, rc);
    // Unlike the failure above, the node is not discarded: the first insert has already linked it
    // into the table, and freeing it would leave a dangling link.
    return APPSTEER_ERR_RULE;
  }
  return 0;
}

void addStatuses(AppEntry* app, const std::string& value) {
  // strtok_r overwrites separators in the text it splits, so it works on a copy. Adjacent
  // separators count as one: "500, 503" yields 500 and 503.
  std::string copy = value;
  char* save = nullptr;
  for (char* piece = strtok_r(copy.data(), "\t\n, ", &save); piece; piece = strtok_r(nullptr, "\t\n, ", &save)) {
    // Surplus codes are traced and skipped without failing the parse; the first 16 stay in effect.
    if (app->statusCount >= APPSTEER_MAX_STATUSES) {
      appsteerStdoutTrace(1, "CtxRuleEng.. more than %d failover statuses, [%s] ignored.\n", APPSTEER_MAX_STATUSES,
                          piece);
      continue;
    }
    app->statuses[app->statusCount++] = atoi(piece);
  }
}

}  // namespace

int appsteerTraceLevel(void) { return __atomic_load_n(&gTraceLevel, __ATOMIC_RELAXED); }

void appsteerSetTraceLevel(int level) { __atomic_store_n(&gTraceLevel, level, __ATOMIC_RELAXED); }

void appsteerStdoutTrace(int level, const char* fmt, ...) {
  // Returns before any formatting, so a disabled trace costs little more than the load of the
  // level.
  if (appsteerTraceLevel() < level) return;
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  // Shows each line at once, even when standard output is a file or pipe and therefore fully
  // buffered.
  fflush(stdout);
}

const char* appsteerDefaultConfigPath(void) {
  // Built once, on the first call, so later changes to the environment have no effect. The
  // returned pointer stays valid because the string is static.
  static std::string path = [] {
    std::string etc;
    const char* env = getenv("QELPROXY_ETC");
    if (env && *env) {
      etc = env;
    } else {
      // The etc directory beside the lib directory that holds this plug-in.
      Dl_info info{};
      // Looking up this function's own address yields the path of the binary that contains it. For
      // "/srv/lib/p.so" the last two parts are cut off, giving "/srv/etc".
      if (dladdr(reinterpret_cast<void*>(&appsteerDefaultConfigPath), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        size_t slash = self.find_last_of('/');
        std::string lib = slash == std::string::npos ? "." : self.substr(0, slash);
        slash = lib.find_last_of('/');
        etc = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/etc";
      }
    }
    // Avoids a double slash when the directory was given with one at its end.
    if (!etc.empty() && etc.back() == '/') etc.pop_back();
    return etc + "/en_US/qelproxy.conf";
  }();
  return path.c_str();
}

int initAppSteerParser(void) {
  // Makes a repeated call legal: the old buffer is released before a new one is allocated. Rules
  // already stored in the two tables are not removed here.
  free(gSection);
  gSection = static_cast<char*>(malloc(kSectionStart));
  if (!gSection) {
    fprintf(stderr, "AppSteer.... failed on malloc in initAppSteerParser");
    return APPSTEER_ERR_SPACE;
  }
  gSection[0] = '\0';
  gSectionSize = kSectionStart;
  gAppSteerSettings = AppSteerSettings{};
  gAppTable.count = 0;
  // An application is enabled, with no failover statuses, unless its definition says otherwise.
  for (AppEntry& a : gAppTable.apps) a = AppEntry{1, 0, {}};
  return 0;
}

void freeAppSteerParser(void) {
  free(gSection);
  // The null pointer makes parseAppSteerConfig return APPSTEER_ERR_BUFFER until the parser is
  // initialised again. Parsed settings and applications stay available.
  gSection = nullptr;
  gSectionSize = 0;
}

int parseAppSteerConfig(const char* path) {
  if (!path) path = appsteerDefaultConfigPath();
  FILE* f = fopen(path, "r");
  if (!f) {
    appsteerStdoutTrace(1, "cfgParser... failed on opening %s\n", path);
    fprintf(stderr, "AppSteer.... failed on fopen in parseAppSteerConfig");
    return APPSTEER_ERR_OPEN;
  }
  if (!gSection) {
    fclose(f);
    return APPSTEER_ERR_BUFFER;
  }
  std::string word;
  bool tooLong = false;
  bool inSection = false;
  bool sawBegin = false;
  bool done = false;
  size_t used = 0;
  int rc = 0;
  while (!done && readWord(f, &word, &tooLong)) {
    if (tooLong) {
      appsteerStdoutTrace(1, "cfgParser... no line space(%zu) for buffer(%zu).\n", kWordMax, kWordMax + 1);
      rc = APPSTEER_ERR_SPACE;
      break;
    }
    if (!inSection) {
      // The module name must be the word directly after "<ModuleBegin>", since sawBegin is
      // recomputed for each word; other modules' sections are passed over.
      if (sawBegin && word == "ApplicationProxy") {
        appsteerStdoutTrace(2, "cfgParser... find our ModuleBegin.\n");
        inSection = true;
      }
      sawBegin = word == "<ModuleBegin>";
      continue;
    }
    // Only a "#" at the start of a word opens a comment; inside a word it is ordinary text.
    if (word[0] == '#') {
      appsteerStdoutTrace(3, "cfgParser... find comment line.\n");
      skipLine(f);
    } else if (word == "<ModuleEnd>") {
      appsteerStdoutTrace(2, "cfgParser... find our ModuleEnd.\n");
      done = true;
    } else if (!appendWord(&used, word)) {
      appsteerStdoutTrace(1, "CfgParser... Can no realloc more buffer space.");
      rc = APPSTEER_ERR_SPACE;
      break;
    }
  }
  fclose(f);
  if (rc != 0) return rc;
  // Reached when the file ended before the section's end marker; inSection tells whether the
  // section had begun at all.
  if (!done) {
    appsteerStdoutTrace(1, inSection ? "cfgParser... Can not find ModuleEnd.\n"
                                     : "cfgParser... Can not find module section for appsteer.\n");
    return APPSTEER_ERR_SECTION;
  }
  // Drops the blank that appendWord left after the last word: "a 1 " with 4 used becomes "a 1"
  // with 3.
  if (used > 0) gSection[--used] = '\0';
  return parseAppSteerSection(gSection, used);
}

int parseAppSteerSection(const char* text, size_t length) {
  static constexpr std::string_view kSettingKeys[] = {"appsteerretryinterval", "appsteeradminport",
                                                      "appsteerlocaldnxport"};
  // Matched to kSettingKeys by position, so both lists must keep the same order and length.
  long* settings[] = {&gAppSteerSettings.retryInterval, &gAppSteerSettings.adminPort, &gAppSteerSettings.localPort};
  Cursor c{text, text + length};
  std::string name, value;
  for (;;) {
    int found = nextPair(&c, &name, &value, "cfgParser...");
    // Running out of pairs returns 0, which is success; negative codes pass through unchanged.
    if (found <= 0) return found;
    if (startsWith(name, "<application>") && name.size() >= kApplicationKeyLength) {
      // The value arrives without its braces and holds name-value pairs of its own, which
      // parseApplicationDef splits with the same nextPair.
      int rc = parseApplicationDef(value.data(), value.size());
      if (rc != 0) return rc;
      continue;
    }
    bool known = false;
    for (size_t k = 0; k < 3 && !known; ++k) {
      if (!startsWith(name, kSettingKeys[k])) continue;
      known = true;
      // Empty values and signs are refused, so "-5" fails and strtol sees nothing but digits.
      bool digits = !value.empty();
      for (char ch : value) digits = digits && isdigit(static_cast<unsigned char>(ch));
      if (!digits) {
        appsteerStdoutTrace(1, "cfgParser... value[%s] contains non digit character.\n", value.c_str());
        return APPSTEER_ERR_TEXT;
      }
      *settings[k] = strtol(value.c_str(), nullptr, 10);
    }
    if (!known) {
      appsteerStdoutTrace(
          1,
          name[0] == '<' || name[0] == 'a' ? "cfgParser... unknown name [%s].\n" : "cfgParser... Unknown name [%s].\n",
          name.c_str());
      return APPSTEER_ERR_TEXT;
    }
  }
}

int parseApplicationDef(const char* text, size_t length) {
  std::string name, value, earName;
  bool haveEarName = false;
  Cursor c{text, text + length};
  for (;;) {
    // A first pass looks for the name alone, because rules may precede it in the block and
    // storeRule needs it for each of them.
    int found = nextPair(&c, &name, &value, "CtxRuleEng..");
    if (found < 0) return found;
    if (found == 0) break;
    if (name == "earname") {
      earName = value;
      haveEarName = true;
      break;
    }
  }
  if (!haveEarName) {
    // The forms can leave a definition without a name behind: it takes no
    // slot and stores no rule.
    appsteerStdoutTrace(1, "CtxRuleEng.. no EarName, application definition skipped.\n");
    return 0;
  }
  if (gAppTable.count >= APPSTEER_MAX_APPS) {
    appsteerStdoutTrace(1, "CtxRuleEng.. more than %d applications, [%s] refused.\n", APPSTEER_MAX_APPS,
                        earName.c_str());
    return APPSTEER_ERR_RULE;
  }
  // The slot is taken before the remaining pairs are parsed and is not given back if one of them
  // fails.
  int slot = gAppTable.count++;
  AppEntry* app = &gAppTable.apps[slot];
  *app = AppEntry{1, 0, {}};
  appsteerStdoutTrace(2, "CtxRuleEng.. EarName is found [%s]\n", earName.c_str());

  // The second pass starts again from the beginning, now with the name and slot known.
  c = Cursor{text, text + length};
  for (;;) {
    int found = nextPair(&c, &name, &value, "CtxRuleEng..");
    if (found <= 0) return found;
    int rc = 0;
    if (startsWith(name, "context-root")) {
      rc = storeRule(gCtxRootTable, earName, value, slot, true);
    } else if (startsWith(name, "nonquillonableuri")) {
      rc = storeRule(gNonQuillonableTable, earName, value, slot, false);
    } else if (startsWith(name, "enable")) {
      // Only the first character counts: "1", "Y" and "yes" enable the application, while "true"
      // or an empty value disables it.
      app->enable = value[0] == '1' || value[0] == 'Y' || value[0] == 'y';
    } else if (startsWith(name, "httpfailoverstatuscode")) {
      addStatuses(app, value);
    } else if (!startsWith(name, "distributiontype") && !startsWith(name, "earname")) {
      appsteerStdoutTrace(1, "CtxRuleEng.. unknown name [%s].\n", name.c_str());
      rc = APPSTEER_ERR_TEXT;
    }
    if (rc != 0) return rc;
  }
}
