// Protection setups: the key-value reader for setup files and inline
// blocks, the list of loaded setup files, and a request's current and
// default setup.
#include "server/auth/protection.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/catalog.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/trace.h"
#include "server/auth/access_state.h"
#include "server/auth/auth_lex.h"
#include "server/auth/file_identity.h"
#include "server/auth/group_file.h"
#include "server/auth/locks.h"
#include "server/auth/password_file.h"
#include "server/config/config.h"
#include "server/config/config_reader.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/user_dirs.h"

namespace {

// Turns the text of a setup, from a file of its own or a block inside the configuration, into an
// HTAAProt record, and selects the records a request uses. HTAA_parseProtFile pulls tokens from
// the thread's lexer, readKey finds the key's row in kKeys, and the row's kind decides whether the
// value goes to the schemes, the masks or the key list. HTAAProt_new adds setup files to a
// process-wide list guarded by protLock(). Look-ups for a request search that list and open
// nothing, so a file has to be loaded first. Syntax errors mark the setup broken, which
// HTAA_protectionSetupError reports later.
constexpr HTTraceComponent kTrace = HT_TRACE_PROTECT;
constexpr const char* kSource = "server/auth/HTAAProt";

// Selects the branch of readKey. KEY_FILE differs from KEY_WORD in that it joins a drive letter to
// its path and, for the group file, records where it was named.
enum KeyKind { KEY_SCHEMES, KEY_ACL_OVERRIDE, KEY_MASK, KEY_FILE, KEY_WORD };

// Several spellings lead to one row, but there is room for only two aliases; a further spelling
// needs its own row, as "Mask-Group" has, with the same slot as "GetMask".
struct KeyRow {
  const char* name;   // the spelling values are stored under
  const char* alias;  // another accepted spelling, or NULL
  const char* alias2;
  KeyKind kind;
  // Index into the setup's masks, read for KEY_MASK rows only; the other kinds carry 0 as a
  // filler.
  int slot;  // mask slot
  const char* traceName;
};

// The keys of a setup, one row each.
constexpr KeyRow kKeys[] = {
    {"AuthType", "Auth-Type", nullptr, KEY_SCHEMES, 0, nullptr},
    {"ACLOverride", "ACL-Override", nullptr, KEY_ACL_OVERRIDE, 0, nullptr},
    {"GetMask", "Get-Mask", "MaskGroup", KEY_MASK, HT_MASK_GET, "GET-Mask....\n"},
    {"Mask-Group", nullptr, nullptr, KEY_MASK, HT_MASK_GET, "GET-Mask....\n"},
    {"PutMask", "Put-Mask", nullptr, KEY_MASK, HT_MASK_PUT, "PUT-Mask....\n"},
    {"PostMask", "Post-Mask", nullptr, KEY_MASK, HT_MASK_POST, "POST-Mask....\n"},
    {"DeleteMask", "Delete-Mask", nullptr, KEY_MASK, HT_MASK_DELETE, "DELETE-Mask....\n"},
    {"DavMask", "Dav-Mask", nullptr, KEY_MASK, HT_MASK_DAV, "DAV-Mask....\n"},
    {"PropfindMask", "Propfind-Mask", nullptr, KEY_MASK, HT_MASK_PROPFIND, "PROPFIND-Mask....\n"},
    {"SearchMask", "Search-Mask", nullptr, KEY_MASK, HT_MASK_SEARCH, "SEARCH-Mask....\n"},
    {"ProppatchMask", "Proppatch-Mask", nullptr, KEY_MASK, HT_MASK_PROPPATCH, "PROPPATCH-Mask....\n"},
    {"MkcolMask", "Mkcol-Mask", nullptr, KEY_MASK, HT_MASK_MKCOL, "MKCOL-Mask....\n"},
    {"CopyMask", "Copy-Mask", nullptr, KEY_MASK, HT_MASK_COPY, "COPY-Mask....\n"},
    {"MoveMask", "Move-Mask", nullptr, KEY_MASK, HT_MASK_MOVE, "MOVE-Mask....\n"},
    {"LockMask", "Lock-Mask", nullptr, KEY_MASK, HT_MASK_LOCK, "LOCK-Mask....\n"},
    {"UnlockMask", "Unlock-Mask", nullptr, KEY_MASK, HT_MASK_UNLOCK, "UNLOCK-Mask....\n"},
    {"BcopyMask", "Bcopy-Mask", nullptr, KEY_MASK, HT_MASK_BCOPY, "BCOPY-Mask....\n"},
    {"BmoveMask", "Bmove-Mask", nullptr, KEY_MASK, HT_MASK_BMOVE, "BMOVE-Mask....\n"},
    {"BdeleteMask", "Bdelete-Mask", nullptr, KEY_MASK, HT_MASK_BDELETE, "BDELETE-Mask....\n"},
    {"BpropfindMask", "Bpropfind-Mask", nullptr, KEY_MASK, HT_MASK_BPROPFIND, "BPROPFIND-Mask....\n"},
    {"BproppatchMask", "Bproppatch-Mask", nullptr, KEY_MASK, HT_MASK_BPROPPATCH, "BPROPPATCH-Mask....\n"},
    {"PollMask", "Poll-Mask", nullptr, KEY_MASK, HT_MASK_POLL, "POLL-Mask....\n"},
    {"NotifyMask", "Notify-Mask", nullptr, KEY_MASK, HT_MASK_NOTIFY, "NOTIFY-Mask....\n"},
    {"SubscribeMask", "Subscribe-Mask", nullptr, KEY_MASK, HT_MASK_SUBSCRIBE, "SUBSCRIBE-Mask....\n"},
    {"UnsubscribeMask", "Unsubscribe-Mask", nullptr, KEY_MASK, HT_MASK_UNSUBSCRIBE, "UNSUBSCRIBE-Mask....\n"},
    {"AclMask", "Acl-Mask", nullptr, KEY_MASK, HT_MASK_ACL, "ACL-Mask....\n"},
    {"SubscriptionsMask", "Subscriptions-Mask", nullptr, KEY_MASK, HT_MASK_SUBSCRIPTIONS, "SUBSCRIPTIONS-Mask....\n"},
    {"Mask", nullptr, nullptr, KEY_MASK, HT_MASK_GENERAL, "General mask (used if no other mask set)\n"},
    {"PasswdFile", "Passwd-File", nullptr, KEY_FILE, 0, nullptr},
    {"GroupFile", "Group-File", nullptr, KEY_FILE, 0, nullptr},
    {"ServerId", "Server-Id", nullptr, KEY_WORD, 0, nullptr},
    {"UserId", "User-Id", nullptr, KEY_WORD, 0, nullptr},
    {"GroupId", "Group-Id", nullptr, KEY_WORD, 0, nullptr},
};

// Compares whole names without regard to case: "passwd-file" gives the PasswdFile row, while
// "PasswdFiles" gives NULL. Callers store under row.name, so later look-ups need only that one
// spelling.
const KeyRow* findKey(const char* key) {
  for (const KeyRow& row : kKeys) {
    for (const char* spelling : {row.name, row.alias, row.alias2}) {
      if (spelling && strcasecmp(spelling, key) == 0) return &row;
    }
  }
  return nullptr;
}

// Both token kinds are accepted as values, whereas the key that starts a line must be
// LEX_ALPH_STR.
bool isWord(int token) { return token == LEX_ALPH_STR || token == LEX_TMPL_STR; }

// ---- The loaded setup files ----

struct LoadedSetup {
  std::string path;
  // Identity of the file that was read; HTAAProt_new compares it with a fresh stat to decide
  // whether the parsed setup can be reused.
  HTAAFileId id;
  HTAAProt* setup;  // NULL: the file could not be opened at its last load
};

// A function-local static is built on first use, and C++ makes that step thread-safe.
std::mutex& protLock() {
  static std::mutex lock;
  return lock;
}

// In load order; look-ups take the newest entry of a path. Entries are
// never freed: requests of older configurations may still use them.
// Guarded by protLock().
std::vector<LoadedSetup>& loaded() {
  // Allocated with new and not deleted, so no destructor takes the list away from threads still
  // running at process exit.
  static auto* list = new std::vector<LoadedSetup>();
  return *list;
}

// Call with protLock() held, and use the returned entry only while holding it: a push_back may
// move the entries. The setup pointer inside stays good after unlocking. Paths are compared as
// text, so two spellings of one file are separate entries.
const LoadedSetup* newestLoaded(const char* path) {
  auto& list = loaded();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->path == path) return &*it;
  }
  return nullptr;
}

