// Per-directory ACL files: the reader, the cache with its snapshots, and the
// per-request walk.
#include "server/auth/acl_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/auth/auth_fields.h"
#include "server/auth/auth_lex.h"
#include "server/auth/file_identity.h"
#include "server/auth/group_file.h"
#include "server/auth/locks.h"
#include "server/utils/log.h"

// The entries of one reading of an ACL file; open ACLs hold references
// (guarded by the ACL lock).
struct HTAASnapshot {
  // Shared by all requests that have this snapshot open, so it must not change once the snapshot
  // is in the cache.
  HTList* entries;
  // One for the cache while it keeps the snapshot, plus one for each open ACL; whoever takes it to
  // 0 frees the snapshot.
  int references;
};

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PROTECT;
constexpr const char* kSource = "server/auth/HTACL";

// The id tells which state of the file was read; a fresh stat that gives another id makes the
// record stale. An id with a NULL snapshot remembers that the failure was logged.
struct AclRecord {
  HTAAFileId id;
  HTAASnapshot* snapshot = nullptr;  // NULL while the file cannot be read
};

std::mutex& aclLock() {
  static std::mutex lock;
  return lock;
}

// The cache, by path (byte order); guarded by aclLock().
std::map<std::string, AclRecord>& cache() {
  // On the heap and never deleted, so threads still running while the process exits find it
  // intact.
  static auto* records = new std::map<std::string, AclRecord>();
  return *records;
}

// The ACLs this thread has open, newest last. A broken one has a NULL here, so that opens and
// releases stay in step.
thread_local std::vector<HTAASnapshot*> t_held;

void unreference(HTAASnapshot* snapshot) {
  if (!snapshot) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(aclLock());
    // At 0 the cache has given up its reference too, so no other thread can reach the snapshot and
    // it can be freed outside the lock.
    last = --snapshot->references == 0;
  }
  if (last) {
    HTAA_freeAclEntries(snapshot->entries, nullptr);
    free(snapshot);
  }
}

// Takes over a reference the caller has already counted. The name is not copied and must live as
// long as the record.
HTAAOpenAcl* openRecord(const char* name, HTAASnapshot* snapshot, LTHD* lthd) {
  auto* acl = static_cast<HTAAOpenAcl*>(HTPool_calloc(1, sizeof(HTAAOpenAcl), lthd));
  acl->path = name;
  acl->snapshot = snapshot;
  acl->broken = snapshot ? 0 : 1;
  acl->entries = snapshot ? snapshot->entries : nullptr;
  acl->cursor = acl->entries;
  t_held.push_back(snapshot);
  return acl;
}

// Skips the rest of a line and its line end; false at the end of the file.
bool skipRestOfLine(FILE* stream) {
  int c;
  while ((c = getc(stream)) != EOF && c != '\n') {
  }
  return c != EOF;
}

void freeEntry(ACLEntry* entry, LTHD* lthd) {
  free(entry->templ);
  HTTemplate_free(entry->compiled);
  for (HTList* list : {entry->methods, entry->others}) {
    if (!list) continue;
    while (void* object = HTList_pop(list)) free(object);
    HTList_delete(list);
  }
  GroupDef_delete(entry->group, lthd);
  free(entry);
}

// The method number is compared by its name, ignoring case. A number without a name and an empty
// list match nothing.
bool methodListed(const HTList* methods, int method) {
  const char* name = HTMethodTab_name(method);
  if (!name) return false;
  HTList* cursor = const_cast<HTList*>(methods);
  while (void* object = HTList_nextObject(&cursor)) {
    if (strcasecmp(static_cast<const char*>(object), name) == 0) return true;
  }
  return false;
}

}  // namespace

void HTAA_initAclLock(void) {
  // Each call constructs its static object, so both exist before the first lookup.
  aclLock();
  cache();
}

char* HTAA_aclFileName(const char* path, LTHD* lthd) {
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return HTPool_concat(lthd, ".", "/" HT_ACL_FILE_NAME, nullptr);
  // "/docs/a.html" gives the directory "/docs", and "/a.html" gives an empty one, so the file is
  // looked for in the root. Without a slash it is the current directory.
  std::string dir(path, static_cast<size_t>(slash - path));
  return HTPool_concat(lthd, dir.c_str(), "/" HT_ACL_FILE_NAME, nullptr);
}

