// Cache array: what the rest of the engine asks of it.
#pragma once
#include <string>

#include "server/utils/engine_export.h"

struct LTHD;

// Per-thread array data, made when the array has at least two members.
void HTRCA_threadDataInit(int kind, LTHD* lthd);
void HTRCA_threadDataFree(LTHD* lthd);
// Members of the array (1 when no array is configured) and this member.
int HTRCA_memberCount(void);
int HTRCA_myIndex(void);
// This member's cache-array port (host order), 0 without an array.
int HTRCA_myPort(void);
// The array's path mode: 0 none, 1 query, 2 forward, 3 tunneling; requests
// are relayed to their owner only at 3 or more.
int HTRCA_pathConfig(void);
// 1 when another member that can be contacted owns the URL: the member's
// index goes into the request (HTRCAOwnerIndex) and *owner gets "host:port"
// (a request-pool text). 0 when this engine owns the URL or the owner
// cannot be contacted (*owner is then NULL).
int HTRCA_getOwnerAddress(const char* url, char** owner, LTHD* lthd);
// Admits one more request thread to a member: 1 when admitted (also when no
// array group is active); 0 when the member is overloaded or the index is
// out of range, *backup then holding the group's backup member name or NULL.
int HTRCA_enterMember(int index, char** backup);
// Releases the member a request was relayed to.
void HTRCA_leaveMember(int index);

struct HTConfigData;
// After every configuration load: checks the array's configuration and
// finds this member (acts at the first load only).
void HTRCA_postLoad(HTConfigData* configuration, LTHD* lthd);
// Worker threads to reserve for array work when RCAThreads is not usable:
// maxThreads x (n - 1) / (2n - 1) for n members, 0 without an array.
int HTRCA_defaultPeerThreads(int maxThreads);

// Start of the cache array at engine start, and of the sharing between
// members once the cache is up.
void HTRCA_init(LTHD* lthd);
void HTRCA_startSharing(LTHD* lthd);
// At the engine's stop: ends the sharing (its sockets closed, its threads
// waited for), then frees the array's configuration.
void HTRCA_stopSharing(LTHD* lthd);
void HTRCA_destroy(void);

// Appends to *report an HTML report of the URL as every other member of
// the array sees it; without other members nothing is appended.
void HTRCA_diagnoseUrl(const char* url, std::string* report, LTHD* lthd);