HTAAProt* newSetup() {
  // The zeroed block matters: empty mask slots, the path, the uidGid and the flags are all tested
  // or released later without having been set here.
  auto* setup = static_cast<HTAAProt*>(HTMemory_calloc(1, sizeof(HTAAProt), kSource, "HTAAProt_new", __LINE__));
  setup->schemes = HTList_new();
  setup->keys = HTAssoc_new();
  return setup;
}

// Gives the setup its own copy of the text, which HTAAProt_delete releases with free().
char* copyText(const char* text) {
  char* copy = nullptr;
  return HTSACopy(&copy, text);
}

// Runs after the whole setup is read, since AuthType may stand below PasswdFile. A setup with
// neither a scheme nor a password file keeps an empty list.
void defaultScheme(HTAAProt* setup) {
  if (HTList_isEmpty(setup->schemes) && HTAAProt_passwordFile(setup)) {
    // List items are the scheme numbers themselves cast to pointers, not addresses, so there is
    // nothing to free per item and they must not be dereferenced.
    HTList_append(setup->schemes, reinterpret_cast<void*>(static_cast<intptr_t>(HT_AUTH_BASIC)));
    HTTRACE(kTrace, "Default..... \"Basic\" scheme by default\n");
  }
}

// ---- The reader ----

struct Reader {
  HTAAProt* setup;
  FILE* file;
  // When set, a '}' ends the setup and an end of input before it is an error.
  bool inlined;
  const char* name;
  LTHD* lthd;
  // The look-ahead: each value reader leaves here the token that follows its value, and
  // HTAA_parseProtFile checks it for the end of the line.
  int token = LEX_NONE;
};