// Returns a list even after a read error, so the caller has to check the stream with ferror before
// using it.
HTList* HTAA_loadAcl(FILE* stream, const char* path, LTHD* lthd) {
  HTList* entries = HTList_new();
  char templ[HT_ACL_TEMPLATE_MAX + 1];
  int line = 1;
  for (;;) {
    int c = HTAAFile_readField(stream, templ, HT_ACL_TEMPLATE_MAX);
    // A last line without a line end still has text in `templ` and is handled as an entry.
    if (c == EOF && !*templ) break;
    if ((!*templ && c != ':') || templ[0] == '#') {
      // A blank line or a comment.
      if (!skipRestOfLine(stream)) break;
      ++line;
      continue;
    }
    auto* entry =
        static_cast<ACLEntry*>(HTMemory_calloc(1, sizeof(ACLEntry), kSource, "HTAA_loadAcl:ACLEntry", __LINE__));
    entry->templ = strdup(templ);
    if (!entry->templ) HTMemory_outOfMemory(kSource, "HTAA_loadAcl:templ", __LINE__, strlen(templ) + 1);
    entry->compiled = HTTemplate_compile(templ);
    entry->methods = HTList_new();
    entry->others = HTList_new();
    // Each entry starts with a fresh lexer, whose line numbers then count from the entry's first
    // line.
    HTLex_reset(lthd);
    HTLex_setQuoted(1, 1, lthd);
    // Without a ":" the method list stays empty, and methodListed then finds no method for this
    // entry.
    if (c == ':') HTAAFile_readList(stream, entry->methods, nullptr, HT_ACL_METHOD_MAX, lthd);
    HTLex_setQuoted(0, 0, lthd);
    entry->group = HTAA_parseGroupDef(stream, lthd);
    if (entry->group && HTLex_pending(lthd) == LEX_CLOSE_BRACE) {
      // Only an inline protection block ends at '}'; here it is garbage.
      GroupDef_delete(entry->group, lthd);
      entry->group = nullptr;
      HTLog_error(
          "ACL......... syntax error in ACL file %s at line %d: '}' after the group definition; entries "
          "from there on never grant.\n",
          lthd, path ? path : "-", line);
    } else if (!entry->group) {
      const char* text = nullptr;
      int at = 0;
      HTAA_groupSyntaxError(&text, &at, lthd);
      HTLog_error("ACL......... syntax error in ACL file %s at line %d: %s; entries from there on never grant.\n", lthd,
                  path ? path : "-", line + (at > 0 ? at - 1 : 0), text ? text : "no definition");
    }
    line += HTLex_lineNumber(lthd) - 1;
    // An entry without a group is kept as well, because HTAA_nextAclEntry ends its walk when it
    // matches one.
    HTList_append(entries, entry);
  }
  return entries;
}

void HTAA_freeAclEntries(HTList* entries, LTHD* lthd) {
  if (!entries) return;
  while (void* object = HTList_pop(entries)) freeEntry(static_cast<ACLEntry*>(object), lthd);
  HTList_delete(entries);
}

