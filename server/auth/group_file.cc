// Group definitions: the parser, the membership test, the trace dumps, and
// the cache of group files with its per-thread references.
#include "server/auth/group_file.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/dn.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/auth/auth_lex.h"
#include "server/auth/file_identity.h"
#include "server/auth/locks.h"
#include "server/config/config_reader.h"
#include "server/utils/host_confirm.h"
#include "server/utils/log.h"

namespace {

// Parses group definitions from a token stream, decides whether a user at an address belongs to a
// group, and shares parsed group files between threads. HTAA_parseGroupDef builds items through
// parseItem; loadGroupFile gathers such definitions and links names to earlier groups.
// HTAA_readGroupFileAt hands out a counted snapshot from a mutex-guarded cache and notes it in the
// thread-local t_held, so each successful read needs one HTAA_releaseGroupFile on the same thread.
// HTAA_resolveGroupReferences ties a group to such a list, where HTAA_userAndInetInGroup then
// looks up names. A changed file gives a new snapshot, and the old one lives until its last
// reference goes.
constexpr HTTraceComponent kTrace = HT_TRACE_GROUPS;
constexpr const char* kSource = "server/auth/HTGroup";
// Membership tests follow group references this deep at most. References
// only point to groups defined earlier in a file, so they cannot loop; the
// bound is a guard against a pathological file.
constexpr int kMaxDepth = 64;

char* copyText(const char* text) {
  char* copy = nullptr;
  return HTSACopy(&copy, text);
}

// The memory comes zeroed, so pointers start as NULL and counts as 0, and the record is released
// with free. T must therefore be a plain record without constructor or destructor.
template <typename T>
T* newRecord() {
  return static_cast<T*>(HTMemory_calloc(1, sizeof(T), kSource, "newRecord", __LINE__));
}

// ---- Syntax errors ----

struct ParseError {
  HTMsgNumber message = HT_MSG_NONE;
  int line = 0;
  std::string text;
};

// The last syntax error of this thread. HTAA_parseGroupDef clears it when it starts.
thread_local ParseError t_error;

bool isWord(int token) { return token == LEX_ALPH_STR || token == LEX_TMPL_STR; }

// Reports a syntax error at the token just read: the rest of the line
// (unless the token already ended it) shows where, and the explanation
// names what was found. The text is kept for HTAA_groupSyntaxError.
void syntaxError(FILE* stream, int token, HTMsgNumber message, const char* text, LTHD* lthd) {
  // A line end already counted its line; the error is on the line it ended.
  int line = HTLex_lineNumber(lthd) - (token == LEX_REC_SEP ? 1 : 0);
  // The token's text is taken before the push-back or the read of the rest of the line moves the
  // lexer on.
  std::string found = HTLex_itemText(token, lthd);
  const char* rest = "";
  if (token == LEX_CLOSE_BRACE) {
    // The end of an inline block stays for the block's reader.
    HTLex_pushBack(token, lthd);
  } else if (token != LEX_REC_SEP && token != LEX_EOF) {
    rest = HTLex_restOfLine(stream, 40, lthd);
  }
  HTTRACE(kTrace, "SYNTAX ERROR in setup file at line %d before: \"%s\"\n", line, rest);
  HTTRACE(kTrace, "Explanation. Got \"%s\" [HTGroup]\n", found.c_str());
  t_error.message = message;
  t_error.line = line;
  t_error.text = std::string(text) + " (got " + found + ")";
}

void catalogError(FILE* stream, int token, HTMsgNumber message, const char* builtin, LTHD* lthd) {
  syntaxError(stream, token, message, HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, message, builtin),
              lthd);
}

// The next token that is not an end of line.
int nextSkippingLineEnds(FILE* stream, LTHD* lthd) {
  int token;
  do {
    token = HTLex_next(stream, lthd);
  } while (token == LEX_REC_SEP);
  return token;
}

GroupName* newName(const char* text) {
  auto* name = newRecord<GroupName>();
  name->text = copyText(text);
  return name;
}

// The group pointer of a name is borrowed from a definition list, so just the text and the record
// are freed.
void freeNames(HTList* names) {
  if (!names) return;
  while (void* object = HTList_pop(names)) {
    auto* name = static_cast<GroupName*>(object);
    free(name->text);
    free(name);
  }
  HTList_delete(names);
}

