// The daemon's directory binds and searches, and its pass-phrase files.
#include "plugins/pacauth/daemon/pacd_ldap.h"

#include <errno.h>
#include <fcntl.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "plugins/pacauth/daemon/pac_stash.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

constexpr size_t kKeyCut = 64;
// User IDs are cut to this many bytes before they are escaped.
constexpr size_t kValueCut = 256;
constexpr size_t kPassLine = 1024;
constexpr size_t kLongestKeyFile = 65536;

// `connection` marks a code after which the connection counts as lost: the searches then clear the
// record's `bound`, and the sleeper binds it again.
struct ErrorRow {
  int code;
  int catalogue;
  bool connection;
};
// Directory result codes and their catalogue messages.
const ErrorRow kErrors[] = {
    {48, 57, false}, {49, 58, false}, {50, 59, false}, {52, 60, true},  {54, 61, false}, {80, 62, false},
    {81, 63, true},  {82, 64, false}, {83, 65, false}, {84, 66, false}, {85, 67, false}, {91, 69, true},
};
// Stands for a code without a row: 32, for instance, is logged as message 68 and is not a lost
// connection.
constexpr int kOtherError = 68;
constexpr int kServerDown = 81;
constexpr int kLocalError = 82;

// These are the messages of the rows marked as lost connections (codes 52, 81 and 91). Both lists
// must change together, or pacd_establish_binds would fail a start over a directory that is merely
// out of reach.
bool tolerated(int catalogue) { return catalogue == 60 || catalogue == 63 || catalogue == 69; }

// A setting of 0 or less becomes 4 seconds, so a search is not left without a limit.
struct timeval searchLimit() {
  int seconds = pacd_timings().searchLimitSeconds;
  return {seconds > 0 ? seconds : 4, 0};
}

std::string cut(const char* text, size_t n) { return std::string(text ? text : "").substr(0, n); }

// A value inside a search filter, with the filter's special characters
// written as their escapes.
std::string filterValue(const std::string& value) {
  // Without the escapes a user ID could change the structure of the filter: `a*(b` becomes
  // `a\2a\28b` and matches just that literal text.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

// The normalised DN of an entry, as a new text (malloc), or NULL.
char* entryDn(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  if (!dn) return nullptr;
  // The library's text has to go back through ldap_memfree, so the caller gets a copy that it
  // releases with free.
  char* copy = strdup(dn);
  ldap_memfree(dn);
  if (copy) pac_normalize_dn(copy);
  return copy;
}

// One search on a bind within the time limit; the mapped result code.
int search(LDAP* ld, const char* base, int scope, const std::string& filter, char** attributes, LDAPMessage** result) {
  *result = nullptr;
  struct timeval limit = searchLimit();
  // The library can hand back a result together with an error code, so callers free *result
  // whatever the code says.
  int rc = ldap_search_ext_s(ld, base, scope, filter.c_str(), attributes, 0, nullptr, nullptr, &limit, LDAP_NO_LIMIT,
                             result);
  return pacd_ldap_code(rc);
}

// Reads a file the daemon keeps a secret in, which its owner alone may
// read: up to `max` bytes into a new zero-filled buffer of max + 1 bytes
// (freed with pac_wipe_free). 0; 1 when it is missing (*missing set),
// cannot be opened or may be read by group or others (message 39); 56
// when memory runs out.
int readSecretFile(const char* path, size_t max, char** buffer, size_t* length, bool* missing) {
  *buffer = nullptr;
  *length = 0;
  if (missing) *missing = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A caller that passes `missing` treats an absent file as normal, so no message is logged for
    // it.
    if (missing && errno == ENOENT) {
      *missing = true;
      return 1;
    }
    pac_msg(1, 39, path);
    return 1;
  }
  struct stat st;
  // The mode comes from the open descriptor and so belongs to the very file read below, even if
  // the path is replaced meanwhile. Mode 0640 leaves the group's read bit and is refused; 0600
  // leaves neither bit and passes.
  if (fstat(fd, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH))) {
    pac_msg(1, 39, path);
    char why[96];
    snprintf(why, sizeof why, "mode %04o lets group or others read it", static_cast<unsigned>(st.st_mode & 07777));
    pac_msg(6, 37, path, why);
    close(fd);
    return 1;
  }
  // The extra zero byte ends the data as a text even when the file fills the buffer. A longer file
  // is cut at `max` without a message.
  char* data = static_cast<char*>(calloc(1, max + 1));
  if (!data) {
    close(fd);
    pac_msg(1, 56);
    return 56;
  }
  size_t n = 0;
  ssize_t got;
  while (n < max && (got = read(fd, data + n, max - n)) > 0) n += static_cast<size_t>(got);
  close(fd);
  *buffer = data;
  *length = n;
  return 0;
}

