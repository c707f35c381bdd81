// The cache array's configuration: the group of members that the "RCA"
// paragraph of the configuration describes, its checks after the first
// load, this engine's place among the members, the CARP v1.0 load factors
// and hash functions, and the choice of a URL's owner.
//
// Everything here is decided once, at the first load: the group is made by
// HTRCA_init, filled by RCA_ConfigParser, checked by HTRCA_postLoad (which
// sorts the members, so a member's index is its place in that order from
// then on) and freed by HTRCA_destroy at server end. Later loads leave it as
// it was, except that a Supervisor block may replace the supervisor.
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

#include <mutex>

#include "server/config/directive_site.h"

struct LTHD;
struct HTConfigReader;
struct HTConfigData;

// One configured member.
struct HTRCAMember {
  char eye[11];             // "QTRJRCAMEM"
  char* name;               // as configured, the default domain added when it has no dot
  uint32_t memberHash;      // CARP member hash of the name
  sockaddr_in rcaAddress;   // AF_INET, port in network order
  unsigned rcaPort;         // the RCA port as configured (host order; checked before it is used)
  sockaddr_in httpAddress;  // only the family is set (no directive gives its port)
  double capacity;          // default 1.0
  uint32_t cacheSize;       // kilobytes, 0 unlimited: the working value
  uint32_t shownCacheSize;  // kilobytes as configured
  uint32_t timeout;         // milliseconds a request thread waits for this member, default 1000
  int bindSpecific;         // default 1
  int reuseAddress;         // default 0
  uint32_t memberId;        // network order: hash of "name:rcaport", the member's identity on the wire
  double loadShare;         // CARP load share
  double multiplier;        // CARP load-factor multiplier
  int overloaded;           // thread marks (request threads)
  int threadCount;          // under mutex
  std::mutex mutex;
  HTDirectiveSite site;  // the Member line, for the messages about the member
  in_addr nameAddress;   // the IPv4 address the name resolved to at post-load, 0 when none
};

// Overload modes of the thread marks.
enum HTRCAOverloadMode { HT_RCA_OVERLOAD_NONE = 0, HT_RCA_OVERLOAD_SERVER = 2, HT_RCA_OVERLOAD_BACKUP = 3 };
// Path modes.
enum HTRCAPathMode { HT_RCA_PATH_NONE = 0, HT_RCA_PATH_QUERY = 1, HT_RCA_PATH_FORWARD = 2, HT_RCA_PATH_TUNNELING = 3 };

// The array, one per engine.
struct HTRCAGroup {
  char eye[11];  // "QTRJRCACFG"
  uint32_t versionMajor;
  uint32_t versionMinor;
  char* arrayName;
  int pathMode;             // HTRCAPathMode
  int contactAlways;        // 0 or 1
  int reducedCarp;          // 1: owner = URL hash modulo the member count
  uint32_t contactTimeout;  // milliseconds, default 60000
  uint32_t memberCount;
  HTRCAMember** members;    // memberCount entries
  HTRCAMember* supervisor;  // only its RCA address is used; under supervisorLock
  uint32_t ownIndex;
  unsigned ownPort;  // host order
  int highMark;
  int lowMark;
  float markRatio;   // default 1.6
  int overloadMode;  // HTRCAOverloadMode
  char* backupName;  // only in overload mode 3
  std::mutex supervisorLock;
};

// One member's place in the CARP order of a URL.
struct HTRCAOrderEntry {
  int index;
  double score;
};

// The group (NULL when no valid array is configured).
HTRCAGroup* HTRCA_group(void);
// A new group with its defaults; allocation failure is fatal.
HTRCAGroup* HTRCA_create(void);
void HTRCA_free(HTRCAGroup* group);
// Frees the group when one exists and clears the group pointer.
void HTRCA_destroy(void);

// The "RCA" parser (the reader's parser signature): 1 for its directives,
// also when it ignores one, 0 for any other directive.
int RCA_ConfigParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest, int count,
                     FILE* file, LTHD* lthd);

HTRCAMember* HTRCAMember_create(void);
void HTRCAMember_free(HTRCAMember* member);
// Every check runs and logs its message; 1 when all passed.
int HTRCAMember_validate(HTRCAMember* member, LTHD* lthd);
void HTRCA_insert_member(HTRCAGroup* group, HTRCAMember* member);
// The group checks, the unlimited-size rule and the multipliers (sorting
// the members by their load share): 1 valid, 0 invalid.
int HTRCA_validateGroup(HTRCAGroup* group, LTHD* lthd);

// CARP hash functions (unsigned 32-bit arithmetic).
uint32_t HTRCA_urlHash(const char* url);
uint32_t HTRCA_memberHash(const char* name);
// The owner of a URL: its member index, and in order (member-count entries)
// every member by descending score, the owner first. Reduced CARP gives the
// owner by URL hash and then the other members in index order (scores 0).
// -1 without a group.
int HTRCA_carpOwner(const char* url, HTRCAOrderEntry* order);

// The text a member ID or a Host Hash is the hash of: "name:port".
uint32_t HTRCA_hostHash(const char* name, unsigned port);