// What the last syntax error found, and on which line of the setup.
thread_local std::string t_lastToken;
// 0 stands for "not given"; HTAAProt_syntaxError then asks the lexer for its line.
thread_local int t_lastLine = 0;

// The lexer's line of the current token: a line end already counted its
// line, and the token stands on the line it ended.
int lexLine(const Reader& r) { return HTLex_lineNumber(r.lthd) - (r.token == LEX_REC_SEP ? 1 : 0); }

// HTAAProt_syntaxError has no parameters for the token and line, so they travel in the
// thread-local variables. A line of 0 means the line of the current token. The line is cleared
// again afterwards so that a later direct call doesn't report a stale one.
void syntaxErrorAt(Reader& r, const char* found, int line = 0) {
  t_lastToken = found;
  t_lastLine = line ? line : lexLine(r);
  HTAAProt_syntaxError(r.setup, r.name, r.lthd);
  t_lastLine = 0;
}

// Where the reader is: the line of the setup file, or for an inline block
// the line of the configuration file being loaded.
HTDirectiveSite siteOf(const Reader& r) {
  // The path tells a setup file from an inline block, so it must be set before parsing starts.
  // With no configuration being loaded, an inline block yields a site without a file.
  if (r.setup->path) return HTDirectiveSite_make(r.setup->path, lexLine(r));
  const HTConfigReader* reader = HTConfigReader_loading();
  return reader ? HTDirectiveSite_make(reader->fileName, reader->lineNumber) : HTDirectiveSite{nullptr, 0};
}

void logSiteOf(const Reader& r) {
  HTDirectiveSite site = siteOf(r);
  HTConfigReader_logSite(&site, r.lthd);
  HTDirectiveSite_clear(&site);
}

// Skips to the end of the line (or, inline, to a '}', which ends the block).
void skipLine(Reader& r) {
  while (r.token != LEX_REC_SEP && r.token != LEX_EOF && !(r.inlined && r.token == LEX_CLOSE_BRACE)) {
    r.token = HTLex_next(r.file, r.lthd);
  }
}