// Sets the scrambler's key material from the key file when there is one.
int loadStashKey(PacDaemon* d) {
  const char* path = d->params.stashKeyFile;
  char* bytes = nullptr;
  size_t n = 0;
  bool missing = false;
  // Without a configured path nothing is read, and rc 1 leads to the same branch as a missing
  // file: no key is set, and that is a success. A key file that exists but cannot be read is an
  // error.
  int rc = path ? readSecretFile(path, kLongestKeyFile, &bytes, &n, &missing) : 1;
  if (rc != 0) {
    if (!path || missing) {
      pac_stash_set_key(nullptr, 0);
      return 0;
    }
    return rc;
  }
  if (n == 0) {
    pac_msg(1, 41, path);
    rc = 1;
  } else {
    pac_stash_set_key(reinterpret_cast<unsigned char*>(bytes), n);
  }
  // The length must match the max + 1 bytes that readSecretFile allocated, so that the whole
  // buffer is wiped.
  pac_wipe_free(bytes, kLongestKeyFile + 1);
  return rc;
}

// Replaces the file whole by the stash line: a new file of mode 0600 in
// the same directory, renamed over the old one.
bool rewriteStashed(const char* path, const char* stash) {
  // The new file lies beside the old one because rename replaces a file in one step within a
  // single filesystem. mkostemp writes the chosen name into `temp`, where the rename and the
  // unlink find it.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string line = std::string(kPacStashMarker) + stash + "\n";
  // The data is flushed before the rename, so that the old file does not give way to one whose
  // contents have not reached the disk. A short write counts as a failure and leaves the old file
  // in place.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            fsync(fd) == 0;
  // close stands first so that the descriptor is closed even after a failed step.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// Reads one pass-phrase file into *phrase (a new text, malloc).
int readPassPhrase(PacDaemon* d, const char* path, bool announce, char** phrase) {
  *phrase = nullptr;
  if (announce) pac_msg(2, 90, path);
  char* line = nullptr;
  size_t n = 0;
  if (int rc = readSecretFile(path, kPassLine, &line, &n, nullptr)) return rc;
  // The phrase is the first word of the first line: `  secret word` gives `secret`, and a file
  // whose first line is blank counts as empty.
  line[strcspn(line, "\n")] = '\0';
  char* token = line;
  while (*token && pac_is_space(static_cast<unsigned char>(*token))) ++token;
  token[strcspn(token, " \n\r\t")] = '\0';
  if (!*token) {
    pac_msg(1, 41, path);
    pac_wipe_free(line, kPassLine + 1);
    return 1;
  }
  // The key has to be set before a stash is made or decoded. If that fails, both branches below
  // are skipped and control falls through to the wiping at the end.
  int rc = loadStashKey(d);
  char* stash = nullptr;
  size_t markerLength = strlen(kPacStashMarker);
  if (rc == 0 && strncmp(token, kPacStashMarker, markerLength) != 0) {
    // A plain pass phrase: from now on the file holds its stash alone.
    rc = pac_stash_encode_text(token, &stash);
    // A failed rewrite is logged but leaves rc at 0: the phrase is still used, and the file keeps
    // its old contents.
    if (rc == 0 && !rewriteStashed(path, stash)) pac_msg(1, 50, path);
  } else if (rc == 0) {
    stash = strdup(token + markerLength);
    if (!stash) rc = 56;
  }
  if (rc == 0) {
    // A stash made just now is decoded too, so either kind of file yields a phrase that has passed
    // through the decoder.
    rc = pac_stash_decode_text(stash, phrase);
    // A stash made under other key material, or damaged: the administrator
    // writes the plain pass phrase into the file again.
    if (rc == 1) pac_msg(1, 41, path);
  }
  if (rc == 56) pac_msg(1, 56);
  if (stash) pac_wipe_free(stash, strlen(stash));
  pac_wipe_free(line, kPassLine + 1);
  return rc;
}

// Whether the key ring also holds a private key (then its certificate,
// which must come first, is the daemon's own).
bool holdsPrivateKey(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[256];
  // Looking for the tail of the marker also finds typed forms such as `BEGIN RSA PRIVATE
  // KEY-----`.
  bool key = false;
  while (!key && fgets(line, sizeof line, f)) key = strstr(line, "PRIVATE KEY-----") != nullptr;
  fclose(f);
  return key;
}

// ldap_set_option wants a pointer to an integer or a time limit, but the text itself for a file
// name, and LDAP_OPT_OFF as it stands.
bool setOption(LDAP* ld, int option, const void* value) {
  if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return true;
  pac_msg(8, 21, option);
  return false;
}

// The key ring's trust (and the daemon's own certificate, when it holds
// one) for a connection; the directory's certificate must verify.
bool setTls(PacDaemon* d, LDAP* ld) {
  const char* ring = d->params.keyRing;
  int demand = LDAP_OPT_X_TLS_DEMAND, client = 0;
  bool ok = setOption(ld, LDAP_OPT_X_TLS_CACERTFILE, ring) && setOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (ok && holdsPrivateKey(ring)) {
    ok = setOption(ld, LDAP_OPT_X_TLS_CERTFILE, ring) && setOption(ld, LDAP_OPT_X_TLS_KEYFILE, ring);
  }
  // OpenLDAP applies the TLS settings when it builds a new context, so this option has to come
  // last; 0 asks for a client's context.
  return ok && setOption(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
}

}  // namespace

extern "C" {

// OpenLDAP numbers these client errors below zero: LDAP_SERVER_DOWN, -1, becomes 81, while a
// server's 49 stays 49.
int pacd_ldap_code(int code) {
  switch (code) {
    case LDAP_SERVER_DOWN: return 81;
    case LDAP_LOCAL_ERROR: return 82;
    case LDAP_ENCODING_ERROR: return 83;
    case LDAP_DECODING_ERROR: return 84;
    case LDAP_TIMEOUT: return 85;
    case LDAP_CONNECT_ERROR: return 91;
    default: return code;
  }
}

// Expects a code that pacd_ldap_code has mapped; a raw -1 would find no row. Either output may be
// NULL.
void pacd_map_ldap_error(int code, int* catalogue, int* connection_error) {
  int number = kOtherError;
  bool lost = false;
  for (const ErrorRow& row : kErrors) {
    if (row.code == code) {
      number = row.catalogue;
      lost = row.connection;
    }
  }
  pac_msg(1, number);
  if (catalogue) *catalogue = number;
  if (connection_error) *connection_error = lost ? 1 : 0;
}

// On success the caller owns *handle and must unbind it; on failure it is NULL. ldap_initialize
// does not contact the server, so an unreachable directory shows at the first bind and not here.
int pacd_open_directory(PacDaemon* d, const char* host, int port, struct ldap** handle, int* ssl) {
  *handle = nullptr;
  *ssl = 0;
  LDAP* ld = nullptr;
  char url[512];
  if (!d->config.useSsl) {
    snprintf(url, sizeof url, "ldap://%s:%d", host, port);
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS || !ld) {
      pac_msg(8, 20, host, port);
      return 1;
    }
  } else {
    if (pacd_read_keyring_pass_phrase(d) != 0) {
      pac_msg(8, 18, d->params.keyRing);
      return 1;
    }
    // The port passed in is for plain connections and is replaced here.
    port = d->config.ldapSslPort;
    snprintf(url, sizeof url, "ldaps://%s:%d", host, port);
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS || !ld) {
      pac_msg(8, 19, host, port);
      return 1;
    }
    if (!setTls(d, ld)) {
      pac_msg(8, 18, d->params.keyRing);
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return 1;
    }
    *ssl = 1;
  }
  int version = LDAP_VERSION3;
  struct timeval limit = searchLimit();
  // Without the two time limits a directory that does not answer could hold up a bind, and with it
  // the global mutex under which the sleeper and a reload bind.
  if (!setOption(ld, LDAP_OPT_PROTOCOL_VERSION, &version) || !setOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) ||
      !setOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) || !setOption(ld, LDAP_OPT_TIMEOUT, &limit)) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    *ssl = 0;
    return 1;
  }
  *handle = ld;
  return 0;
}

