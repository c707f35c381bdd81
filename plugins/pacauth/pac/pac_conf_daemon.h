// The daemon side's configuration: "pac.conf" and then "pacpolicy.conf",
// read by the same reader into one record, so either file may hold any
// stanza; then validated as a whole.
#pragma once
#include <stdio.h>

#include "plugins/pacauth/pac/pac_list.h"

extern "C" {

enum PacSequence { kPacSequenceNone = 0, kPacSequencePrimary = 1, kPacSequenceSecondary = 2, kPacSequenceInvalid = 3 };
enum PacCacheState { kPacCacheOff = 0, kPacCacheOn = 1, kPacCacheInvalid = 2 };
enum PacEntryType { kPacTypeGroup = 0, kPacTypeUser = 1, kPacTypeAddress = 2, kPacTypeHost = 3, kPacTypeUrl = 4 };
enum { kPacPolicies = 100 };

struct PacCacheSettings {
  int enabled;  // PacCacheState
  int minimum;
  int maximum;
  int lifetime;  // seconds
};

// An exception of a policy entry.
struct PacPattern {
  int type;
  char* pattern;  // normalised like a DN
  char* raw;      // as the file gave it
};

// One entry of a policy (a further [POLICYnn] stanza of its number).
struct PacPolicyEntry {
  int number;    // 2 for the first entry stanza, 3, ...
  int type;      // PacEntryType
  char* id;      // the pattern without its "*", normalised like a DN
  char* rawId;   // as the file gave it
  int wildcard;  // the id had a "*" at its start or end, or was "*"
  int grant;
  int propagate;       // 0, 1, or -1 for a value that is neither
  PacList exceptions;  // PacPattern*, in file order
  PacList stops;       // char*, in file order
  PacPolicyEntry* next;
};

// Policy k comes from the stanzas [POLICYnn] with nn = k - 1.
struct PacPolicy {
  int present;
  PacList clients;  // pac_client_hostname values; their address texts once validated
  int defaultGrant;
  PacPolicyEntry* entries;
  int entryCount;
};

struct PacDaemonConfig {
  // [PAC_MAN_SERVER]
  char* hostname;
  char* logDir;
  int port;
  int portSet;
  int multiThreads;
  int useSsl;
  int authorizationSequence;   // PacSequence
  int authenticationSequence;  // PacSequence
  // [LDAP_SERVER]
  char* ldapHostname;
  char* adminDn;
  char* searchBase;
  char* searchKey;
  int ldapPort;
  int ldapSslPort;
  int ldapSslPortSet;
  // [PACAUTH_PLUGIN]
  int hostnameCheck;
  // [CACHE]
  PacCacheSettings credCache;
  PacCacheSettings policyCache;
  PacPolicy policies[kPacPolicies + 1];  // 1 to 100
  // While a file is read.
  PacPolicy* currentPolicy;
  PacPolicyEntry* currentEntry;
  int exceptionType;
};

// A zeroed record with the defaults: one thread per connection,
// authentication primary, authorization secondary.
void pacd_config_defaults(PacDaemonConfig* config);
// Reads one file into the record; 0, or 1 when the file holds an unknown
// stanza or a bad policy line (messages 72, 75, (6, 10), (6, 11)).
int pacd_read_config_file(PacDaemonConfig* config, FILE* file);
// Checks the whole configuration, logging every problem, and resolves the
// policies' client host names to their addresses; 0 when all is well.
int pacd_validate_config(PacDaemonConfig* config);
void pacd_free_config(PacDaemonConfig* config);

}  // extern "C"