void freeTexts(HTList* texts) {
  if (!texts) return;
  while (void* object = HTList_pop(texts)) free(object);
  HTList_delete(texts);
}

void freeItem(GroupItem* item) {
  if (!item) return;
  freeNames(item->names);
  freeTexts(item->addresses);
  freeNames(item->dns);
  free(item);
}

// The texts of the two errors a parenthesised list can have.
struct ListErrors {
  HTMsgNumber notWordMessage;
  const char* notWord;
  HTMsgNumber notClosedMessage;
  const char* notClosed;
  bool catalog;  // the texts are catalog messages
};

void listError(FILE* stream, int token, HTMsgNumber message, const char* text, bool catalog, LTHD* lthd) {
  if (catalog) {
    catalogError(stream, token, message, text, lthd);
  } else {
    syntaxError(stream, token, message, text, lthd);
  }
}

// The entries of a list after its '(' up to its ')': words separated by ','
// (or also '(' when parenSeparates), line ends allowed after a separator.
template <typename Add>
bool parseList(FILE* stream, const ListErrors& e, bool parenSeparates, Add add, LTHD* lthd) {
  // The first entry must stand on the line of the '(', as line ends are skipped from the second
  // entry on. A separator must be followed by a word: "(a, b)" adds two entries, while "(a,)"
  // meets ')' and fails. Entries added before an error stay in the caller's list.
  for (int token = HTLex_next(stream, lthd);; token = nextSkippingLineEnds(stream, lthd)) {
    if (!isWord(token)) {
      listError(stream, token, e.notWordMessage, e.notWord, e.catalog, lthd);
      return false;
    }
    add(HTLex_text(lthd));
    token = HTLex_next(stream, lthd);
    if (token == LEX_CLOSE_PAREN) return true;
    if (token != LEX_ITEM_SEP && !(parenSeparates && token == LEX_OPEN_PAREN)) {
      listError(stream, token, e.notClosedMessage, e.notClosed, e.catalog, lthd);
      return false;
    }
  }
}

// names = word | '(' word { ',' {end of line} word } ')'
bool parseNames(FILE* stream, int token, HTList** out, LTHD* lthd) {
  // The list is stored in *out before any entry is read, so after a failure parseItem still finds
  // it in the item and freeItem releases it. The other two list parsers do the same.
  HTList* names = HTList_new();
  *out = names;
  auto add = [names](const char* text) { HTList_append(names, newName(text)); };
  // A single word was already read by parseItem, so its text is taken without reading on.
  if (token != LEX_OPEN_PAREN) {
    add(HTLex_text(lthd));
    return true;
  }
  static const ListErrors errors{HT_MSG_GROUP_MEMBER_EXPECTED, "Expecting user or group name",
                                 HT_MSG_GROUP_NAME_LIST_UNCLOSED, "Expecting ')' closing user/group list", true};
  return parseList(stream, errors, false, add, lthd);
}

// distinguished-names = word | word '(' word { (',' | '(') {end of line} word } ')'
// The second form is a prefix and a list; each entry is the prefix followed
// by the entry. Read with quoted strings on, quotes not kept.
bool parseDns(FILE* stream, HTList** out, LTHD* lthd) {
  HTList* dns = HTList_new();
  *out = dns;
  int token = HTLex_next(stream, lthd);
  if (!isWord(token)) {
    syntaxError(stream, token, HT_MSG_GROUP_NAME_EXPECTED,
                "Expecting a single distinquished name or '(' beginning list", lthd);
    return false;
  }
  // The prefix is copied because more tokens are read before it is used. A prefix "O=X/" followed
  // by (a, b) gives the two entries "O=X/a" and "O=X/b".
  std::string prefix = HTLex_text(lthd);
  token = HTLex_next(stream, lthd);
  if (token != LEX_OPEN_PAREN) {
    // Not a list, so the token read ahead goes back; parseItem reads it next and checks it for
    // '@'.
    HTLex_pushBack(token, lthd);
    HTList_append(dns, newName(prefix.c_str()));
    return true;
  }
  static const ListErrors errors{HT_MSG_GROUP_MEMBER_EXPECTED, "Expecting distinquished name or group name",
                                 HT_MSG_GROUP_NAME_LIST_UNCLOSED, "Expecting ')' closing distinquished name/group list",
                                 false};
  return parseList(
      stream, errors, true, [&](const char* text) { HTList_append(dns, newName((prefix + text).c_str())); }, lthd);
}