// Known names add their number. Other names count only if the configuration has an authentication
// step in its API and a plugin says it handles the scheme; otherwise the word is just traced and
// nothing is added.
void addScheme(Reader& r, const char* word) {
  int number = HTAuthScheme_number(word);
  if (number >= 0) {
    HTList_append(r.setup->schemes, reinterpret_cast<void*>(static_cast<intptr_t>(number)));
    HTTRACE(kTrace, "OkScheme.... %s\n", word);
    return;
  }
  // Set for every name that isn't built in, handled or not, because the answer depends on the
  // configuration. HTAAProt_new then parses the file again instead of reusing this result.
  r.setup->configDependent = 1;
  // While a configuration is being built its own API steps must decide, not those of the one now
  // in use; the current one is only the fallback.
  HTConfigData* config = HTConfig_building();
  if (!config) config = HTConfig_current(r.lthd);
  if (config && (config->apiSteps & HT_API_AUTHENTICATION) && ApiAuthSchemeHandled(word, r.lthd)) {
    HTList_append(r.setup->schemes, reinterpret_cast<void*>(static_cast<intptr_t>(HT_AUTH_NEW)));
    // Only the first plugin scheme's name is kept, although HT_AUTH_NEW is added to the list for
    // each one.
    if (!r.setup->pluginScheme) r.setup->pluginScheme = copyText(word);
    HTTRACE(kTrace, "Adding..... new auth.scheme \"%s\"\n", word);
  } else {
    HTTRACE(kTrace, "Unknown..... auth.scheme \"%s\"\n", word);
  }
}

// Reads a list parted by item separators and leaves the first token after it in r.token. Without
// any word the list stays as it was and no error is raised here.
void readSchemes(Reader& r) {
  r.token = HTLex_next(r.file, r.lthd);
  while (isWord(r.token)) {
    addScheme(r, HTLex_text(r.lthd));
    r.token = HTLex_next(r.file, r.lthd);
    if (r.token != LEX_ITEM_SEP) break;
    // Line ends after a separator are skipped, so a list may go on below: "Basic," at the end of a
    // line makes the first word of the next line another scheme.
    do {
      r.token = HTLex_next(r.file, r.lthd);
    } while (r.token == LEX_REC_SEP);
  }
}

// One word as the value; false (with the syntax error reported) when the
// line has none.
bool readWord(Reader& r, const char* key, std::string* value) {
  // Reads two tokens: the value and the one after it. On failure r.token is the token found in
  // place of the value, so a line end there still closes the line for the caller.
  r.token = HTLex_next(r.file, r.lthd);
  if (!isWord(r.token)) {
    syntaxErrorAt(r, (std::string(HTLex_itemText(r.token, r.lthd)) + " (no value for " + key + ")").c_str());
    return false;
  }
  *value = HTLex_text(r.lthd);
  r.token = HTLex_next(r.file, r.lthd);
  return true;
}

// Hands the rest of the line to the group parser, which works on the same lexer. Since that parser
// moves past the tokens itself, r.token has to be rebuilt from the lexer's pending token on both
// the error and the normal path.
void readMask(Reader& r, const KeyRow& row) {
  GroupDef* def = HTAA_parseGroupDef(r.file, r.lthd);
  if (!def) {
    const char* text = nullptr;
    int line = 0;
    // The group parser supplies the text and line of its error, because the lexer may already
    // stand beyond the faulty token.
    HTAA_groupSyntaxError(&text, &line, r.lthd);
    syntaxErrorAt(r, text ? text : "no group definition", line);
    // The definition's reader skipped the rest of the line, or left the '}'
    // that ends the block.
    r.token = HTLex_pending(r.lthd) != LEX_NONE ? HTLex_next(r.file, r.lthd) : LEX_REC_SEP;
    return;
  }
  // A mask given twice replaces the earlier one, which is freed here. This also holds across rows
  // sharing a slot: "Mask-Group" after "GetMask" wins.
  GroupDef_delete(r.setup->masks[row.slot], r.lthd);
  r.setup->masks[row.slot] = def;
  HTTRACE(kTrace, "%s", row.traceName);
  HTAA_printGroupDef(def);
  // The definition ended its line; a '}' or the end of the input it stopped
  // at is the next token.
  r.token = HTLex_pending(r.lthd) != LEX_NONE ? HTLex_next(r.file, r.lthd) : LEX_REC_SEP;
}