// NULL means that the directory has no ACL file. Any other result, broken ones included, needs one
// HTAA_releaseAcl on the same thread.
HTAAOpenAcl* HTAA_openAcl(const char* path, LTHD* lthd) {
  char* name = HTAA_aclFileName(path, lthd);
  struct stat st;
  if (stat(name, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    // It cannot be told whether the directory has an ACL: refuse.
    HTLog_error("ACL......... unable to check ACL file %s (errno %d); access is refused.\n", lthd, name, errno);
    return openRecord(name, nullptr, lthd);
  }
  HTAAFileId id = HTAAFileId_of(st);
  bool reported = false;  // this unreadable file was logged already
  {
    std::lock_guard<std::mutex> guard(aclLock());
    auto found = cache().find(name);
    if (found != cache().end() && found->second.id == id) {
      if (HTAASnapshot* s = found->second.snapshot) {
        // Counted under the same lock as the lookup; otherwise another thread could replace and
        // free the snapshot in between.
        ++s->references;
        return openRecord(name, s, lthd);
      }
      // The file is unchanged since it failed, but it is read again, as the cause may be gone;
      // only the message is not repeated.
      reported = true;
    }
  }

  // Read outside the lock: other requests go on with the snapshot they have.
  HTAASnapshot* snapshot = nullptr;
  FILE* stream = S_ISREG(st.st_mode) ? fopen(name, "r") : nullptr;
  // errno is saved before other calls can change it. Anything but a regular file is not opened and
  // is reported as EISDIR.
  int err = S_ISREG(st.st_mode) ? errno : EISDIR;
  if (stream) {
    // The file may have been replaced since the stat above, so the id is taken from the open
    // stream and belongs to the contents that are read.
    if (fstat(fileno(stream), &st) == 0) id = HTAAFileId_of(st);
    HTList* entries = HTAA_loadAcl(stream, name, lthd);
    if (ferror(stream)) {
      // A file read only in part must not grant by its first lines alone.
      err = errno;
      HTAA_freeAclEntries(entries, lthd);
    } else {
      snapshot = static_cast<HTAASnapshot*>(HTMemory_malloc(sizeof(HTAASnapshot), kSource, "HTAA_Acl_new", __LINE__));
      snapshot->entries = entries;
      snapshot->references = 1;  // the cache's own
    }
    fclose(stream);
  }
  if (!snapshot && !reported) {
    HTLog_error("ACL......... unable to read ACL file %s (errno %d); access is refused.\n", lthd, name, err);
  }

  HTAASnapshot* replaced = nullptr;
  HTAASnapshot* result = snapshot;
  {
    std::lock_guard<std::mutex> guard(aclLock());
    AclRecord& record = cache()[name];
    // Two threads may have read the same file at once. The first to get here has its snapshot
    // cached, and the second uses that one and discards its own.
    if (snapshot && record.snapshot && record.id == id) {
      result = record.snapshot;  // another request read the same file meanwhile
    } else {
      replaced = record.snapshot;
      record.snapshot = snapshot;
      record.id = id;
      // The cache gives up its reference to the old snapshot. If requests still have it open, the
      // last release frees it; only otherwise is it freed below.
      if (replaced && --replaced->references != 0) replaced = nullptr;
      // The cache owns it now, so the clean-up below must not free it; `result` still points to
      // it.
      snapshot = nullptr;
    }
    // The reference of this open: a newly cached snapshot now counts 2, the cache's and this one.
    if (result) ++result->references;
  }
  if (snapshot) {
    HTAA_freeAclEntries(snapshot->entries, lthd);
    free(snapshot);
  }
  if (replaced) {
    HTAA_freeAclEntries(replaced->entries, lthd);
    free(replaced);
  }
  return openRecord(name, result, lthd);
}

// The cursor stays in the open ACL, so each call goes on behind the entry returned last. The group
// belongs to the snapshot and must not be used after the release.
GroupDef* HTAA_nextAclEntry(HTAAOpenAcl* acl, const char* path, int* out, int method, LTHD*) {
  if (out) *out = 0;
  if (!acl || acl->broken || !path) return nullptr;
  const char* slash = strrchr(path, '/');
  // Templates see only the last path part: "/docs/a.html" is matched as "a.html", and a path that
  // ends in "/" as an empty name.
  const char* file = slash ? slash + 1 : path;
  while (void* object = HTList_nextObject(&acl->cursor)) {
    auto* entry = static_cast<ACLEntry*>(object);
    if (!HTTemplate_match(entry->compiled, nullptr, file, HT_MATCH_CASE, nullptr)) {
      HTTRACE(kTrace, "Info........ \"%s\" didn't match template \"%s\"\n", file, entry->templ);
      continue;
    }
    if (!methodListed(entry->methods, method)) {
      HTTRACE(kTrace, " METHOD NOT FOUND\n");
      continue;
    }
    // Running the cursor to its end makes later calls on this open ACL return NULL as well.
    if (!entry->group) {
      // A definition that did not parse ends the walk: nothing after it grants.
      while (HTList_nextObject(&acl->cursor)) {
      }
      return nullptr;
    }
    return entry->group;
  }
  return nullptr;
}

// Releases the ACL this thread opened last, so nested opens must be released in reverse order.
// With none open it does nothing.
void HTAA_releaseAcl(void) {
  if (t_held.empty()) return;
  HTAASnapshot* snapshot = t_held.back();
  t_held.pop_back();
  unreference(snapshot);
}

// NULL, a directory without an ACL file, does not count as broken, so callers can tell it from an
// ACL that must refuse.
int HTAA_aclIsBroken(const HTAAOpenAcl* acl) { return acl && acl->broken ? 1 : 0; }