// addresses = address | '(' address { ',' {end of line} address } ')'
bool parseAddresses(FILE* stream, HTList** out, LTHD* lthd) {
  HTList* addresses = HTList_new();
  *out = addresses;
  auto add = [addresses](const char* text) { HTList_append(addresses, copyText(text)); };
  int token = HTLex_next(stream, lthd);
  if (isWord(token)) {
    add(HTLex_text(lthd));
    return true;
  }
  if (token == LEX_REC_SEP || token == LEX_EOF) {
    catalogError(stream, token, HT_MSG_GROUP_ADDRESS_PART_EXPECTED, "Expected address part (single address or list)",
                 lthd);
    return false;
  }
  if (token != LEX_OPEN_PAREN) {
    catalogError(stream, token, HT_MSG_GROUP_ADDRESS_EXPECTED, "Expecting a single address or '(' beginning list",
                 lthd);
    return false;
  }
  static const ListErrors errors{HT_MSG_GROUP_ADDRESS_TEMPLATE_EXPECTED, "Expecting an address template",
                                 HT_MSG_GROUP_ADDRESS_LIST_UNCLOSED, "Expecting ')' closing address list", true};
  return parseList(stream, errors, false, add, lthd);
}

// item = [names] ['!' distinguished-names] ['@' addresses]
GroupItem* parseItem(FILE* stream, LTHD* lthd) {
  auto* item = newRecord<GroupItem>();
  bool ok = true;
  // After each part one more token is read, so that token holds the first one not yet consumed.
  // The parts have a fixed order, and an item that starts with '@' keeps names NULL, which member
  // takes as anyone at those addresses.
  int token = HTLex_next(stream, lthd);
  if (isWord(token) || token == LEX_OPEN_PAREN) {
    ok = parseNames(stream, token, &item->names, lthd);
    if (ok) token = HTLex_next(stream, lthd);
  }
  if (ok && token == LEX_DN_SIGN) {
    // Quoted strings are switched on for the distinguished names alone. The former mode is put
    // back on failure too, so it does not leak into the rest of the definition.
    int quoted = 0, keep = 0;
    HTLex_getQuoted(&quoted, &keep, lthd);
    HTLex_setQuoted(1, 0, lthd);
    ok = parseDns(stream, &item->dns, lthd);
    HTLex_setQuoted(quoted, keep, lthd);
    if (ok) token = HTLex_next(stream, lthd);
  }
  if (ok && token == LEX_AT_SIGN) {
    ok = parseAddresses(stream, &item->addresses, lthd);
    if (ok) token = HTLex_next(stream, lthd);
  }
  // In "a,,b" the second item has none of the three parts. It must be refused, because member
  // grants to everybody for an item without names, distinguished names and addresses.
  if (ok && !item->names && !item->dns && !item->addresses) {
    catalogError(stream, token, HT_MSG_GROUP_EMPTY_ITEM, "Empty item not allowed", lthd);
    ok = false;
  }
  if (!ok) {
    freeItem(item);
    return nullptr;
  }
  // The token that ended the item goes back for HTAA_parseGroupDef, which tells a ',' from the end
  // of the definition.
  HTLex_pushBack(token, lthd);
  return item;
}

// The comparison is case-sensitive, and the first definition wins when a name is defined twice.
GroupDef* findDefinition(const GroupDefList* list, const char* name) {
  if (!list || !name) return nullptr;
  HTList* cursor = list->definitions;
  while (void* object = HTList_nextObject(&cursor)) {
    auto* def = static_cast<GroupDef*>(object);
    if (def->name && strcmp(def->name, name) == 0) return def;
  }
  return nullptr;
}

// ---- Per-thread resolutions ----

struct Binding {
  const GroupDef* group;
  GroupDefList* list;
};

// Bindings are kept per thread and not in the GroupDef, so two threads can tie the same group to
// different snapshots without a lock.
thread_local std::vector<Binding> t_bindings;
// One entry per successful read, duplicates included, each standing for one counted reference. The
// last entry is released first.
thread_local std::vector<GroupDefList*> t_held;

GroupDefList* boundList(const GroupDef* group) {
  for (const Binding& b : t_bindings) {
    if (b.group == group) return b.list;
  }
  return nullptr;
}

// ---- Membership ----