int pacd_user_bind(struct ldap* ld, const char* dn, const char* password) {
  if (!ld) return kServerDown;
  bool anonymous = !dn || strcmp(dn, "NULL") == 0;
  struct berval credentials;
  credentials.bv_val = const_cast<char*>(anonymous || !password ? "" : password);
  credentials.bv_len = strlen(credentials.bv_val);
  int rc = ldap_sasl_bind_s(ld, anonymous ? nullptr : dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  return pacd_ldap_code(rc);
}

// Sets the record's handle but leaves `bound` and the times to the caller. A former handle would
// be overwritten, so callers run pacd_unbind first.
int pacd_bind(PacDaemon* d, PacBindRecord* record, int trace, int* bound, int* catalogue, int* code) {
  *bound = 0;
  *catalogue = 0;
  *code = 0;
  LDAP* ld = nullptr;
  int ssl = 0;
  if (pacd_open_directory(d, d->ldapHost, d->config.ldapPort, &ld, &ssl) != 0) {
    *code = kLocalError;
    // A failed open has no directory code, so 82 stands in for it. It maps to 64, which
    // pacd_establish_binds does not tolerate.
    pacd_map_ldap_error(*code, catalogue, nullptr);
    return 1;
  }
  if (trace) pac_msg(61, 9, d->ldapHost);
  int rc = pacd_user_bind(ld, d->config.adminDn, d->adminPassPhrase);
  if (rc != 0) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    pacd_map_ldap_error(rc, catalogue, nullptr);
    *code = rc;
    return 1;
  }
  if (ssl) pac_msg(7, 24);
  record->handle = ld;
  *bound = 1;
  return 0;
}

