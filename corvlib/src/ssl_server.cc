// The server side of the TLS family: the secure listener's context built
// from the start-up settings, the certificate table of SSLCertificate
// entries, the revocation-list servers and PKCS#11 settings, the server
// handshake and the texts of the result codes.
//
// Contexts are made once (the key ring's at start-up, a label's at its
// first handshake) and then only read: a handshake takes the table's shared
// lock just long enough to make its SSL object, so handshakes of many
// clients run side by side.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "ssl_api.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_TLS;

const HTSslApi& A() { return HTSsl_api(); }

// ---- Result texts ----

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kResultTexts[] = {
    {HTSSL_OK, "TLS is ready"},
    {HTSSL_INIT_NOT_LOADED, "the security library is not loaded"},
    {HTSSL_INIT_NO_KEYRING, "no key ring is configured (KeyRing)"},
    {HTSSL_INIT_KEYRING_UNREADABLE, "the key ring file cannot be read"},
    {HTSSL_INIT_FATAL, "the security library cannot make a TLS context"},
    {HTSSL_INIT_STASH_UNREADABLE, "the stash file cannot be read"},
    {HTSSL_INIT_STASH_EXPOSED, "the stash file may be read by others than its owner; its mode must be 0600"},
    {HTSSL_INIT_BAD_KEY,
     "the private key of the key ring cannot be decrypted: wrong pass phrase, or no stash file for an encrypted key"},
    {HTSSL_INIT_NO_CERTIFICATE, "the key ring holds no usable certificate"},
    {HTSSL_INIT_KEY_MISMATCH, "the private key of the key ring does not belong to its certificate"},
    {HTSSL_INIT_UNKNOWN_CIPHER, "a cipher list names a cipher this server does not know"},
    {HTSSL_INIT_BAD_VERSION, "a protocol version setting is not understood"},
    {HTSSL_INIT_NO_FIPS, "FIPS mode is asked for but the FIPS provider is not available"},
    {HTSSL_INIT_NO_CRYPTO_CARD, "the crypto card is not available on this machine"},
    {HTSSL_INIT_NO_PKCS11, "PKCS#11 tokens are not available on this machine"},
    {HTSSL_INIT_NO_CRL_LDAP, "certificate revocation lists from LDAP servers cannot be checked on this machine"},
    {HTSSL_INIT_NO_KEY, "the key ring holds no private key"},
    {HTSSL_LABEL_MISSING, "the certificate of the label cannot be used"},
    {HTSSL_NOT_READY, "TLS is not initialised"},
    {HTSSL_HANDSHAKE_FAILED, "the TLS handshake failed"},
    {HTSSL_VERIFY_FAILED, "the peer's certificate does not verify"},
    {HTSSL_WANT_READ, "the TLS handshake waits for the client"},
    {HTSSL_WANT_WRITE, "the TLS handshake cannot write its answer now"},
    {HTSSL_DOMAIN_NOT_FOUND, "the domain is not found"},
    {HTSSL_DOMAIN_BAD_ADDRESS, "the domain's address is invalid"},
    {HTSSL_TABLE_FAILURE, "the certificate table cannot take the entry"},
};

// ---- Settings of the server contexts ----

// Protocol versions as bits: TLS 1.0, 1.1, 1.2, 1.3.
constexpr unsigned kV10 = 1, kV11 = 2, kV12 = 4, kV13 = 8;
constexpr int kVersionNumbers[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
constexpr unsigned long kVersionOff[] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2, SSL_OP_NO_TLSv1_3};

struct ServerSettings {
  unsigned versions = kV12 | kV13;
  std::string cipherList;    // TLS 1.2 and below, OpenSSL names; "" the library's default
  std::string cipherSuites;  // TLS 1.3; "" the library's default
  long timeout = 1000;       // session life, seconds
  bool cbcPadding = true;
  std::string keyRing;
  std::string keyDir;  // the key ring's directory: labels are read there
  std::string passPhrase;
};

