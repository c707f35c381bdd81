// Password files: the per-path cache of parsed files, the hash comparison
// and HTAA_checkPassword.
#include "server/auth/password_file.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "corvlib/btree.h"
#include "corvlib/hashtable.h"
#include "corvlib/htstring.h"
#include "corvlib/memory.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/auth/auth_fields.h"
#include "server/auth/file_identity.h"
#include "server/utils/log.h"

int HTAA_passwordRetryMs = 100;

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_GROUPS;
constexpr const char* kSource = "server/auth/HTPasswd";
constexpr unsigned kBuckets = 37;
constexpr size_t kDesLength = 13;  // one DES-crypt text: 2 salt characters and 11 of hash

// A parsed file; readers hold references (guarded by the file's lock).
struct PWSnapshot {
  HTBTree* tree;
  int references;
};

struct PWFile {
  HTAAFileId id;  // of the file when it was last loaded
  char* path;
  std::mutex lock;    // guards id and current
  std::mutex reload;  // one reload of the file at a time
  PWSnapshot* current = nullptr;
};

std::mutex& tableLock() {
  static std::mutex lock;
  return lock;
}

HTHashTable* table() {
  static HTHashTable* t = HTHashTable_create(kBuckets, nullptr, nullptr, 0);
  return t;
}

int compareEntries(const void* a, const void* b) {
  return strcmp(static_cast<const PWEntry*>(a)->user, static_cast<const PWEntry*>(b)->user);
}

void freeEntry(void* element) {
  auto* entry = static_cast<PWEntry*>(element);
  explicit_bzero(entry->password, strlen(entry->password));
  free(entry);
}

PWEntry* newEntry(const char* user, const char* password) {
  size_t u = strlen(user) + 1;
  size_t p = strlen(password) + 1;
  auto* entry =
      static_cast<PWEntry*>(HTMemory_malloc(sizeof(PWEntry) + u + p, kSource, "HTAA_loadPWFile:PWEntry", __LINE__));
  entry->user = reinterpret_cast<char*>(entry + 1);
  entry->password = entry->user + u;
  memcpy(entry->user, user, u);
  memcpy(entry->password, password, p);
  return entry;
}

// Skips to the next line end and over all consecutive ones; the number of
// line feeds passed.
int skipLine(FILE* stream) {
  int lines = 0;
  int c;
  while ((c = getc(stream)) != EOF && c != '\r' && c != '\n') {
  }
  while (c == '\r' || c == '\n') {
    if (c == '\n') ++lines;
    c = getc(stream);
  }
  if (c != EOF) ungetc(c, stream);
  return lines;
}

// Reads the whole file; entries that can never authenticate are logged
// (with the path when there is one) and left out.
HTBTree* loadEntries(FILE* stream, const char* path, LTHD* lthd) {
  HTBTree* tree = HTBTree_create(compareEntries);
  if (!tree) HTMemory_outOfMemory(kSource, "HTAA_loadPWFile:HTBTree", __LINE__, 0);
  char user[HT_PW_USER_MAX + 1];
  char password[HT_PW_HASH_MAX + 1];
  int line = 1;
  for (;;) {
    int c = HTAAFile_readField(stream, user, HT_PW_USER_MAX);
    if (c == EOF) break;
    if (c != ':') {
      if (*user && path) {
        HTLog_error("Passwd...... line %d of password file %s has no ':' and is skipped.\n", lthd, line, path);
      }
      line += skipLine(stream);
      continue;
    }
    HTAAFile_readField(stream, password, HT_PW_HASH_MAX);
    if (!*user || !*password) {
      // Such an entry would let anybody in with an empty password.
      HTLog_error(
          "Passwd...... line %d of password file %s: user \"%s\" has an empty %s; the entry never "
          "authenticates.\n",
          lthd, line, path ? path : "-", user, *user ? "password" : "name");
    } else {
      HTBTree_insert(tree, newEntry(user, password));
    }
    explicit_bzero(password, sizeof password);
    line += skipLine(stream);
  }
  return tree;
}

void unreference(PWFile* file, PWSnapshot* snapshot) {
  if (!snapshot) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    last = --snapshot->references == 0;
  }
  if (last) {
    HTAA_freePWTree(snapshot->tree);
    free(snapshot);
  }
}

PWFile* findFile(const char* path) {
  std::lock_guard<std::mutex> guard(tableLock());
  auto* file = static_cast<PWFile*>(HTHashTable_lookup(table(), path));
  if (!file) {
    file = new PWFile();
    file->path = strdup(path);
    if (!file->path) HTMemory_outOfMemory(kSource, "HTAA_PWFile_new", __LINE__, strlen(path) + 1);
    HTHashTable_add(table(), file->path, file);
  }
  return file;
}