// Stores one key's value. On return r.token is the token after the value, or the one at which
// reading stopped.
void readKey(Reader& r, const char* key) {
  const KeyRow* row = findKey(key);
  std::string value;
  if (!row) {
    // Not kept: no look-up, exact or by prefix, can take it for a key it
    // merely begins like.
    HTLog_error("Protection.. unknown key \"%s\" in protection setup %s; it is ignored.\n", r.lthd, key,
                r.setup->path ? r.setup->path : (r.name ? r.name : "-"));
    logSiteOf(r);
    // The value is read and dropped so that the line can end normally. A missing value or a second
    // word is still a syntax error and marks the setup broken.
    readWord(r, key, &value);
    return;
  }
  switch (row->kind) {
    case KEY_SCHEMES: readSchemes(r); return;
    case KEY_ACL_OVERRIDE: {
      if (!readWord(r, key, &value)) return;
      const char* v = value.c_str();
      // "on", "yes" and any word starting with "enable", such as "enabled", give 1 in either case;
      // every other word gives 0.
      r.setup->aclOverride =
          strcasecmp(v, "on") == 0 || strcasecmp(v, "yes") == 0 || strncasecmp(v, "enable", 6) == 0 ? 1 : 0;
      HTTRACE(kTrace, "ACL-OverRide %s\n", r.setup->aclOverride ? "On" : "Off");
      return;
    }
    case KEY_MASK: readMask(r, *row); return;
    case KEY_FILE:
      // The file is opened only when a request needs it: keep where it was named.
      if (strcmp(row->name, "GroupFile") == 0 && !r.setup->groupFileSite.file) r.setup->groupFileSite = siteOf(r);
      if (!readWord(r, key, &value)) return;
      // A drive letter and its ':' come as two tokens; they belong together.
      if (value.size() == 1 && r.token == LEX_FIELD_SEP) {
        // For "c:/etc/pw" the value is "c" and the token the ':'. Adding the colon and the next
        // word rebuilds "c:/etc/pw", and one more token is read to restore the look-ahead.
        r.token = HTLex_next(r.file, r.lthd);
        value += ':';
        if (isWord(r.token)) {
          value += HTLex_text(r.lthd);
          r.token = HTLex_next(r.file, r.lthd);
        }
      }
      break;
    case KEY_WORD:
      if (!readWord(r, key, &value)) return;
      break;
  }
  // Reached by file and word keys only, and stored under the row's main name: "Passwd-File" is
  // found later as "PasswdFile".
  HTAssoc_add(r.setup->keys, row->name, value.c_str());
  HTTRACE(kTrace, "Binding..... \"%s\" bound to \"%s\"\n", row->name, value.c_str());
}

}  // namespace

// Builds the lock and the list up front; both would otherwise appear at their first use.
void HTAA_initProtLock(void) {
  protLock();
  loaded();
  HTTRACE(kTrace, "AA.......... initialized.\n");
}

// Reads entries until the end of the input or, inline, the closing '}'. An error doesn't stop it:
// the setup is marked broken, the line is skipped and reading goes on, so one pass reports errors
// on several lines.
void HTAA_parseProtFile(HTAAProt* setup, FILE* file, int inlined, const char* name, LTHD* lthd) {
  if (!setup) return;
  HTLex_reset(lthd);
  // This lexer setting is switched back after the loop, which is why the loop is left by break and
  // not by return.
  HTLex_setQuoted(1, 0, lthd);
  HTTRACE(kTrace, "HTAA_parseProtFile...%s ending on brace\n", inlined ? "" : " NOT");
  Reader r{setup, file, inlined != 0, name, lthd};
  for (;;) {
    r.token = HTLex_next(file, lthd);
    if (r.token == LEX_EOF) {
      if (r.inlined) syntaxErrorAt(r, "end-of-file (the block has no '}')");
      break;
    }
    if (r.token == LEX_REC_SEP) continue;
    if (r.inlined && r.token == LEX_CLOSE_BRACE) break;
    if (r.token != LEX_ALPH_STR) {
      syntaxErrorAt(r, HTLex_itemText(r.token, lthd));
      skipLine(r);
    } else {
      std::string key = HTLex_text(lthd);
      r.token = HTLex_next(file, lthd);
      // The ':' after a key is optional. Any other token already belongs to the value, so it goes
      // back to the lexer for the value's reader.
      if (r.token != LEX_FIELD_SEP) HTLex_pushBack(r.token, lthd);
      readKey(r, key.c_str());
      // Only a line end, the end of the input or an inline '}' may follow a value; for "UserId www
      // extra" the word "extra" is the error.
      if (r.token != LEX_REC_SEP && r.token != LEX_EOF && !(r.inlined && r.token == LEX_CLOSE_BRACE)) {
        syntaxErrorAt(r, HTLex_itemText(r.token, lthd));
        skipLine(r);
      }
    }
    // Catches a '}' on the same line as an entry, as in "UserId www }"; the test near the top of
    // the loop catches one that starts a line.
    if (r.inlined && r.token == LEX_CLOSE_BRACE) break;
    if (r.token == LEX_EOF) {
      if (r.inlined) syntaxErrorAt(r, "end-of-file (the block has no '}')");
      break;
    }
  }
  HTLex_setQuoted(0, 0, lthd);
}