// Written by HTSSL_init (start-up, one thread) before the context is
// published, read by handshakes afterwards.
ServerSettings g_settings;
std::atomic<SSL_CTX*> g_serverCtx{nullptr};

void wipe(std::string& secret) {
  if (!secret.empty()) A().OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

int passPhraseCallback(char* buf, int size, int, void* user) {
  const std::string* pass = static_cast<const std::string*>(user);
  if (!pass || pass->empty() || size <= 0) return 0;
  int n = pass->size() < static_cast<size_t>(size) ? static_cast<int>(pass->size()) : size;
  memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

void applySettings(SSL_CTX* ctx, const ServerSettings& s) {
  const HTSslApi& a = A();
  int low = -1, high = -1;
  for (int i = 0; i < 4; ++i) {
    if (s.versions & (1u << i)) {
      if (low < 0) low = i;
      high = i;
    }
  }
  a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, kVersionNumbers[low], nullptr);
  a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, kVersionNumbers[high], nullptr);
  unsigned long off = 0;
  for (int i = low; i <= high; ++i) {
    if (!(s.versions & (1u << i))) off |= kVersionOff[i];  // a version between two that are on
  }
  // Renegotiation is off whatever SSLRenegotiation says; clients that close
  // without close_notify end their connection like a TCP close.
  off |=
      SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (!s.cbcPadding) off |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
  a.SSL_CTX_set_options(ctx, off);
  // TLS 1.0 and 1.1 need security level 0 in OpenSSL 3 (their handshake
  // signatures use SHA-1); they are only on when configured explicitly.
  if (s.versions & (kV10 | kV11)) a.SSL_CTX_set_security_level(ctx, 0);
  if (!s.cipherList.empty()) a.SSL_CTX_set_cipher_list(ctx, s.cipherList.c_str());
  if (!s.cipherSuites.empty()) a.SSL_CTX_set_ciphersuites(ctx, s.cipherSuites.c_str());
  // Sessions resume through tickets; no session cache shared by all
  // handshakes (and its lock).
  a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  a.SSL_CTX_set_timeout(ctx, s.timeout);
  static const unsigned char kSessionContext[] = "qelproxy";
  a.SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
}

// What a PEM file holds, read without decoding.
struct PemContents {
  bool readable = false;
  bool certificate = false;
  bool key = false;
  bool encrypted = false;
};

PemContents scanPem(const std::string& path) {
  PemContents c;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return c;
  c.readable = true;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "-----BEGIN ", 11) != 0 && strncmp(line, "Proc-Type:", 10) != 0) continue;
    if (strstr(line, "BEGIN CERTIFICATE-----") || strstr(line, "BEGIN TRUSTED CERTIFICATE-----")) {
      c.certificate = true;
    } else if (strstr(line, "PRIVATE KEY-----")) {
      c.key = true;
      if (strstr(line, "ENCRYPTED")) c.encrypted = true;
    } else if (strstr(line, "ENCRYPTED")) {
      c.encrypted = true;  // "Proc-Type: 4,ENCRYPTED" of a traditional key
    }
  }
  A().OPENSSL_cleanse(line, sizeof line);
  fclose(f);
  return c;
}