bool isAnyUser(const char* name) {
  return strcasecmp(name, "Users") == 0 || strcasecmp(name, "All") == 0 || strcmp(name, "*") == 0;
}

bool isAnybody(const char* name) {
  return strcasecmp(name, "Anybody") == 0 || strcasecmp(name, "Anyone") == 0 || strcasecmp(name, "Anonymous") == 0;
}

int member(const GroupDef* group, const GroupDefList* bound, const char* user, const char* address, const char* host,
           int depth) {
  // The first call has depth 0, so 64 references in a row are followed and the 65th ends here
  // without granting.
  if (!group || depth > kMaxDepth) return HT_GROUP_NO_ITEM;
  bool sawNames = false;
  int result = HT_GROUP_NO_ITEM;
  HTList* items = group->items;
  while (void* object = HTList_nextObject(&items)) {
    auto* item = static_cast<GroupItem*>(object);
    if (item->addresses && !HTAA_addressInList(item->addresses, address, host)) {
      if (!sawNames) result = HT_GROUP_NOT_BY_ADDRESS;
      continue;
    }
    // An item with addresses alone admits whoever comes from them, with or without a user name.
    if (!item->names && !item->dns) return HT_GROUP_MEMBER;
    HTList* dns = item->dns;
    while (void* dn = HTList_nextObject(&dns)) {
      // Distinguished names need a client certificate check that this
      // server does not make, so they never grant.
      HTTRACE(kTrace, "HTGroup......Checking DN info in ACL file:  %s\n", static_cast<GroupName*>(dn)->text);
      result = HT_GROUP_NO_ITEM;
    }
    if (!item->names) continue;
    sawNames = true;
    HTList* names = item->names;
    while (void* n = HTList_nextObject(&names)) {
      auto* name = static_cast<GroupName*>(n);
      // A link set while loading a group file comes first; a name without one is looked up in the
      // bound list. A name that is a group is not tried as a user or keyword, so a group called
      // "All" hides the keyword.
      const GroupDef* ref = name->group ? name->group : findDefinition(bound, name->text);
      if (ref) {
        // No list is passed down, because a group file's references were linked when it was
        // loaded. A name still unlinked there is a user name or a keyword.
        result = member(ref, nullptr, user, address, host, depth + 1);
        if (result == HT_GROUP_MEMBER) return HT_GROUP_MEMBER;
      } else if (user && *user && (strcmp(name->text, user) == 0 || isAnyUser(name->text))) {
        return HT_GROUP_MEMBER;
      } else if (isAnybody(name->text)) {
        return HT_GROUP_MEMBER;
      }
    }
  }
  return sawNames ? HT_GROUP_NOT_BY_USER : result;
}

}  // namespace

namespace {

std::string lowerCase(const char* text) {
  std::string s = text;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// ---- Dumps ----

void printNames(const HTList* names) {
  bool first = true;
  HTList* cursor = const_cast<HTList*>(names);
  while (void* n = HTList_nextObject(&cursor)) {
    auto* name = static_cast<GroupName*>(n);
    tfprintf(stderr, "%s%s%s", first ? "" : "; ", name->text, name->group ? (first ? "*REF*" : "*REF") : "");
    first = false;
  }
}

// ---- The group-file cache ----

struct GroupFileCache {
  // The record owns this heap copy of the path, and it holds one reference to its definitions.
  char* path;
  HTAAFileId id;
  GroupDefList* definitions;
};

std::mutex& groupLock() {
  // A local static is constructed once, even when several threads make the first call together.
  static std::mutex lock;
  return lock;
}

// Cached records; guarded by groupLock().
std::vector<GroupFileCache>& cache() {
  // The vector is never deleted, so no destructor takes it away at exit from threads still
  // running.
  static auto* records = new std::vector<GroupFileCache>();
  return *records;
}

// Drops one reference; the last frees the list (outside the lock).
void unreference(GroupDefList* list, LTHD* lthd) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(groupLock());
    // The decrement and the test share one lock hold, so exactly one thread sees the count reach 0
    // and frees the list.
    last = --list->references == 0;
  }
  if (last) GroupDefList_delete(list, lthd);
}

