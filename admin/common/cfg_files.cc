// Reading a configuration file set into line records with its include
// queue, writing it back through temporary files, and the save lock.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/common/cfg_internal.h"
#include "admin/common/cfg_set.h"
#include "corvlib/htfields.h"
#include "corvlib/memory.h"
#include "server/runtime/config_paths.h"

namespace cfg {

// A save lock held by this process: the flock'ed lock file, the sets that
// use it and the thread that took it.
struct HeldLock {
  std::string path;
  int fd;
  int users;
  std::thread::id owner;
};

}  // namespace cfg

namespace {

using namespace cfg;

thread_local std::string t_error;

// An exclusive flock on the lock file, -1 when none can be had. A lock
// file that cannot be created or opened for writing is still locked when
// it can be opened for reading.
int flockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The save locks this process holds. A thread that reads a set whose lock
// it already holds shares that lock (waiting for itself would never end);
// any other reader waits for the flock.
std::mutex g_heldLock;
std::map<std::string, HeldLock*>& heldLocks() {
  static auto* held = new std::map<std::string, HeldLock*>;  // used until the process ends
  return *held;
}

HeldLock* takeLock(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(g_heldLock);
    auto found = heldLocks().find(path);
    if (found != heldLocks().end() && found->second->owner == std::this_thread::get_id()) {
      ++found->second->users;
      return found->second;
    }
  }
  int fd = flockFile(path);
  if (fd < 0) return nullptr;
  auto* lock = new HeldLock{path, fd, 1, std::this_thread::get_id()};
  std::lock_guard<std::mutex> g(g_heldLock);
  heldLocks()[path] = lock;
  return lock;
}

void dropLock(HeldLock* lock) {
  if (!lock) return;
  std::lock_guard<std::mutex> g(g_heldLock);
  if (--lock->users > 0) return;
  auto found = heldLocks().find(lock->path);
  if (found != heldLocks().end() && found->second == lock) heldLocks().erase(found);
  close(lock->fd);
  delete lock;
}

enum class Load { Read, Missing, Skip };

// Reads a whole regular file. Missing: it does not exist but its directory
// does and may be written, so the set's write can create it.
Load loadFile(const std::string& name, const std::string& canonical, std::string* bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) return Load::Skip;
    std::string dir = HTConfigPath_directoryOf(canonical.c_str());
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0) return Load::Missing;
    return Load::Skip;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Load::Skip;
  }
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Load::Skip;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return Load::Read;
}

// What the lines read so far have set that later includes depend on.
struct IncludeContext {
  std::optional<std::string> serverRoot;
  std::optional<std::string> homeDirs;
};

// Acts on one top-level line as the engine's start-up load does: includes
// are queued, ServerRoot and HomeDir values kept for the includes after
// them.
void engineLine(const std::string& text, const CfgFile* file, IncludeContext* context, CfgInclude** head,
                CfgInclude** tail) {
  std::string line = text;
  HTStr_cleanLine(line.data());
  char* words[HT_WORDS_MAX + 1];
  int n = HTStr_words(line.data(), words);
  // The engine refuses a directive without a value and a line of too many
  // words.
  if (n < 2 || n >= HT_WORDS_MAX) return;
  HTStr_lower(words[0]);
  const char* root = context->serverRoot ? context->serverRoot->c_str() : nullptr;
  const char* homes = context->homeDirs ? context->homeDirs->c_str() : nullptr;
  if (strcmp(words[0], "configfile") == 0 || strcmp(words[0], "rcaconfigfile") == 0) {
    CfgQueueInclude(head, tail, words[1], root, file->canonical, homes);
  } else if (strcmp(words[0], "serverroot") == 0) {
    context->serverRoot = HTConfigPath_serverRoot(words[1], file->canonical, homes);
  } else if (strcmp(words[0], "homedir") == 0 && *words[1]) {
    context->homeDirs = HTConfigPath_homeDirs(words[1]);
  }
}