// Returns a setup owned by the loaded list, or NULL when the file can't be opened. A file with
// syntax errors still returns a setup, so callers have to look at its broken flag.
HTAAProt* HTAAProt_new(const char* path, LTHD* lthd) {
  HTTRACE(kTrace, "Loading..... protection file \"%s\"\n", path ? path : "-null-");
  struct stat st;
  if (path && stat(path, &st) == 0) {
    HTAAFileId id = HTAAFileId_of(st);
    std::lock_guard<std::mutex> guard(protLock());
    const LoadedSetup* last = newestLoaded(path);
    // Reuse needs a successful last load, an unchanged file and a result that doesn't depend on
    // the configuration; failing any of these, the file is parsed again.
    if (last && last->setup && last->id == id && !last->setup->configDependent) return last->setup;
  }
  FILE* file = path ? fopen(path, "r") : nullptr;
  if (!file) {
    HTLog_error(HTMsg(HT_MSG_PROTECTION_FILE_OPEN_ERRNO), lthd, path ? path : "-null-", path ? errno : ENOENT);
    if (path) {
      std::lock_guard<std::mutex> guard(protLock());
      // The failure is recorded as the newest entry, so findSetup reports the file as missing
      // instead of falling back on a setup from an earlier load.
      loaded().push_back({path, HTAAFileId{}, nullptr});
    }
    return nullptr;
  }
  HTAAFileId id;
  // Taken from the open stream, so the identity belongs to the file actually read even if the path
  // was replaced after the stat above.
  if (fstat(fileno(file), &st) == 0) id = HTAAFileId_of(st);
  HTAAProt* setup = newSetup();
  // Must come before parsing, as error messages and siteOf use the path to tell this from an
  // inline block.
  setup->path = copyText(path);
  HTAA_parseProtFile(setup, file, 0, nullptr, lthd);
  fclose(file);
  defaultScheme(setup);
  // Parsing ran without the lock, so two threads may load one path at once; both entries stay, and
  // look-ups take the later one.
  std::lock_guard<std::mutex> guard(protLock());
  loaded().push_back({path, id, setup});
  return setup;
}

namespace {

// An inline block from a stream; countLines: the stream is the
// configuration file, whose reader counts the lines the block takes.
HTAAProt* parseInlined(FILE* file, const char* name, bool countLines, LTHD* lthd) {
  HTTRACE(kTrace, "Reading..... protection setup directly from config file\n");
  HTAAProt* setup = newSetup();
  // The reader is attached only when the block's lines come from the configuration file itself,
  // and is detached after parsing so that later lexer use doesn't advance its line count.
  HTLex_setReader(countLines ? HTConfig_loadingReader() : nullptr, lthd);
  HTAA_parseProtFile(setup, file, 1, name, lthd);
  HTLex_setReader(nullptr, lthd);
  defaultScheme(setup);
  const char* user = HTAAProt_value(setup, "UserId");
  const char* group = HTAAProt_value(setup, "GroupId");
  if (user || group) {
    HTTRACE(kTrace, "UserId...... %s in this protection setup\n", user ? user : "-default-");
    HTTRACE(kTrace, "GroupId..... %s in this protection setup\n", group ? group : "-default-");
    std::string userText = user ? user : "";  // the record's maker cuts it in place
    setup->uidGid = HTUidGid_new(user ? userText.data() : nullptr, group, lthd);
  }
  return setup;
}

}  // namespace

HTAAProt* HTAAProt_parseInlined(FILE* file, const char* name, LTHD* lthd) {
  return parseInlined(file, name, true, lthd);
}