// Loads the certificate chain and the private key of one PEM file into ctx.
int loadKeyPair(SSL_CTX* ctx, const std::string& path, const ServerSettings& s) {
  const HTSslApi& a = A();
  PemContents pem = scanPem(path);
  if (!pem.readable) return HTSSL_INIT_KEYRING_UNREADABLE;
  if (!pem.certificate) return HTSSL_INIT_NO_CERTIFICATE;
  if (!pem.key) return HTSSL_INIT_NO_KEY;
  char why[256];
  // The key first: a certificate loaded after it that does not match drops
  // it, which the check below reports as a mismatch (the other order would
  // report a key that does not match as one that cannot be read).
  if (pem.encrypted && s.passPhrase.empty()) return HTSSL_INIT_BAD_KEY;
  a.ERR_clear_error();
  a.SSL_CTX_set_default_passwd_cb(ctx, passPhraseCallback);
  a.SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&s.passPhrase));
  int rc = a.SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM);
  // The pass phrase is not left reachable from the context.
  a.SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  a.SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (rc != 1) {
    HTTRACE(kTrace, "TLS......... %s: %s\n", path.c_str(), HTSsl_lastError(why, sizeof why));
    return HTSSL_INIT_BAD_KEY;
  }
  if (a.SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
    HTTRACE(kTrace, "TLS......... %s: %s\n", path.c_str(), HTSsl_lastError(why, sizeof why));
    return HTSSL_INIT_NO_CERTIFICATE;
  }
  if (a.SSL_CTX_check_private_key(ctx) != 1) {
    HTSsl_lastError(why, sizeof why);
    return HTSSL_INIT_KEY_MISMATCH;
  }
  return HTSSL_OK;
}