// One entry of a group file: NULL at the end of the file or at a syntax
// error (*failed set).
GroupDef* readOneGroupDef(FILE* stream, GroupDefList* earlier, bool* failed, LTHD* lthd) {
  int token = nextSkippingLineEnds(stream, lthd);
  if (token == LEX_EOF) return nullptr;
  // A template word is refused as the name of a group, although isWord accepts it inside a list.
  if (token != LEX_ALPH_STR) {
    catalogError(stream, token, HT_MSG_GROUP_NAME_MISSING, "Expecting group name", lthd);
    *failed = true;
    return nullptr;
  }
  std::string name = HTLex_text(lthd);
  token = HTLex_next(stream, lthd);
  if (token != LEX_FIELD_SEP) {
    catalogError(stream, token, HT_MSG_GROUP_SEPARATOR_EXPECTED, "Expecting field separator", lthd);
    *failed = true;
    return nullptr;
  }
  GroupDef* def = HTAA_parseGroupDef(stream, lthd);
  if (!def) {
    *failed = true;
    return nullptr;
  }
  def->name = copyText(name.c_str());
  // Names of groups defined before this one refer to them; the definition
  // is not shared yet, so its names are set here once and never again.
  HTList* items = def->items;
  // The new definition is not in the earlier list yet, so it cannot refer to itself. With "a: b"
  // before "b: joe", the b in a stays unlinked and counts as a user name.
  while (void* object = HTList_nextObject(&items)) {
    HTList* names = static_cast<GroupItem*>(object)->names;
    while (void* n = HTList_nextObject(&names)) {
      auto* gn = static_cast<GroupName*>(n);
      gn->group = findDefinition(earlier, gn->text);
    }
  }
  return def;
}

GroupDefList* loadGroupFile(FILE* stream, const char* path, LTHD* lthd) {
  auto* list = newRecord<GroupDefList>();
  list->definitions = HTList_new();
  HTLex_reset(lthd);
  bool failed = false;
  while (GroupDef* def = readOneGroupDef(stream, list, &failed, lthd)) HTList_append(list->definitions, def);
  // The groups read before the error are still returned, so the caller gets a usable list rather
  // than NULL.
  if (failed) {
    const char* text = nullptr;
    int line = 0;
    HTAA_groupSyntaxError(&text, &line, lthd);
    HTLog_error("GroupFile... syntax error in group file %s at line %d: %s; the definitions after it are ignored.\n",
                lthd, path, line, text ? text : "");
  }
  return list;
}

}  // namespace

// ---- Parsing ----

GroupDef* HTAA_parseGroupDef(FILE* stream, LTHD* lthd) {
  t_error = ParseError{};
  int quoted = 0, keep = 0;
  // Definitions are read with quoted strings off. Every way out of the loop passes the restore
  // below, so the caller gets its own mode back.
  HTLex_getQuoted(&quoted, &keep, lthd);
  HTLex_setQuoted(0, 0, lthd);
  auto* def = newRecord<GroupDef>();
  def->items = HTList_new();
  bool ok = true;
  int token = LEX_NONE;
  for (;;) {
    GroupItem* item = parseItem(stream, lthd);
    if (!item) {
      ok = false;
      break;
    }
    HTList_append(def->items, item);
    token = HTLex_next(stream, lthd);
    if (token != LEX_ITEM_SEP) break;
    // After a ',' the definition may go on in the next line; the first token found there is handed
    // back for parseItem.
    HTLex_pushBack(nextSkippingLineEnds(stream, lthd), lthd);
  }
  if (ok && stream) {
    // In a file the definition ends its line; a '}' (the end of an inline
    // block) is left for the caller.
    if (token == LEX_CLOSE_BRACE || token == LEX_EOF) {
      HTLex_pushBack(token, lthd);
    } else if (token != LEX_REC_SEP) {
      catalogError(stream, token, HT_MSG_GROUP_TRAILING_GARBAGE, "Garbage after group definition", lthd);
      ok = false;
    }
  } else if (ok) {
    // Without a stream the token that ended the definition goes back unjudged, and the caller
    // decides what may follow.
    HTLex_pushBack(token, lthd);
  }
  HTLex_setQuoted(quoted, keep, lthd);
  if (!ok) {
    GroupDef_delete(def, lthd);
    return nullptr;
  }
  return def;
}

int HTAA_groupSyntaxError(const char** text, int* line, LTHD*) {
  // The text points into this thread's error record, so copy it before the next definition is
  // parsed. It is NULL when the message number is 0.
  if (text) *text = t_error.message ? t_error.text.c_str() : nullptr;
  if (line) *line = t_error.line;
  return t_error.message;
}