// Splits the bytes into records: a CR LF pair counts as LF (the record
// keeps the mark); a record ends after LF or when it holds CFG_RECORD_MAX
// bytes. False (with the error text) at a NUL byte.
bool splitRecords(CfgFile* file, const std::string& bytes) {
  CfgLine* current = newRecord(file->set);
  file->first = current;
  size_t n = 0;
  int lineNumber = 1;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    bool crlf = false;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      c = '\n';
      crlf = true;
      ++i;
    }
    if (c == '\0') {
      t_error = format("%s holds a NUL byte in line %d: it is not a configuration file", file->path, lineNumber);
      return false;
    }
    current->text[n++] = c;
    if (c == '\n') {
      current->crlf = crlf;
      ++lineNumber;
    }
    if (c == '\n' || n == CFG_RECORD_MAX) {
      current->text[n] = '\0';
      CfgLine* next = newRecord(file->set);
      current->next = next;
      next->previous = current;
      current = next;
      n = 0;
    }
  }
  current->text[n] = '\0';
  return true;
}

// Queues the includes, ServerRoot and HomeDir values of the file's
// top-level lines.
void scanFile(CfgFile* file, IncludeContext* context, CfgInclude** head, CfgInclude** tail) {
  forEachLogicalLine(file, [&](CfgLine*, const std::string& text, Kind kind) {
    if (kind == Kind::Top) engineLine(text, file, context, head, tail);
  });
}

void freeQueue(CfgInclude* head) {
  while (head) {
    CfgInclude* next = head->next;
    free(head->name);
    free(head->canonical);
    free(head);
    head = next;
  }
}

void releaseSet(CfgFileSet* set) {
  if (!set) return;
  freeSetRecords(set);
  dropLock(set->lock);
  delete set;
}

// Frees the files from `files` on (their lines, names and records).
void freeFileRecords(CfgFile* files) {
  while (files) {
    CfgFile* next = files->next;
    for (CfgLine* l = files->first; l;) {
      CfgLine* n = l->next;
      freeRecord(l);
      l = n;
    }
    free(files->path);
    free(files->canonical);
    free(files);
    files = next;
  }
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string fileBytes(const CfgFile* file) {
  std::string out;
  for (const CfgLine* l = file->first; l; l = l->next) out += diskText(l);
  return out;
}

struct Pending {
  CfgFile* file;
  std::string target;
  std::string temp;
};

void removeTemps(std::vector<Pending>& pending, size_t from) {
  for (size_t i = from; i < pending.size(); ++i) unlink(pending[i].temp.c_str());
}

// Writes one file's bytes to a new temporary file beside its target, with
// the target's mode and owner (a new file gets newMode). False with the
// error text.
bool writeTemp(CfgFile* file, mode_t newMode, Pending* out) {
  std::string target = file->canonical && *file->canonical ? file->canonical : HTConfigPath_canonical(file->path);
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    t_error = format("%s is not a regular file", target.c_str());
    return false;
  }
  std::string dir = HTConfigPath_directoryOf(target.c_str());
  const char* slash = strrchr(target.c_str(), '/');
  std::string temp = dir + "/." + (slash ? slash + 1 : target.c_str()) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    t_error = format("cannot write in %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  bool ok = writeAll(fd, fileBytes(file)) && fchmod(fd, exists ? (st.st_mode & 07777) : newMode) == 0;
  if (ok && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    // Only a privileged writer can give the file back to its owner.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* the file keeps the writer's ownership */
    }
  }
  int err = errno;
  ok = ok && fsync(fd) == 0;
  if (!ok) err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    t_error = format("cannot write %s: %s", target.c_str(), strerror(err));
    return false;
  }
  *out = {file, target, temp};
  return true;
}

void syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

const char* CfgLastError(void) { return t_error.c_str(); }

