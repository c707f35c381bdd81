// Cache array: what the rest of the engine asks of it.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTConfigData;
struct HTCFileDesc;
struct HTRCAOrderEntry;

// Per-thread array data of a request thread (on STHD's rcaData): made at
// the thread's start when the array has at least two members, or at its
// first use; freed at the thread's end.
void HTRCA_threadDataInit(int id, LTHD* lthd);
void HTRCA_threadDataCheck(LTHD* lthd);
void HTRCA_threadDataFree(int id, LTHD* lthd);
// The array's path mode: 0 none, 1 query, 2 forward, 3 tunneling; requests
// are relayed to their owner only at 3 or more.
int HTRCA_pathConfig(void);

// The owner of a request's URL is chosen once per request (STHD's
// rcaOwnerPeer): by the request's cache name, or by the url argument when
// the request has none; HTRCA_getOwnerAddress hashes its url argument.
//
// 1 when this member owns the request's URL (always without sharing).
int HTRCA_isOwner(const char* url, LTHD* lthd);
// 1 when another member that can be contacted (or contact-always is on)
// owns the URL: the member's index goes into the request (HTRCAOwnerIndex)
// and *owner gets "name:rcaport" (a request-pool text). 0 when this engine
// owns the URL, sharing is off or the owner cannot be contacted (*owner is
// then NULL). The IfActive form chooses by the request's cache name.
int HTRCA_getOwnerAddress(const char* url, char** owner, LTHD* lthd);
int HTRCA_getOwnerAddressIfActive(const char* url, char** owner, LTHD* lthd);
// The owner of url computed afresh (the request's choice is neither used
// nor changed): 1 and "name:rcaport" when it is another member, else 0.
int HTRCA_lookupOwnerAddress(const char* url, char** owner, LTHD* lthd);
// Asks the members in the request's CARP order for url until one answers:
// its Cache Task, *owner then "host" or "host:port" of its proxy port;
// CACHE_CREATED (3) with no address when the order reaches this member (or
// the URL is too long to send); 0 when the answer is not OK.
int HTRCA_peerLookup(const char* url, char** owner, LTHD* lthd);
// Has the owner of url invalidate its copy (one retry): 1 when it did.
int HTRCA_peerInvalidate(const char* url, LTHD* lthd);
// For plug-ins: takes url as the request's cache name and translated URL
// and chooses its owner afresh; 2 when this member owns it (nothing is
// sent: the caller invalidates its own copy), else HTRCA_peerInvalidate.
int HTRCA_invalidateUrl(const char* url, LTHD* lthd);
// The request's owner choice and order list, kept around a call that makes
// its own (HTRCA_invalidateUrl for a plug-in).
struct HTRCAChoice {
  int owner = -1;
  HTRCAOrderEntry* order = nullptr;  // a heap copy of the order list, or NULL
};
void HTRCA_saveChoice(LTHD* lthd, HTRCAChoice* choice);
void HTRCA_restoreChoice(LTHD* lthd, HTRCAChoice* choice);
// Admits one more request thread to a member by the thread marks: 1 when
// admitted (also without a group or with overload mode 0); 0 when the
// member is overloaded or the index is out of range, *backup then holding
// the group's backup member name or NULL.
int HTRCA_enterMember(int index, char** backup);
// Releases an admission; always 1.
int HTRCA_leaveMember(int index);
// The time-outs of every peer added up (0 without sharing).
long HTRCA_totalTimeouts(void);
// 1 when a client address is an address of a configured member (its RCA
// address or the address its name resolved to).
int HTRCA_isMemberAddress(in_addr address);

// Start-up: makes the array's group with its defaults and registers the
// "RCA" directive parser (before the configuration is read).
void HTRCA_init(LTHD* lthd);
// After every configuration load: at the first, checks the array's
// configuration and finds this member among the members (the group is
// discarded when that fails); later loads change nothing.
void HTRCA_postLoad(HTConfigData* configuration, LTHD* lthd);
// Worker threads to reserve for array work when RCAThreads is not usable:
// maxThreads x (n - 1) / (2n - 1) for n members, 0 without an array.
int HTRCA_defaultPeerThreads(int maxThreads);
// Server end: frees the group.
void HTRCA_destroy(void);

// Sharing between the members, once the cache is up: the peer records, the
// listener on this member's cache-array port, the monitor and one peer
// thread per other member. Nothing starts without caching, or with fewer
// than two members.
void HTRCA_startSharing(LTHD* lthd);
// Server end: stops the array's threads within a shared budget of waits.
void HTRCA_stopSharing(LTHD* lthd);
// 1 while sharing is active.
int HTRCA_isActive(void);

// Accessors, all 0 without a group. Those taking a member index give 0 for
// an index that is not below the member count, else 1 with the value.
int HTRCA_myIndex(void);
int HTRCA_myPort(void);  // this member's cache-array port, host order
int HTRCA_memberCount(void);
int HTRCA_contactAlways(void);
const char* HTRCA_arrayName(void);
int HTRCA_contactTimeout(uint32_t* ms);
int HTRCA_memberPort(int i, uint16_t* port);  // network order
int HTRCA_memberAddress(int i, sockaddr_in* address);
int HTRCA_memberId(int i, const uint32_t** id);
int HTRCA_memberName(int i, const char** name);
int HTRCA_memberTimeout(int i, uint32_t* ms);
int HTRCA_memberBindSpecific(int i, int* flag);
int HTRCA_memberReuseAddr(int i, int* flag);
int HTRCA_memberCacheSize(int i, uint32_t* kilobytes);  // as configured
// 1 and a copy of the supervisor's address when one is configured.
int HTRCA_supervisorAddress(sockaddr_in* address);

// What the array's peer threads ask of this member's own cache when they
// answer the other members: the proxy cache lookup, and the URI translation
// table for invalidations. The cache road above installs it at start-up;
// until then a Lookup finds nothing to offer (task 0) and an Invalidate
// goes to the cache store alone.
struct HTRCALocalCache {
  int (*cacheTask)(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                   int64_t* revalidationDate, char** ownerAddress, LTHD* lthd);
  int (*uriTableInitialized)(void);
  int (*revalidateUri)(const char* uri, LTHD* lthd);
};
void HTRCA_setLocalCache(const HTRCALocalCache* cache);
const HTRCALocalCache& HTRCA_localCache(void);

// Appends to *report an HTML report of the URL as every other member of
// the array sees it; without other members nothing is appended.
void HTRCA_diagnoseUrl(const char* url, std::string* report, LTHD* lthd);