// ---- Membership ----

void HTAA_resolveGroupReferences(GroupDef* group, GroupDefList* list) {
  if (!group || !list) return;
  // A group has one binding per thread; binding it again replaces the list.
  for (Binding& b : t_bindings) {
    if (b.group == group) {
      b.list = list;
      return;
    }
  }
  t_bindings.push_back({group, list});
}

int HTAA_userAndInetInGroup(GroupDef* group, const char* user, const char* address, const char* host, HTRqstObj*,
                            LTHD*) {
  // For an unbound group boundList gives NULL, and names without a link are then compared as users
  // and keywords.
  return member(group, boundList(group), user, address, host, 0);
}

int HTAA_addressInList(HTList* addresses, const char* address, const char* host) {
  if (!addresses || (!address && !host)) return 0;
  // The host is lower-cased once for the template matches; HTAA_hostConfirmed gets it as it was
  // passed in.
  std::string lowerHost = host ? lowerCase(host) : std::string();
  HTList* cursor = addresses;
  while (void* object = HTList_nextObject(&cursor)) {
    const char* text = static_cast<const char*>(object);
    HTTemplate* t = HTTemplate_compile(text);
    bool match = false;
    if (address && HTTemplate_matchAddress(t, address) == HT_ADDR_MATCH) {
      // A numeric template is not compared with the host name, so "10.*" is not met by a name that
      // begins with "10.". A match by name counts only when HTAA_hostConfirmed agrees for this
      // address.
      match = true;
    } else if (host && !HTTemplate_isNumeric(t) && HTTemplate_matchAddress(t, lowerHost.c_str()) == HT_ADDR_MATCH) {
      match = HTAA_hostConfirmed(host, address);
    }
    HTTemplate_free(t);
    // An entry that matched neither way is tried as a distinguished name against the same address
    // text.
    if (!match && address) {
      HTDn* spec = HTDn_parse(text);
      match = spec && HTDn_match(spec, address);
      HTDn_free(spec);
    }
    if (match) return 1;
  }
  return 0;
}

// ---- Dumps ----

void HTAA_printGroupDef(GroupDef* group) {
  if (!HTTRACE_ON(kTrace)) return;
  if (!group) {
    tfprintf(stderr, "\nNULL RECORD\n");
    return;
  }
  if (group->name) {
    tfprintf(stderr, "\nGroup %s:\n", group->name);
  } else {
    tfprintf(stderr, "\nGroup is NULL");
  }
  if (HTList_isEmpty(group->items)) {
    tfprintf(stderr, "EMPTY\n");
    return;
  }
  HTList* items = group->items;
  while (void* object = HTList_nextObject(&items)) {
    auto* item = static_cast<GroupItem*>(object);
    if (item->names) {
      tfprintf(stderr, "    [");
      printNames(item->names);
      tfprintf(stderr, "] ");
    } else {
      tfprintf(stderr, "    ANYBODY ");
    }
    if (item->addresses) {
      tfprintf(stderr, "@ [");
      bool first = true;
      HTList* cursor = item->addresses;
      while (void* a = HTList_nextObject(&cursor)) {
        tfprintf(stderr, "%s%s", first ? "" : "; ", static_cast<const char*>(a));
        first = false;
      }
      tfprintf(stderr, "]\n");
    } else {
      tfprintf(stderr, "@ ANYADDRESS\n");
    }
  }
}

void HTAA_printGroupDefList(GroupDefList* list) {
  if (!list) return;
  HTList* cursor = list->definitions;
  while (void* object = HTList_nextObject(&cursor)) HTAA_printGroupDef(static_cast<GroupDef*>(object));
}

void GroupDef_delete(GroupDef* group, LTHD*) {
  if (!group) return;
  if (group->items) {
    while (void* object = HTList_pop(group->items)) freeItem(static_cast<GroupItem*>(object));
    HTList_delete(group->items);
  }
  free(group->name);
  free(group);
}

// The reference count is not looked at, so the list must be unshared or its last reference
// dropped. Names may link to other groups of the list, which is why the definitions go together.
void GroupDefList_delete(GroupDefList* list, LTHD* lthd) {
  if (!list) return;
  if (list->definitions) {
    while (void* object = HTList_pop(list->definitions)) GroupDef_delete(static_cast<GroupDef*>(object), lthd);
    HTList_delete(list->definitions);
  }
  free(list);
}