int CfgQueueInclude(CfgInclude** head, CfgInclude** tail, const char* name, const char* serverRoot,
                    const char* namingFile, const char* homeDirs) {
  if (!head || !tail || !name) return 0;
  std::string resolved = HTConfigPath_include(name, serverRoot, namingFile, homeDirs);
  if (resolved.empty()) return 0;
  std::string canonical = HTConfigPath_canonical(resolved.c_str());
  for (CfgInclude* e = *head; e; e = e->next) {
    if (canonical == e->canonical) return 0;
  }
  auto* entry = static_cast<CfgInclude*>(HT_CALLOC(1, sizeof(CfgInclude)));
  entry->name = heapCopy(resolved);
  entry->canonical = heapCopy(canonical);
  if (*tail) {
    (*tail)->next = entry;
  } else {
    *head = entry;
  }
  *tail = entry;
  return 1;
}

CfgFile* CfgReadFiles(const char* path) {
  t_error.clear();
  if (empty(path)) {
    t_error = "no configuration file was named";
    return nullptr;
  }
  auto* set = new CfgFileSet;
  std::string mainCanonical = HTConfigPath_canonical(path);
  set->lock = takeLock(mainCanonical + ".lock");

  auto* head = static_cast<CfgInclude*>(HT_CALLOC(1, sizeof(CfgInclude)));
  head->name = heapCopy(path);
  head->canonical = heapCopy(mainCanonical);
  CfgInclude* tail = head;
  IncludeContext context;
  CfgFile* first = nullptr;
  CfgFile* last = nullptr;
  bool failed = false;
  std::string bytes;
  for (CfgInclude* q = head; q && !failed; q = q->next) {
    Load load = loadFile(q->name, q->canonical, &bytes);
    if (load == Load::Skip) continue;
    auto* file = static_cast<CfgFile*>(HT_CALLOC(1, sizeof(CfgFile)));
    file->path = heapCopy(q->name);
    file->canonical = heapCopy(q->canonical);
    file->missing = load == Load::Missing;
    file->set = set;
    file->previous = last;
    if (last) {
      last->next = file;
    } else {
      first = file;
    }
    last = file;
    if (load == Load::Missing) bytes.clear();
    if (!splitRecords(file, bytes)) {
      failed = true;
      break;
    }
    scanFile(file, &context, &head, &tail);
  }
  freeQueue(head);
  if (!failed && !first) t_error = format("%s cannot be read", path);
  if (failed || !first) {
    freeFileRecords(first);
    releaseSet(set);
    return nullptr;
  }
  return first;
}

int CfgWriteFiles(CfgFile* files) {
  t_error.clear();
  if (!files) return 0;
  // New files get the mode of the main file.
  mode_t newMode = 0644;
  struct stat st;
  if (files->canonical && stat(files->canonical, &st) == 0 && S_ISREG(st.st_mode)) newMode = st.st_mode & 07777;
  std::vector<Pending> pending;
  for (CfgFile* f = files; f; f = f->next) {
    Pending p;
    if (empty(f->path)) t_error = "a file of the set has no name";
    if (empty(f->path) || !writeTemp(f, newMode, &p)) {
      removeTemps(pending, 0);
      return -1;
    }
    pending.push_back(p);
  }
  std::set<std::string> dirs;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (rename(pending[i].temp.c_str(), pending[i].target.c_str()) != 0) {
      t_error = format("cannot replace %s: %s", pending[i].target.c_str(), strerror(errno));
      removeTemps(pending, i);
      return -1;
    }
    pending[i].file->missing = 0;
    dirs.insert(HTConfigPath_directoryOf(pending[i].target.c_str()));
  }
  for (const std::string& d : dirs) syncDirectory(d);
  return 0;
}

int CfgFreeFiles(CfgFile* files, int write) {
  if (!files) return -1;
  int rc = write ? CfgWriteFiles(files) : 0;
  CfgFileSet* set = files->set;
  const bool wholeSet = !files->previous;
  if (files->previous) files->previous->next = nullptr;
  freeFileRecords(files);
  if (wholeSet) releaseSet(set);
  return rc;
}
