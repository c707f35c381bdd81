// The "SSL" parser: the secure listener, protocol versions, cipher lists,
// key files, per-domain certificates, crypto cards, PKCS#11 tokens and the
// LDAP servers of certificate revocation lists.
//
// Rows not marked every load act only while the first configuration is
// loaded; in a restart they are claimed and ignored. The certificate table
// and the revocation-list servers go to the tables of the configuration
// being loaded, so a line taken out of the file no longer applies after a
// restart; the PKCS#11 settings belong to the runtime's TLS family. Pass
// phrases and token passwords never reach a trace or log line in the clear.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/parsers.h"
#include "server/config/static_config.h"
#include "server/config/tilde.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

using Line = HTDirective;

HTStaticConfig& S() { return HTMyStaticConfig; }

#define REFUSE(line, ...) HTConfigReader_error((line).reader, (line).lthd, __VA_ARGS__)

// The "threadnum n" pair after word 1: n, at least 1; 1 without the pair.
int threadNumber(const Line& l) {
  if (l.count < 4 || strcasecmp(l.word(2), "threadnum") != 0) return 1;
  int n = atoi(l.word(3));
  return n < 1 ? 1 : n;
}

// ---- The rows ----

void doSslEnable(const Line& l) {
  if (l.first) S().sslEnable = HTConfig_isOn(l.word(1));
  S().sslAcceptThreads = threadNumber(l);
}

void doSslPort(const Line& l) {
  int port = atoi(l.word(1));
  if (port < 1) {
    port = 443;
    HTTRACE(kTrace, "SSL Port reset to........ %d\n", port);
  }
  S().sslPort = port;
  S().sslPortCopy = port;
  S().sslAcceptThreads = threadNumber(l);
}

template <int HTStaticConfig::*Field>
void doFlag(const Line& l) {
  S().*Field = HTConfig_isOn(l.word(1));
}

template <int HTStaticConfig::*Field>
void doNumber(const Line& l) {
  S().*Field = atoi(l.word(1));
}

template <char* HTStaticConfig::*Field>
void doText(const Line& l) {
  HTConfig_setText(&(S().*Field), l.word(1));
}

template <char* HTStaticConfig::*Field>
void doPath(const Line& l) {
  char* path = tilde_to_home(l.word(1), l.lthd);
  free(S().*Field);
  S().*Field = path;
}

void doSslCaching(const Line& l) { l.runtime().sslCaching = HTConfig_isOn(l.word(1)); }
void doFips(const Line& l) { l.runtime().fipsEnable = HTConfig_isOn(l.word(1)); }

template <char* HTRuntimeConfig::*Field>
void doCipherSpecs(const Line& l) {
  HTConfig_setText(&(l.runtime().*Field), HTDirective_rest(l).c_str());
}

void doPkcs11Driver(const Line& l) {
  HTTRACE(kTrace, "SSL......... PKCS11 Driver Path=%s\n", l.word(1));
  HTSSL_setPkcs11Driver(l.word(1));
}

void doPkcs11DefaultCert(const Line& l) {
  HTTRACE(kTrace, "SSL......... PKCS11 Default Cert=%s\n", l.word(1));
  HTSSL_setPkcs11DefaultCert(l.word(1));
}

void doPkcs11TokenPassword(const Line& l) {
  HTTRACE(kTrace, "SSL......... PKCS11 Token Password=xxxxxxxxx\n");
  HTSSL_setPkcs11TokenPassword(l.word(1));
}

void doPkcs11TokenStash(const Line& l) {
  HTTRACE(kTrace, "SSL......... PKCS11 Token Stash=%s\n", l.word(1));
  HTSSL_setPkcs11TokenStash(l.word(1));
}

void doSslCertificate(const Line& l) {
  if (l.count < 3) {
    REFUSE(l, "%s", HTMsg(HT_MSG_BAD_SSL_CERTIFICATE));
    return;
  }
  int mode = HTSSL_CLIENT_AUTH_NONE;
  std::string extra;
  if (const char* m = l.word(3)) {
    if (strcasecmp(m, "ClientAuthRequired") == 0) {
      mode = HTSSL_CLIENT_AUTH_REQUIRED;
      // The extra text: whatever follows the mode word on the line.
      const char* rest = l.rest ? l.rest : "";
      if (const char* at = strcasestr(rest, "ClientAuthRequired")) {
        at += strlen("ClientAuthRequired");
        at += strspn(at, " \t\r\n");
        extra = at;
        size_t end = extra.find_last_not_of(" \t\r\n");
        extra.erase(end == std::string::npos ? 0 : end + 1);
      }
    } else if (strcasecmp(m, "ClientAuthOptional") == 0) {
      mode = HTSSL_CLIENT_AUTH_OPTIONAL;
    } else if (strcasecmp(m, "NoClientAuth") != 0) {
      REFUSE(l, "%s", HTMsg(HT_MSG_BAD_SSL_CERTIFICATE));
    }
  }
  // The entry goes to the table of the configuration being loaded.
  int r =
      HTSSL_certTableAddIn(l.runtime().sslTables, l.word(1), l.word(2), mode, extra.empty() ? nullptr : extra.c_str());
  if (r == HTSSL_DOMAIN_NOT_FOUND) {
    REFUSE(l, HTMsg(HT_MSG_SSL_DOMAIN_NOT_FOUND), l.word(1));
  } else if (r == HTSSL_DOMAIN_BAD_ADDRESS) {
    REFUSE(l, HTMsg(HT_MSG_SSL_DOMAIN_BAD_ADDRESS), l.word(1));
  } else if (r == HTSSL_TABLE_FAILURE) {
    REFUSE(l, "%s", HTMsg(HT_MSG_SSL_HASH_ADD_FAILED));
  }
}