// Calling it again on an ended record does nothing more, which a reload relies on:
// pacd_reconfigure and load both unbind. `active` is kept, so the sleeper may still bind the
// record.
void pacd_unbind(PacBindRecord* record) {
  if (record->handle) {
    pac_msg(61, 25);
    ldap_unbind_ext_s(record->handle, nullptr, nullptr);
    pac_msg(61, 26);
  }
  record->handle = nullptr;
  record->bound = 0;
}

int pacd_establish_binds(PacDaemon* d) {
  pac_msg(2, 88);
  for (int i = 0; i < kPacBinds; ++i) {
    PacBindRecord& r = d->binds[i];
    pacd_unbind(&r);
    // Clearing before pacd_unbind would lose an open handle. `active` is set before the bind is
    // tried, so that pacd_keep_binds picks up a record whose directory was out of reach.
    memset(&r, 0, sizeof r);
    r.active = 1;
    r.kind = i;
    int bound = 0, catalogue = 0, code = 0;
    if (pacd_bind(d, &r, 1, &bound, &catalogue, &code) == 0) {
      r.bindTime = r.lastUse = pac_time();
      r.bound = 1;
    } else if (!tolerated(catalogue)) {
      return 1;
    }
  }
  return 0;
}

int pacd_check_bind(PacDaemon* /*daemon*/, PacBindRecord* record) {
  if (!record->handle) return 1;
  // No attributes are asked for, since the answer itself shows that the connection works.
  char noAttributes[] = LDAP_NO_ATTRS;
  char* attributes[] = {noAttributes, nullptr};
  LDAPMessage* result = nullptr;
  int rc = search(record->handle, "", LDAP_SCOPE_BASE, "(objectclass=*)", attributes, &result);
  if (result) ldap_msgfree(result);
  return rc == 0 ? 0 : 1;
}

void pacd_keep_binds(PacDaemon* d) {
  uint32_t now = pac_time();
  for (int i = 0; i < kPacBinds; ++i) {
    PacBindRecord& r = d->binds[i];
    if (!r.active) continue;
    // A record that lost its connection is bound again at every pass.
    bool renew = !r.bound;
    bool trace = true;
    if (r.bound) {
      pac_msg(61, 8, i);
      if (pacd_check_bind(d, &r) != 0) renew = true;
    }
    // An old bind is renewed even if it still answers, and without message (61, 9). With
    // renewSeconds at 3600, a bind made at 1000 is renewed from 4601 on.
    if (now - r.bindTime > pacd_timings().renewSeconds) {
      renew = true;
      trace = false;
    }
    if (!renew) continue;
    // If the new bind fails, the record stays active without a handle, and the next pass tries
    // again.
    pacd_unbind(&r);
    int bound = 0, catalogue = 0, code = 0;
    if (pacd_bind(d, &r, trace, &bound, &catalogue, &code) == 0) {
      r.bindTime = r.lastUse = pac_time();
      r.bound = 1;
    }
  }
}

