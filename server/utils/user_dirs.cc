// User and group records, user directories and ending scripts.
#include "server/utils/user_dirs.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/utils/host_services.h"
#include "server/utils/time_parsers.h"

namespace {

// The copy belongs to the record and goes in HTUidGid_free, so a record stays valid after the
// caller's text, into which the group part may point, has changed or gone.
char* copyOf(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(HTMemory_malloc(n, "server/utils/HTUid", "HTUidGid_new", __LINE__));
  memcpy(copy, text, n);
  return copy;
}

// Fills the id when the part is a number, else the name.
void takePart(const char* part, char** name, int* id) {
  if (!part || !*part) return;
  if (HTStr_isInteger(part)) {
    *id = atoi(part);
  } else {
    *name = copyOf(part);
  }
}

}  // namespace

// Works on pointers into the user text and copies only names. "100.staff" with no group passed is
// cut to "100" and "staff", giving uid 100 and groupName "staff"; with group "admin" passed,
// "staff" is cut off and dropped. ".staff" gives a record with a group alone, and "." gives NULL.
HTUidGid* HTUidGid_new(char* user, const char* group, LTHD*) {
  if (user) {
    if (char* dot = strchr(user, '.')) {
      *dot = '\0';
      if (!group) group = dot + 1;
    }
  }
  bool noUser = !user || !*user;
  bool noGroup = !group || !*group;
  if (noUser && noGroup) return nullptr;
  auto* r =
      static_cast<HTUidGid*>(HTMemory_calloc(1, sizeof(HTUidGid), "server/utils/HTUid", "HTUidGid_new", __LINE__));
  // The zeroed record would otherwise read as uid and gid 0, the ids of root, for a part that is
  // missing or given as a name.
  r->uid = -1;
  r->gid = -1;
  takePart(user, &r->userName, &r->uid);
  takePart(group, &r->groupName, &r->gid);
  HTTRACE(HT_TRACE_GROUPS, "Parsed...... strings %s and %s as uname:%s uid:%d gname:%s gid:%d\n",
          noUser ? "-null-" : user, noGroup ? "-null-" : group, r->userName ? r->userName : "-null-", r->uid,
          r->groupName ? r->groupName : "-null-", r->gid);
  return r;
}

void HTUidGid_free(HTUidGid* r) {
  if (!r) return;
  // free accepts NULL, so a record whose part was a number or missing needs no test here.
  free(r->userName);
  free(r->groupName);
  free(r);
}

char* HTUserDir_map(char* path, LTHD* lthd) {
  if (!path || strncmp(path, "/~", 2) != 0) return nullptr;
  char* user = path + 2;
  char* slash = strchr(user, '/');
  const char* rest = nullptr;
  // The cut stays even when a later test returns NULL, and the trace lines that follow then show
  // only "/~user".
  if (slash) {
    *slash = '\0';
    rest = slash + 1;
  }
  if (!*user) {
    HTTRACE(HT_TRACE_AUTHENTICATE, "ERROR....... Invalid user dir request \"%s\"\n", path);
    return nullptr;
  }
  const HTConfigData* c = HTConfig_current(lthd);
  if (!c || !c->userDir || !*c->userDir) {
    HTTRACE(HT_TRACE_AUTHENTICATE, "ERROR....... User dir for \"%s\" not found\n", path);
    return nullptr;
  }
  // A user name that could climb out of the home directory names no user.
  if (strcmp(user, ".") == 0 || strcmp(user, "..") == 0) {
    HTTRACE(HT_TRACE_AUTHENTICATE, "ERROR....... Invalid user dir request \"%s\"\n", path);
    return nullptr;
  }
  // No separator is put between userDir and the user name, so the configured text must bring its
  // own. With userDir "/home/", userDirText "www" and "/~ann/pics/a.html" the text grows from
  // "/home/ann" to "/home/ann/www" and then "/home/ann/www/pics/a.html".
  std::string result = std::string(c->userDir) + user;
  const char* sub = c->userDirText;
  if (sub && *sub) {
    if (result.back() != '/' && sub[0] != '/') result += '/';
    result += sub;
  }
  if (rest && *rest) {
    if (result.back() != '/') result += '/';
    result += rest;
  }
  char* mapped = HTPool_strdup(result.c_str(), lthd);
  HTTRACE(HT_TRACE_AUTHENTICATE, "UserDir..... \"%s\" mapped to \"%s\"\n", path, mapped);
  return mapped;
}

int HTProcess_kill(int pid, int sig) {
  // The signal only decides whether to act; HTProcess_terminate receives the pid alone.
  if (sig != SIGINT && sig != SIGTERM && sig != SIGQUIT) return -1;
  return HTProcess_terminate(pid) ? 0 : -1;
}

void HTScript_kill(int pid) {
  HTTRACE(HT_TRACE_SCRIPT, "Sending..... KILL signal to script %d\n", pid);
  HTProcess_kill(pid, SIGTERM);
  HTTRACE(HT_TRACE_SCRIPT, "Script is... dead.  Long live The Script.\n");
}

void ThreadUidGidInit(LTHD*) {}