// The current snapshot of the file, loaded again first when the file on
// disk differs from the one loaded; a reference for the caller, or NULL when
// the file was never readable.
PWSnapshot* acquire(PWFile* file, const HTAAFileId& id, int retries, LTHD* lthd) {
  auto take = [file](bool whenCurrent, const HTAAFileId& wanted) -> PWSnapshot* {
    std::lock_guard<std::mutex> guard(file->lock);
    if (!file->current || (whenCurrent && file->id != wanted)) return nullptr;
    ++file->current->references;
    return file->current;
  };
  if (PWSnapshot* s = take(true, id)) return s;

  std::lock_guard<std::mutex> reloading(file->reload);
  if (PWSnapshot* s = take(true, id)) return s;  // another thread just reloaded it
  FILE* stream = fopen(file->path, "r");
  for (int i = 0; !stream && i < retries; ++i) {
    HTThreadLib_sleep(HTAA_passwordRetryMs);
    stream = fopen(file->path, "r");
  }
  if (!stream) {
    HTTRACE(kTrace, "ERROR....... Unable to open password file \"%s\"\n", file->path);
    return take(false, id);  // the old entries, if any; the next check tries again
  }
  struct stat st;
  HTAAFileId loaded = fstat(fileno(stream), &st) == 0 ? HTAAFileId_of(st) : id;
  auto* fresh = static_cast<PWSnapshot*>(HTMemory_malloc(sizeof(PWSnapshot), kSource, "HTAA_loadPWFile", __LINE__));
  fresh->tree = loadEntries(stream, file->path, lthd);
  fresh->references = 1;  // the file record's own
  fclose(stream);
  PWSnapshot* old;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    old = file->current;
    file->current = fresh;
    file->id = loaded;
  }
  unreference(file, old);
  return take(false, id);
}

std::string mask(const char* text) { return *text ? "********" : ""; }

bool constantTimeEqual(const std::string& computed, const char* stored) {
  size_t n = strlen(stored);
  return computed.size() == n && CRYPTO_memcmp(computed.data(), stored, n) == 0;
}

// crypt_rn of one key and setting into out; false when the method or the
// setting is not one crypt knows.
bool cryptInto(const char* key, const char* setting, std::string* out, crypt_data* data) {
  const char* result = crypt_rn(key, setting, data, sizeof *data);
  if (!result || result[0] == '*') return false;
  out->append(result);
  return true;
}

}  // namespace

int HTAA_verifyCrypt(const char* password, const char* stored) {
  if (!password || !stored || !*password || !*stored) return 0;
  auto data = std::unique_ptr<crypt_data, void (*)(void*)>(
      static_cast<crypt_data*>(HTMemory_calloc(1, sizeof(crypt_data), kSource, "HTAA_verifyCrypt", __LINE__)), free);
  std::string computed;
  bool ok;
  if (stored[0] == '$') {
    ok = cryptInto(password, stored, &computed, data.get());
  } else {
    // Traditional form: one DES-crypt text per 8 characters, each with the
    // salt its own first two characters give.
    size_t n = strlen(password);
    size_t chunks = (n + 7) / 8;
    ok = strlen(stored) == chunks * kDesLength;
    for (size_t i = 0; ok && i < chunks; ++i) {
      char key[9] = {0};
      memcpy(key, password + 8 * i, n - 8 * i < 8 ? n - 8 * i : 8);
      char salt[3] = {stored[kDesLength * i], stored[kDesLength * i + 1], 0};
      ok = cryptInto(key, salt, &computed, data.get());
      explicit_bzero(key, sizeof key);
    }
  }
  int result = ok && constantTimeEqual(computed, stored) ? 1 : 0;
  // Neither text is ever traced: both are shown as stars.
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERY, "Passwd...... Matching encrypted \"%s\" with \"%s\" => %s\n",
             mask(computed.c_str()).c_str(), mask(stored).c_str(), result ? "-OK-" : "-INCORRECT-");
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(computed.data(), computed.size());
  return result;
}

char* HTAA_encryptPasswd(const char* password) {
  if (!password) return nullptr;
  if (!*password) return strdup("");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return nullptr;
  auto* data =
      static_cast<crypt_data*>(HTMemory_calloc(1, sizeof(crypt_data), kSource, "HTAA_encryptPasswd", __LINE__));
  std::string hash;
  char* result = cryptInto(password, setting, &hash, data) ? strdup(hash.c_str()) : nullptr;
  explicit_bzero(data, sizeof *data);
  free(data);
  return result;
}

HTBTree* HTAA_loadPWFile(FILE* stream) { return loadEntries(stream, nullptr, nullptr); }

void HTAA_freePWTree(HTBTree* tree) { HTBTree_delete(tree, freeEntry); }

int HTAA_readPWLine(FILE* stream, char* user, char* password) {
  int c = HTAAFile_readField(stream, user, HT_PW_USER_MAX);
  if (c == EOF) return -1;
  if (c != ':') {
    skipLine(stream);
    return 1;
  }
  HTAAFile_readField(stream, password, HT_PW_HASH_MAX);
  skipLine(stream);
  return 2;
}

void HTAA_skipLine(FILE* stream) { skipLine(stream); }

int HTAA_checkPassword(const char* user, const char* password, const char* file, int retries, LTHD* lthd) {
  if (!file || !*file) {
    HTTRACE(kTrace, "ERROR....... No password file name given.\n");
    return 0;
  }
  if (!user || !password) return 0;
  struct stat st;
  bool found = stat(file, &st) == 0;
  for (int i = 0; !found && i < retries; ++i) {
    HTThreadLib_sleep(HTAA_passwordRetryMs);
    found = stat(file, &st) == 0;
  }
  if (!found) return 0;

  PWFile* record = findFile(file);
  PWSnapshot* snapshot = acquire(record, HTAAFileId_of(st), retries, lthd);
  int result = 0;
  if (snapshot && *user) {
    PWEntry probe{const_cast<char*>(user), nullptr};
    if (auto* entry = static_cast<PWEntry*>(HTBTree_find(snapshot->tree, &probe))) {
      result = HTAA_verifyCrypt(password, entry->password);
    }
  }
  unreference(record, snapshot);
  HTTRACE(kTrace, "%s... password for %s\n", result ? "Correct.." : "INCORRECT", user);
  return result;
}