// A server context for one PEM file; NULL with *code set on failure.
SSL_CTX* makeServerContext(const std::string& path, const ServerSettings& s, int clientAuth, int* code) {
  const HTSslApi& a = A();
  SSL_CTX* ctx = a.SSL_CTX_new(a.TLS_server_method());
  if (!ctx) {
    *code = HTSSL_INIT_FATAL;
    return nullptr;
  }
  applySettings(ctx, s);
  if (clientAuth != HTSSL_CLIENT_AUTH_NONE) {
    a.SSL_CTX_set_default_verify_paths(ctx);
    int mode = SSL_VERIFY_PEER;
    if (clientAuth == HTSSL_CLIENT_AUTH_REQUIRED) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    a.SSL_CTX_set_verify(ctx, mode, nullptr);
  }
  *code = loadKeyPair(ctx, path, s);
  if (*code != HTSSL_OK) {
    a.SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// ---- Parsing the settings ----

// The error-log line of one of our own messages.
template <typename... Args>
void logMessage(HTMsgNumber number, Args... args) {
  HTErrorLog_write(HTCatalog_message(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, number), args...);
}

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view v(text);
  size_t i = 0;
  while (i < v.size()) {
    size_t start = v.find_first_not_of(" \t\r\n,:", i);
    if (start == std::string_view::npos) break;
    size_t end = v.find_first_of(" \t\r\n,:", start);
    if (end == std::string_view::npos) end = v.size();
    out.emplace_back(v.substr(start, end - start));
    i = end;
  }
  return out;
}

// TLSVersion words: ALL (TLS 1.2 and 1.3) or the versions named.
bool parseTlsVersion(const char* text, unsigned* versions) {
  std::vector<std::string> list = words(text);
  if (list.empty()) return true;
  struct Name {
    const char* word;
    unsigned bits;
  };
  static constexpr Name kNames[] = {
      {"all", kV12 | kV13}, {"tlsv1", kV10},   {"tlsv1.0", kV10}, {"tlsv10", kV10},  {"tlsv1.1", kV11},
      {"tlsv11", kV11},     {"tlsv1.2", kV12}, {"tlsv12", kV12},  {"tlsv1.3", kV13}, {"tlsv13", kV13},
  };
  unsigned bits = 0;
  bool ok = true;
  for (const std::string& w : list) {
    bool known = false;
    for (const Name& n : kNames) {
      if (strcasecmp(w.c_str(), n.word) == 0) {
        bits |= n.bits;
        known = true;
      }
    }
    if (!known) {
      logMessage(HT_MSG_TLS_VERSION_NOT_UNDERSTOOD, w.c_str(), "TLSVersion");
      ok = false;
    }
  }
  *versions = bits;
  return ok;
}

// SSLVersion chooses the protocol family: TLS words and ALL keep the TLS
// versions; SSL 2 and 3 are refused with a message and otherwise ignored.
bool parseSslVersion(const char* text) {
  bool ok = true;
  for (const std::string& w : words(text)) {
    if (strcasecmp(w.c_str(), "all") == 0 || strncasecmp(w.c_str(), "tls", 3) == 0) continue;
    if (strncasecmp(w.c_str(), "sslv", 4) == 0) {
      logMessage(HT_MSG_TLS_VERSION_NOT_OFFERED, w.c_str(), "SSLVersion");
      continue;
    }
    logMessage(HT_MSG_TLS_VERSION_NOT_UNDERSTOOD, w.c_str(), "SSLVersion");
    ok = false;
  }
  return ok;
}

// Checks each cipher name of a configured list on a scratch context and adds
// it, as OpenSSL names it, to the TLS 1.2 list or the TLS 1.3 suites.
// Standard (IANA) names are mapped to OpenSSL names first.
bool parseCiphers(SSL_CTX* scratch, const char* spec, const char* directive, bool use, std::string* list,
                  std::string* suites) {
  const HTSslApi& a = A();
  bool ok = true;
  for (const std::string& name : words(spec)) {
    std::string openssl = name;
    if (const char* mapped = a.OPENSSL_cipher_name(name.c_str()); mapped && strcmp(mapped, "(NONE)") != 0) {
      openssl = mapped;
    }
    std::string* into = nullptr;
    bool special = openssl.find_first_of("!+-@") == 0;  // not a cipher name
    if (!special && a.SSL_CTX_set_cipher_list(scratch, openssl.c_str()) == 1) {
      into = list;
    } else if (!special && a.SSL_CTX_set_ciphersuites(scratch, openssl.c_str()) == 1) {
      into = suites;
    }
    a.ERR_clear_error();
    if (!into) {
      logMessage(HT_MSG_TLS_CIPHER_UNKNOWN, name.c_str(), directive);
      ok = false;
      continue;
    }
    if (!use) continue;
    if (!into->empty()) *into += ':';
    *into += openssl;
  }
  return ok;
}

// Reads the pass phrase of the stash file: its first line, without the
// line end. The file must be a regular file that only its owner may read.
int readStash(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return HTSSL_INIT_STASH_UNREADABLE;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return HTSSL_INIT_STASH_UNREADABLE;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    return HTSSL_INIT_STASH_EXPOSED;
  }
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return HTSSL_INIT_STASH_UNREADABLE;
  size_t len = 0;
  while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r') ++len;
  out->assign(buf, len);
  A().OPENSSL_cleanse(buf, sizeof buf);
  return HTSSL_OK;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- The certificate table ----

struct CertEntry {
  std::string domain;
  std::string label;
  std::string extra;
  int mode = HTSSL_CLIENT_AUTH_NONE;
  std::mutex loadLock;  // one thread reads the label's file
  std::atomic<SSL_CTX*> ctx{nullptr};
};

// The label's context, read on first use; NULL when its file cannot be used.
SSL_CTX* labelContext(CertEntry& e) {
  if (SSL_CTX* ctx = e.ctx.load(std::memory_order_acquire)) return ctx;
  std::lock_guard<std::mutex> g(e.loadLock);
  if (SSL_CTX* ctx = e.ctx.load(std::memory_order_acquire)) return ctx;
  if (e.label.empty() || e.label.find('/') != std::string::npos || g_settings.keyRing.empty()) return nullptr;
  std::string path = g_settings.keyDir + "/" + e.label + ".pem";
  int code = HTSSL_OK;
  SSL_CTX* ctx = makeServerContext(path, g_settings, e.mode, &code);
  if (!ctx) {
    HTTRACE(kTrace, "TLS......... label %s (%s): %s\n", e.label.c_str(), path.c_str(), HTSSL_errorText(code, nullptr));
    return nullptr;
  }
  e.ctx.store(ctx, std::memory_order_release);
  return ctx;
}

void freeEntry(std::unique_ptr<CertEntry>& e) {
  if (!e) return;
  if (SSL_CTX* ctx = e->ctx.exchange(nullptr)) A().SSL_CTX_free(ctx);
}

// ---- Revocation-list servers and PKCS#11 ----

struct CrlServer {
  std::string host;
  int port;
  std::string user;
  std::string passPhrase;
};

std::mutex g_otherLock;  // guards the PKCS#11 texts
std::string g_pkcs11Driver, g_pkcs11DefaultCert, g_pkcs11Password, g_pkcs11Stash;

}  // namespace