// ---- Group files ----

void HTAA_initGroupLock(void) {
  // Calling both accessors builds the mutex and the cache before the first group file is read.
  groupLock();
  cache();
}

GroupDefList* HTAA_readGroupFile(const char* path, LTHD* lthd) { return HTAA_readGroupFileAt(path, nullptr, lthd); }

// NULL means that nothing was added to t_held, so a caller must not release after it:
// HTAA_releaseGroupFile would drop the reference of an earlier read.
GroupDefList* HTAA_readGroupFileAt(const char* path, const HTDirectiveSite* namedAt, LTHD* lthd) {
  if (!path || !*path) return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) {
    HTTRACE(kTrace, "ERROR....... Unable to stat group file \"%s\"\n", path);
    return nullptr;
  }
  HTAAFileId id = HTAAFileId_of(st);
  {
    std::lock_guard<std::mutex> guard(groupLock());
    for (GroupFileCache& record : cache()) {
      // Path and identity must both match; a changed file falls through to a fresh read.
      if (strcmp(record.path, path) == 0 && record.id == id) {
        HTTRACE(kTrace, "CacheHit.... Group file \"%s\" already loaded\n", path);
        ++record.definitions->references;
        t_held.push_back(record.definitions);
        return record.definitions;
      }
    }
  }

  // Read outside the lock: other requests go on with the cached snapshot.
  HTTRACE(kTrace, "Reading..... group file \"%s\"\n", path);
  FILE* stream = fopen(path, "r");
  if (!stream) {
    HTTRACE(kTrace, "ERROR....... Unable to open group file \"%s\"\n", path);
    HTLog_error("GroupFile... unable to open group file %s; its groups are not available.\n", lthd, path);
    HTConfigReader_logSite(namedAt, lthd);
    return nullptr;
  }
  // The path may have been given to another file between stat and fopen. Taking the identity from
  // the open stream keeps new contents from being cached under the old file's identity.
  if (fstat(fileno(stream), &st) == 0) id = HTAAFileId_of(st);
  GroupDefList* list = loadGroupFile(stream, path, lthd);
  fclose(stream);
  if (HTTRACE_ON(kTrace)) {
    tfprintf(stderr, "GroupFile... %s defines:\n", path);
    HTAA_printGroupDefList(list);
    tfprintf(stderr, "............ End of group file dump\n");
  }

  GroupDefList* replaced = nullptr;
  GroupDefList* result = list;
  {
    std::lock_guard<std::mutex> guard(groupLock());
    auto& records = cache();
    // The lock was free during the read, so the cache is searched again before anything is stored.
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const GroupFileCache& r) { return strcmp(r.path, path) == 0; });
    if (found != records.end() && found->id == id) {
      // Another request read the same file meanwhile: use its snapshot.
      result = found->definitions;
    } else {
      // With the increment below a new list starts at 2, one for the cache and one for this
      // thread.
      list->references = 1;  // the cache's own
      if (found != records.end()) {
        replaced = found->definitions;
        found->definitions = list;
        found->id = id;
        // The cache gives up its reference to the old snapshot. If one thread still holds it, the
        // count goes from 2 to 1 and that thread frees it in unreference; at 0 it is freed below.
        bool last = --replaced->references == 0;
        if (!last) replaced = nullptr;
      } else {
        records.push_back({copyText(path), id, list});
      }
    }
    ++result->references;
    t_held.push_back(result);
  }
  // This load lost the race and was never shared, so it is deleted without counting. Both
  // deletions wait until the lock is released.
  if (result != list) GroupDefList_delete(list, lthd);
  if (replaced) GroupDefList_delete(replaced, lthd);
  return result;
}

void HTAA_releaseGroupFile(void) {
  if (t_held.empty()) return;
  GroupDefList* list = t_held.back();
  t_held.pop_back();
  // The same list can be held twice: with t_held at [A, A] the first release keeps the bindings to
  // A and the second drops them. They must go before unreference, which may free the list they
  // point to.
  if (std::find(t_held.begin(), t_held.end(), list) == t_held.end()) {
    t_bindings.erase(
        std::remove_if(t_bindings.begin(), t_bindings.end(), [list](const Binding& b) { return b.list == list; }),
        t_bindings.end());
  }
  unreference(list, nullptr);
}