int pacd_search_dn(PacdConnection* c, int* status) {
  PacDaemon* d = c->daemon;
  PacBindRecord& r = d->binds[kPacSearchBind];
  PacReply& q = c->request;
  *status = 0;
  if (!r.active || !r.bound || !r.handle) {
    *status = 63;
    q.directoryResult = kServerDown;
    return 1;
  }
  if (!q.uid) {
    *status = kPacNoSuchUser;
    return 1;
  }
  // Search key `uid` and user ID `joe` give `(uid=joe)`. The ID is cut before it is escaped, so
  // that the cut cannot split an escape.
  std::string filter = "(" + cut(d->config.searchKey, kKeyCut) + "=" + filterValue(cut(q.uid, kValueCut)) + ")";
  LDAPMessage* result = nullptr;
  int rc =
      search(r.handle, d->config.searchBase ? d->config.searchBase : "", LDAP_SCOPE_SUBTREE, filter, nullptr, &result);
  int failure = 0;
  if (rc != 0) {
    q.directoryResult = rc;
    int lost = 0;
    pacd_map_ldap_error(rc, &failure, &lost);
    if (lost) r.bound = 0;
  }
  r.lastUse = pac_time();
  // An entry that came with an error code still names the user, as `failure` counts only when
  // there is no DN. Of several entries the first is taken. The DN is copied out before the result
  // that holds the entry is freed.
  LDAPMessage* entry = result ? ldap_first_entry(r.handle, result) : nullptr;
  char* dn = entry ? entryDn(r.handle, entry) : nullptr;
  if (result) ldap_msgfree(result);
  if (!dn) {
    *status = failure ? failure : kPacNoSuchUser;
    return 1;
  }
  if (q.dn) PAC_FREE(q.dn);
  // The request's DN is released with PAC_FREE but entryDn's text with free, hence this second
  // copy.
  q.dn = PAC_STRDUP(dn);
  free(dn);
  if (!q.dn) {
    pac_msg(1, 56);
    *status = 56;
    return 1;
  }
  return 0;
}

int pacd_search_groups(PacdConnection* c, PacList* groups) {
  PacDaemon* d = c->daemon;
  PacBindRecord& r = d->binds[kPacSearchBind];
  if (!r.active || !r.bound || !r.handle || !c->request.dn) return 1;
  std::string dn = filterValue(cut(c->request.dn, kValueCut));
  std::string filter =
      "(|(" + cut("uniquemember", kKeyCut) + "=" + dn + ")(" + cut("member", kKeyCut) + "=" + dn + "))";
  // Just the entries' DNs are used, and this list keeps the member values of large groups out of
  // the reply.
  char dnAttribute[] = "DN";
  char* attributes[] = {dnAttribute, nullptr};
  LDAPMessage* result = nullptr;
  int rc = search(r.handle, d->config.searchBase ? d->config.searchBase : "", LDAP_SCOPE_SUBTREE, filter, attributes,
                  &result);
  r.lastUse = pac_time();
  if (rc != 0) {
    int lost = 0;
    pacd_map_ldap_error(rc, nullptr, &lost);
    if (lost) r.bound = 0;
    if (result) ldap_msgfree(result);
    return 1;
  }
  int out = 0;
  for (LDAPMessage* e = ldap_first_entry(r.handle, result); e && out == 0; e = ldap_next_entry(r.handle, e)) {
    char* group = entryDn(r.handle, e);
    // The node takes over the DN text. Without a node the text still belongs to this loop and is
    // freed here; groups pushed earlier stay in the caller's list.
    PacListNode* node = group ? pac_list_new_node(nullptr, group) : nullptr;
    if (!node) {
      free(group);
      pac_msg(1, 56);
      out = 56;
      break;
    }
    pac_list_push(groups, node);
  }
  ldap_msgfree(result);
  return out;
}

int pacd_read_pass_phrase(PacDaemon* d) {
  char* phrase = nullptr;
  int rc = readPassPhrase(d, d->params.passFile, true, &phrase);
  // The old phrase is wiped once the new one has been read, so a failed read leaves it in use.
  if (rc != 0) return rc;
  if (d->adminPassPhrase) pac_wipe_free(d->adminPassPhrase, strlen(d->adminPassPhrase));
  d->adminPassPhrase = phrase;
  return 0;
}

int pacd_read_keyring_pass_phrase(PacDaemon* d) {
  if (d->keyringPassPhrase) return 0;
  // The key ring's path with "pwd" for its last three characters.
  std::string path = d->params.keyRing;
  // `pac.kdb` gives `pac.pwd`; a path shorter than three characters is replaced whole.
  path.replace(path.size() >= 3 ? path.size() - 3 : 0, 3, "pwd");
  char* phrase = nullptr;
  int rc = readPassPhrase(d, path.c_str(), false, &phrase);
  if (rc == 0) d->keyringPassPhrase = phrase;
  return rc;
}

}  // extern "C"