// The SSLCertificate entries and revocation-list servers of one
// configuration (or the process-wide default set). A configuration's set
// is filled while it loads and not changed once it is in force; the lock
// keeps the default set, which may change at any time, safe as well.
struct HTSSLTables {
  std::shared_mutex lock;
  std::unordered_map<uint32_t, std::unique_ptr<CertEntry>> certs;  // guarded by lock
  std::atomic<bool> anyCerts{false};  // until the first entry, handshakes do not take the lock
  std::vector<CrlServer> crl;         // guarded by lock
  ~HTSSLTables() {
    for (auto& kv : certs) freeEntry(kv.second);
  }
};

namespace {

HTSSLTables* defaultTables() {
  // Lives for the process: handshakes may run until the very end.
  static HTSSLTables* tables = new HTSSLTables;
  return tables;
}

thread_local HTSSLTables* t_currentTables = nullptr;

HTSSLTables* resolve(HTSSLTables* tables) { return tables ? tables : HTSSL_currentTables(); }

void setText(std::string* field, const char* text) {
  std::lock_guard<std::mutex> g(g_otherLock);
  field->assign(text ? text : "");
}

}  // namespace

// ---- Start-up ----

int HTSSL_init(const char* sslVersion, int renegotiation, const char* keyRing, const char* keyRingStash, int v2Timeout,
               int v3Timeout, const char* v2CipherSpecs, const char* v3CipherSpecs, int fipsEnable, int tlsV1Enable,
               int tlsOnly, int tlsCbcPadding, const char* tlsVersion, const char* tlsV11CipherSpecs,
               const char* tlsV12CipherSpecs, int cryptoCard, int cryptoCardOn, const char* webMasterEMail,
               const char* webMasterSocksServer, const char* smtpServer) {
  if (!HTSsl_bound()) return HTSSL_INIT_NOT_LOADED;
  const HTSslApi& a = A();
  HTTRACE(kTrace, "TLS......... init: SSLVersion %s, TLSVersion %s, TLSV1Enable %d, TLSOnly %d, V3 time-out %d\n",
          sslVersion ? sslVersion : "-", tlsVersion ? tlsVersion : "-", tlsV1Enable, tlsOnly, v3Timeout);
  // SSL 2 is never offered: its time-out and ciphers have nothing to act on.
  (void)v2Timeout;
  if (v2CipherSpecs && *v2CipherSpecs) HTTRACE(kTrace, "TLS......... V2CipherSpecs ignored: SSL 2 is never offered\n");
  if (renegotiation) HTTRACE(kTrace, "TLS......... renegotiation stays off\n");
  if (!tlsOnly) HTTRACE(kTrace, "TLS......... TLSOnly off: SSL protocols are still never offered\n");
  // The toolkit mailed key-expiry notices through these; nothing here does.
  (void)webMasterEMail, (void)webMasterSocksServer, (void)smtpServer;

  // Settings this machine cannot honour refuse TLS rather than weaken it.
  if (cryptoCard && cryptoCardOn) return HTSSL_INIT_NO_CRYPTO_CARD;
  {
    std::lock_guard<std::mutex> g(g_otherLock);
    if (!g_pkcs11Driver.empty()) return HTSSL_INIT_NO_PKCS11;
  }
  if (HTSSL_crlServerCount() > 0) return HTSSL_INIT_NO_CRL_LDAP;
  if (fipsEnable) {
    if (!a.OSSL_PROVIDER_load(nullptr, "fips") || a.EVP_default_properties_enable_fips(nullptr, 1) != 1) {
      a.ERR_clear_error();
      return HTSSL_INIT_NO_FIPS;
    }
  }

  ServerSettings s;
  bool versionsOk = parseSslVersion(sslVersion);
  versionsOk = parseTlsVersion(tlsVersion, &s.versions) && versionsOk;
  if (tlsV1Enable) s.versions |= kV10;
  if (!versionsOk || s.versions == 0) return HTSSL_INIT_BAD_VERSION;
  s.timeout = v3Timeout > 0 ? v3Timeout : 1000;
  s.cbcPadding = tlsCbcPadding != 0;

  SSL_CTX* scratch = a.SSL_CTX_new(a.TLS_server_method());
  if (!scratch) return HTSSL_INIT_FATAL;
  // Version 3 ciphers serve TLS 1.0 (SSL 3 is never offered); each list
  // applies when its version is on, and every list is checked.
  bool ciphersOk =
      parseCiphers(scratch, v3CipherSpecs, "V3CipherSpecs", s.versions & kV10, &s.cipherList, &s.cipherSuites);
  ciphersOk = parseCiphers(scratch, tlsV11CipherSpecs, "TLSV11CipherSpecs", s.versions & kV11, &s.cipherList,
                           &s.cipherSuites) &&
              ciphersOk;
  ciphersOk = parseCiphers(scratch, tlsV12CipherSpecs, "TLSV12CipherSpecs", s.versions & (kV12 | kV13), &s.cipherList,
                           &s.cipherSuites) &&
              ciphersOk;
  a.SSL_CTX_free(scratch);
  if (!ciphersOk) return HTSSL_INIT_UNKNOWN_CIPHER;

  if (!keyRing || !*keyRing) return HTSSL_INIT_NO_KEYRING;
  s.keyRing = keyRing;
  s.keyDir = directoryOf(s.keyRing);
  if (keyRingStash && *keyRingStash) {
    int rc = readStash(keyRingStash, &s.passPhrase);
    if (rc != HTSSL_OK) return rc;
  }
  int code = HTSSL_OK;
  SSL_CTX* ctx = makeServerContext(s.keyRing, s, HTSSL_CLIENT_AUTH_NONE, &code);
  if (!ctx) {
    wipe(s.passPhrase);
    return code;
  }
  wipe(g_settings.passPhrase);
  g_settings = std::move(s);
  if (SSL_CTX* old = g_serverCtx.exchange(ctx, std::memory_order_acq_rel)) a.SSL_CTX_free(old);
  HTTRACE(kTrace, "TLS......... secure listener context ready (%s)\n", g_settings.keyRing.c_str());
  return HTSSL_OK;
}