void doSslCryptoCard(const Line& l) {
  const char* card = l.word(1);
  int number = strcmp(card, "rainbowcs") == 0 ? 1 : strcmp(card, "nciphernfast") == 0 ? 2 : 0;
  if (number == 0) {
    REFUSE(l, "%s", HTMsg(HT_MSG_BAD_SSL_CRYPTO_CARD));
    return;
  }
  S().cryptoHardware = number;
  S().cryptoHardwareParam = HTConfig_isOn(l.word(2));
}

void doSslCrlLdapServer(const Line& l) {
  if (l.count < 5) {
    REFUSE(l, "%s", HTMsg(HT_MSG_BAD_SSL_CRL_LDAP_SERVER));
    return;
  }
  HTTRACE(kTrace, "SSL......... CRL LDAP Server host=%s port=%s user=%s pass phrase=xxxxxxxxx\n", l.word(1), l.word(2),
          l.word(3));
  int r = HTSSL_crlAddLdapServerIn(l.runtime().sslTables, l.word(1), atoi(l.word(2)), l.word(3), l.word(4));
  if (r == HTSSL_CRL_TOO_MANY) {
    REFUSE(l, "%s", HTMsg(HT_MSG_SSL_CRL_LDAP_SERVERS_OVER_10));
  } else if (r == HTSSL_CRL_NO_MEMORY) {
    HTTRACE(kTrace, "SSL......... CRL LDAP Server %s: out of memory\n", l.word(1));
  } else if (r == HTSSL_CRL_BAD_ARGUMENT) {
    REFUSE(l, "%s", HTMsg(HT_MSG_BAD_SSL_CRL_LDAP_SERVER));
  }
}

// ---- The table ----

struct Row {
  const char* name;
  void (*apply)(const Line&);
  bool everyLoad;
};

const Row kRows[] = {
    {"sslenable", doSslEnable, true},  // the on/off value only in the first load
    {"sslport", doSslPort, false},
    {"sslrenegotiation", doFlag<&HTStaticConfig::sslRenegotiation>, false},
    {"sslcaching", doSslCaching, true},
    {"sslv2timeout", doNumber<&HTStaticConfig::sslV2Timeout>, false},
    {"sslv3timeout", doNumber<&HTStaticConfig::sslV3Timeout>, false},
    {"sslversion", doText<&HTStaticConfig::sslVersion>, false},
    {"tlsversion", doText<&HTStaticConfig::tlsVersion>, false},
    {"tlsv1enable", doFlag<&HTStaticConfig::tlsV1Enable>, false},
    {"tlsonly", doFlag<&HTStaticConfig::tlsOnly>, false},
    {"tlscbcpadding", doFlag<&HTStaticConfig::tlsCbcPadding>, false},
    {"v2cipherspecs", doCipherSpecs<&HTRuntimeConfig::v2CipherSpecs>, true},
    {"v3cipherspecs", doCipherSpecs<&HTRuntimeConfig::v3CipherSpecs>, true},
    {"tlsv11cipherspecs", doCipherSpecs<&HTRuntimeConfig::tlsV11CipherSpecs>, true},
    {"tlsv12cipherspecs", doCipherSpecs<&HTRuntimeConfig::tlsV12CipherSpecs>, true},
    {"keyring", doPath<&HTStaticConfig::keyRing>, false},
    {"keyringstash", doPath<&HTStaticConfig::keyRingStash>, false},
    {"fipsenable", doFips, false},
    {"sslonly", doFlag<&HTStaticConfig::sslOnly>, false},
    {"pkcs11driverpath", doPkcs11Driver, true},
    {"pkcs11defaultcert", doPkcs11DefaultCert, true},
    {"pkcs11tokenpassword", doPkcs11TokenPassword, true},
    {"pkcs11tokenstash", doPkcs11TokenStash, true},
    {"sslcertificate", doSslCertificate, true},
    {"sslcryptocard", doSslCryptoCard, false},
    {"sslcrlldapserver", doSslCrlLdapServer, true},
};

}  // namespace

int SSL_configParser(HT_PARSER_ARGS) {
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (strcmp(r.name, words[0]) == 0) {
      row = &r;
      break;
    }
  }
  if (!row) return 0;
  Line line{reader, configuration, words, rest, count, file, lthd, HTConfig_isFirstLoad() != 0};
  if (!line.first && !row->everyLoad) {
    HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", words[0]);
    return 1;
  }
  row->apply(line);
  return 1;
}