// For a block that ends on its directive's line: "{ UserId www }" arrives as " UserId www }". Line
// counting is off because the configuration's reader has already counted that line.
HTAAProt* HTAAProt_parseInlinedText(const char* text, const char* name, LTHD* lthd) {
  // fmemopen wants a writable buffer and doesn't copy it, so this string has to outlive the
  // stream.
  std::string copy = text ? text : "";
  FILE* stream = fmemopen(copy.data(), copy.size(), "r");
  if (!stream) HTMemory_outOfMemory(kSource, "HTAAProt_parseInlinedText", __LINE__, copy.size());
  HTAAProt* setup = parseInlined(stream, name, false, lthd);
  fclose(stream);
  return setup;
}

namespace {

// HTAAProt_find; a missing setup is followed by the site of the rule that named it.
HTAAProt* findSetup(const char* path, const HTDirectiveSite* site, LTHD* lthd) {
  if (path) {
    std::lock_guard<std::mutex> guard(protLock());
    const LoadedSetup* entry = newestLoaded(path);
    // Only the newest entry counts: if its last load failed, an older good setup of the same path
    // is not used.
    if (entry && entry->setup) {
      HTTRACE(kTrace, "CacheHit... Protection file \"%s\" already loaded\n", path);
      return entry->setup;
    }
  }
  HTTRACE(kTrace, "Protection.. file \"%s\" never read!\n", path ? path : "-null-");
  HTLog_error(HTMsg(HT_MSG_PROTECTION_FILE_OPEN_FAILED), lthd, path ? path : "-null-");
  HTConfigReader_logSite(site, lthd);
  return nullptr;
}

// The request's access-control state, or NULL (traced) without a request.
HTAARequestState* requestRecord(HTRqstObj* request, const char* function, LTHD* lthd) {
  // The state comes from the thread, not from the request, which is only checked for NULL.
  HTAARequestState* s = HTAA_requestState(lthd);
  if (!request || !s) {
    HTTRACE(kTrace, "INTERNAL.... req == NULL! [%s()]\n", function);
    return nullptr;
  }
  return s;
}

}  // namespace

HTAAProt* HTAAProt_find(const char* path, HTUidGid*, LTHD* lthd) { return findSetup(path, nullptr, lthd); }

void HTAA_setDefaultProtectionAt(HTRqstObj* request, const char* path, HTUidGid*, const HTDirectiveSite* site,
                                 LTHD* lthd) {
  HTAARequestState* s = requestRecord(request, "HTAA_setDefaultProtection", lthd);
  if (!s) return;
  HTAAProt* setup = nullptr;
  if (path) {
    setup = findSetup(path, site, lthd);
  } else {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_DEFPROT_FILE_MISSING));
    HTConfigReader_logSite(site, lthd);
  }
  // Stored even when NULL: a failed look-up removes the earlier default, and the error flag set
  // next records why no setup is there.
  s->defaultProt = setup;
  if (!setup || setup->broken) s->protSetupError = 1;
}

// A rule that names no file falls back on the request's default setup, so the default has to be
// set before such a rule is applied. If there is none either, the current setup becomes NULL and
// the error flag is set.
void HTAA_setCurrentProtectionAt(HTRqstObj* request, const char* path, HTUidGid*, const HTDirectiveSite* site,
                                 LTHD* lthd) {
  HTAARequestState* s = requestRecord(request, "HTAA_setCurrentProtection", lthd);
  if (!s) return;
  HTAAProt* setup = nullptr;
  if (path) {
    setup = findSetup(path, site, lthd);
  } else if (s->defaultProt) {
    HTTRACE(kTrace, "Default..... protection used for Protect rule\n");
    setup = s->defaultProt;
  } else {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_PROTECT_FILE_MISSING));
    HTConfigReader_logSite(site, lthd);
  }
  s->currentProt = setup;
  if (!setup || setup->broken) s->protSetupError = 1;
}

void HTAA_setDefaultProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd) {
  HTAA_setDefaultProtectionAt(request, path, uidGid, nullptr, lthd);
}

void HTAA_setCurrentProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd) {
  HTAA_setCurrentProtectionAt(request, path, uidGid, nullptr, lthd);
}