void HTSSL_markUnused(void) {
  HTSsl_markUnusedState();
  // Only start-up marks the family unused, before any handshake runs.
  if (SSL_CTX* old = g_serverCtx.exchange(nullptr, std::memory_order_acq_rel)) A().SSL_CTX_free(old);
  if (HTSsl_bound()) wipe(g_settings.passPhrase);
}

const char* HTSSL_errorText(int code, LTHD*) {
  for (const CodeText& t : kResultTexts) {
    if (t.code == code) return t.text;
  }
  return "unknown TLS result code";
}

// ---- Handshakes ----

namespace {

// The SSL object of a server handshake on an accepted socket, with the
// context of the certificate its local address names (the calling thread's
// certificate table); NULL with the code in *code.
SSL* serverSsl(HTSocket* socket, int* code) {
  SSL_CTX* ctx = g_serverCtx.load(std::memory_order_acquire);
  if (!ctx || !HTSSL_available()) {
    *code = HTSSL_NOT_READY;
    return nullptr;
  }
  SSL* ssl = nullptr;
  HTSSLTables* t = HTSSL_currentTables();
  if (!t->anyCerts.load(std::memory_order_acquire)) {
    ssl = A().SSL_new(ctx);
  } else {
    std::shared_lock<std::shared_mutex> g(t->lock);
    if (!t->certs.empty()) {
      auto it = t->certs.find(socket->local.sin_addr.s_addr);
      if (it != t->certs.end()) {
        ctx = labelContext(*it->second);
        if (!ctx) {
          *code = HTSSL_LABEL_MISSING;
          return nullptr;
        }
      }
    }
    // Made under the lock: the entry's context cannot be replaced meanwhile,
    // and the SSL object holds its own reference to it.
    ssl = A().SSL_new(ctx);
  }
  if (!ssl) *code = HTSSL_HANDSHAKE_FAILED;
  return ssl;
}

}  // namespace

int HTSSL_handshake(HTSocket* socket, int role, LTHD* lthd) {
  if (!socket || socket->fd < 0) return HTSSL_HANDSHAKE_FAILED;
  if (HTSSL_isSecure(socket)) return HTSSL_OK;
  // Begun without waiting (HTSSL_acceptNow): finished here, or its failure.
  if (HTSsl_handshakePending(socket)) return HTSsl_stepHandshake(socket, true);
  if (role == HTSSL_ROLE_CLIENT) return HTSSL_connect(socket, nullptr, lthd);
  int code = HTSSL_OK;
  SSL* ssl = serverSsl(socket, &code);
  if (!ssl) return code;
  return HTSsl_runHandshake(socket, ssl, true, nullptr);
}

int HTSSL_acceptNow(HTSocket* socket, LTHD*) {
  if (!socket || socket->fd < 0) return HTSSL_HANDSHAKE_FAILED;
  if (HTSSL_isSecure(socket)) return HTSSL_OK;
  if (!HTSsl_handshakePending(socket)) {
    int code = HTSSL_OK;
    SSL* ssl = serverSsl(socket, &code);
    if (!ssl) return code;
    if ((code = HTSsl_startHandshake(socket, ssl)) != HTSSL_OK) return code;
  }
  return HTSsl_stepHandshake(socket, false);
}

// A CONNECT reply carries the tunnel's bytes as they come, so its writer
// must not hold them back; every other reply is written in whole blocks,
// which also keeps TLS records large.
int HTSSL_sessionCheck(int method) { return method == HT_METHOD_CONNECT ? 0 : 1; }

// ---- The certificate table ----

HTSSLTables* HTSSL_tablesNew(void) {
  auto* t = new (std::nothrow) HTSSLTables;
  if (!t) HTMemory_outOfMemory("corvlib/ssl", "HTSSL_tablesNew", __LINE__, sizeof(HTSSLTables));
  return t;
}

void HTSSL_tablesFree(HTSSLTables* tables) {
  if (!tables || tables == defaultTables()) return;
  if (t_currentTables == tables) t_currentTables = nullptr;
  delete tables;
}

HTSSLTables* HTSSL_setCurrentTables(HTSSLTables* tables) {
  HTSSLTables* previous = HTSSL_currentTables();
  t_currentTables = tables;
  return previous;
}

HTSSLTables* HTSSL_currentTables(void) { return t_currentTables ? t_currentTables : defaultTables(); }

// The sets always exist: a configuration's is made with it.
int HTSSL_certTableInit(void) { return 0; }
int HTSSL_certTablePrepare(void) { return 0; }
int HTSSL_crlTableInit(void) { return 0; }