// Applies a matched DefProt or Protect rule. A setup attached to the rule wins over a path and
// needs no look-up.
void HTAA_ruleProtection(int current, HTAAProt* setup, const char* path, HTUidGid* uidGid, const HTDirectiveSite* site,
                         HTRqstObj* request, LTHD* lthd) {
  if (setup) {
    // No error flag is set here for a broken setup; HTAA_protectionSetupError finds it by checking
    // the stored setups themselves.
    if (HTAARequestState* s = HTAA_requestState(lthd)) (current ? s->currentProt : s->defaultProt) = setup;
  } else if (current) {
    HTAA_setCurrentProtectionAt(request, path, uidGid, site, lthd);
  } else {
    HTAA_setDefaultProtectionAt(request, path, uidGid, site, lthd);
  }
}

// Only for setups outside the loaded list, such as an inline one whose rule was not added; the
// list would keep a dangling pointer to any of its own.
void HTAAProt_delete(HTAAProt* setup, LTHD* lthd) {
  if (!setup) return;
  for (GroupDef*& mask : setup->masks) {
    GroupDef_delete(mask, lthd);
    mask = nullptr;
  }
  HTList_delete(setup->schemes);
  HTAssoc_delete(setup->keys);
  HTUidGid_free(setup->uidGid);
  free(setup->pluginScheme);
  free(setup->path);
  HTDirectiveSite_clear(&setup->groupFileSite);
  free(setup);
}

// Marks the setup broken and logs the token left by syntaxErrorAt. Setup files are reported with
// their own line, inline blocks with the configuration file's line.
void HTAAProt_syntaxError(HTAAProt* setup, const char* name, LTHD* lthd) {
  if (setup) setup->broken = 1;
  const char* token = t_lastToken.c_str();
  int line = t_lastLine ? t_lastLine : HTLex_lineNumber(lthd);
  if (setup && setup->path) {
    HTLog_error(HTMsg(HT_MSG_PROTECTION_FILE_SYNTAX), lthd, line, setup->path, token);
    return;
  }
  // Inline: the line of the configuration file, which the lexer advances.
  HTConfigReader* reader = HTConfig_loadingReader();
  // With no configuration reader, the line falls back to the lexer's count plus one.
  HTLog_error(HTMsg(HT_MSG_INLINE_PROTECTION_SYNTAX), lthd, reader ? reader->lineNumber : line + 1, name ? name : "-",
              token);
  HTConfigReader_logWhere(reader, lthd);
}

int HTAAProt_isBroken(const HTAAProt* setup) { return setup && setup->broken ? 1 : 0; }

// Combines the flag left by failed look-ups with the broken marks of both setups, so a broken
// default counts even when another setup is current. Without a request state the result is 0.
int HTAA_protectionSetupError(LTHD* lthd) {
  HTAARequestState* s = HTAA_requestState(lthd);
  return s && (s->protSetupError || HTAAProt_isBroken(s->currentProt) || HTAAProt_isBroken(s->defaultProt)) ? 1 : 0;
}

// NULL for a missing setup or key name, so the accessors below can be called without checking the
// setup first.
const char* HTAAProt_value(const HTAAProt* setup, const char* key) {
  return setup && key ? HTAssoc_lookup(setup->keys, key) : nullptr;
}

const char* HTAAProt_passwordFile(const HTAAProt* setup) { return HTAAProt_value(setup, "PasswdFile"); }
const char* HTAAProt_groupFile(const HTAAProt* setup) { return HTAAProt_value(setup, "GroupFile"); }
const char* HTAAProt_serverId(const HTAAProt* setup) { return HTAAProt_value(setup, "ServerId"); }

// Reads the password and group files named by setups attached directly to rules, ahead of the
// first request that needs them. Rules without an attached setup are passed over.
void HTAA_preloadAuthFiles(HTRuleEntry* rules, LTHD* lthd) {
  for (HTRuleEntry* r = rules; r; r = r->next) {
    if (!r->protection || !r->protection->keys) continue;
    if (const char* file = HTAssoc_lookupPrefix(r->protection->keys, "passwdfile")) {
      // Loading is all that is wanted; the dummy user's result is not.
      HTAA_checkPassword("qel-preload", "qel-preload", file, 1, lthd);
    }
    if (const char* file = HTAssoc_lookupPrefix(r->protection->keys, "groupfile")) {
      // A successful read holds the group file until it is released, so the release must follow on
      // success and only then.
      if (HTAA_readGroupFileAt(file, &r->protection->groupFileSite, lthd)) HTAA_releaseGroupFile();
    }
  }
}