int HTSSL_certTableAddIn(HTSSLTables* tables, const char* domain, const char* label, int mode, const char* extra) {
  HTSSLTables* t = resolve(tables);
  if (!domain || !*domain || !label) return HTSSL_DOMAIN_NOT_FOUND;
  in_addr address{};
  if (strspn(domain, "0123456789.") == strlen(domain)) {
    if (inet_pton(AF_INET, domain, &address) != 1) return HTSSL_DOMAIN_BAD_ADDRESS;
  } else if (HTHost_lookup(domain, &address) != 0) {
    return HTSSL_DOMAIN_NOT_FOUND;
  }
  if (address.s_addr == INADDR_ANY || address.s_addr == INADDR_BROADCAST) return HTSSL_DOMAIN_BAD_ADDRESS;
  auto e = std::make_unique<CertEntry>();
  e->domain = domain;
  e->label = label;
  e->extra = extra ? extra : "";
  e->mode = mode;
  std::unique_lock<std::shared_mutex> g(t->lock);
  auto& slot = t->certs[address.s_addr];
  freeEntry(slot);
  slot = std::move(e);
  t->anyCerts.store(true, std::memory_order_release);
  char text[16];
  inet_ntop(AF_INET, &address, text, sizeof text);
  HTTRACE(kTrace, "TLS......... certificate %s for %s (%s), client authentication %d\n", label, domain, text, mode);
  return 0;
}

int HTSSL_certTableAdd(LTHD*, const char* domain, const char* label, int mode, const char* extra) {
  return HTSSL_certTableAddIn(nullptr, domain, label, mode, extra);
}

int HTSSL_certTableFindIn(HTSSLTables* tables, const char* address, char* label, int size, int* mode) {
  HTSSLTables* t = resolve(tables);
  in_addr a{};
  if (!address || inet_pton(AF_INET, address, &a) != 1) return -1;
  std::shared_lock<std::shared_mutex> g(t->lock);
  auto it = t->certs.find(a.s_addr);
  if (it == t->certs.end()) return -1;
  if (label && size > 0) snprintf(label, static_cast<size_t>(size), "%s", it->second->label.c_str());
  if (mode) *mode = it->second->mode;
  return 0;
}

int HTSSL_certTableFind(const char* address, char* label, int size, int* mode) {
  return HTSSL_certTableFindIn(nullptr, address, label, size, mode);
}

// ---- Revocation-list servers and PKCS#11 ----

int HTSSL_crlAddLdapServerIn(HTSSLTables* tables, const char* host, int port, const char* user,
                             const char* passPhrase) {
  HTSSLTables* t = resolve(tables);
  if (!host || !*host || port < 1 || port > 65535 || !user || !passPhrase) return HTSSL_CRL_BAD_ARGUMENT;
  std::unique_lock<std::shared_mutex> g(t->lock);
  for (CrlServer& c : t->crl) {
    if (strcasecmp(c.host.c_str(), host) == 0 && c.port == port) {
      c.user = user;
      c.passPhrase = passPhrase;
      return 0;
    }
  }
  if (t->crl.size() >= HTSSL_CRL_MAX_SERVERS) return HTSSL_CRL_TOO_MANY;
  t->crl.push_back(CrlServer{host, port, user, passPhrase});
  return 0;
}

int HTSSL_crlAddLdapServer(LTHD*, const char* host, int port, const char* user, const char* passPhrase) {
  return HTSSL_crlAddLdapServerIn(nullptr, host, port, user, passPhrase);
}

int HTSSL_crlServerCountIn(HTSSLTables* tables) {
  HTSSLTables* t = resolve(tables);
  std::shared_lock<std::shared_mutex> g(t->lock);
  return static_cast<int>(t->crl.size());
}

int HTSSL_crlServerCount(void) { return HTSSL_crlServerCountIn(nullptr); }

void HTSSL_setPkcs11Driver(const char* path) { setText(&g_pkcs11Driver, path); }
void HTSSL_setPkcs11DefaultCert(const char* label) { setText(&g_pkcs11DefaultCert, label); }
void HTSSL_setPkcs11TokenPassword(const char* password) { setText(&g_pkcs11Password, password); }
void HTSSL_setPkcs11TokenStash(const char* path) { setText(&g_pkcs11Stash, path); }
