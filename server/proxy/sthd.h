// STHD: the engine's own part of the per-thread record, made by the
// "HTDaemon" component for every thread and reused for every request.
//
// Per-request fields live in HTRequestState, which the per-request reset
// assigns afresh (after the end-of-request uninit has freed what they own);
// fields that live for the thread are in STHD itself.
#pragma once
#include <stdint.h>

#include "server/utils/plugin_step_table.h"

struct LTHD;
struct HTList;
struct HTRqstObj;
struct HTAPIdata;
struct HTConfigData;
struct HTConfigReader;
struct HTAAProt;
struct HTAuthCredentials;
struct HTRCAThreadData;

// State of the authentication-file lexer of the thread.
struct HTLexState {
  char* buffer = nullptr;
  void* stream = nullptr;
  char* string = nullptr;
  int lineNumber = 1;
  int pushBack = 0;
  int quotedStrings = 0;
};

struct HTRequestState {
  HTAuthCredentials* credentials = nullptr;  // wiped and freed at the end of the request
  HTLexState lex;
  HTAAProt* currentProt = nullptr;  // set by a Protect rule
  HTAAProt* defaultProt = nullptr;  // set by a DefProt rule
  int protDecided = 0;              // a Protect or DefProt rule has decided
  int protSetupError = 0;           // a rule's setup could not be given: refuse
  int refusedForProxy = 0;          // the access check refused a proxy use
  int pluginAnswered = 0;           // a NameTrans plug-in answered (returned -1): close the connection
  int authenticationUnavailable = 0;  // the Authentication step answered 503 (its plug-in is not loaded)

  // Script execution.
  char** cgiEnv = nullptr;
  int cgiEnvPos = 0;
  int cgiEnvSaved = 0;
  int cgiEnvCount = 0;
  int cgiEnvBuilt = 0;
  char** scriptArgv = nullptr;
  int scriptPid = -1;
  HTList* cgiEnvList = nullptr;  // deleted at the end of the request
  void* scriptEnvState = nullptr;

  // Server-side includes.
  void* ssi[7] = {nullptr};
  HTList* ssiVars = nullptr;
  HTList* ssiEnvVars = nullptr;
  HTList* ssiUserVars = nullptr;

  int step = HT_STEP_NONE;           // plug-in step in progress
  HTRqstObj* request = nullptr;      // the request object
  HTList* connTokens = nullptr;      // header names the Connection header named
  int64_t ifUnmodifiedSince = 0;     // seconds, 0 none
  long maxForwards = -1;             // -1 none
  HTList* ifMatch = nullptr;         // deleted at the end of the request
  HTList* ifNoneMatch = nullptr;     // deleted at the end of the request
  void* ranges = nullptr;            // range list
  int64_t ifRangeDate = 0;
  HTList* ifRangeTags = nullptr;     // deleted at the end of the request
  char* acceptRanges = nullptr;      // reply texts
  char* contentBase = nullptr;
  int retryAfter = 0;
  void* picsLookup[3] = {nullptr};
  void* picsLabel = nullptr;
  int set304To200 = 0;
  HTList* errorPageEnv = nullptr;    // deleted at the end of the request
  int replyHeadersGiven = 0;         // HTReplyHeaders has given the section out
  int rcaOwnerPeer = -1;

  // Content-filter fields of the request.
  int picsState = 3;
  HTList* picsList1 = nullptr;       // deleted at the end of the request
  int picsFlag1 = 0;                 // also cleared at the end of the request
  void* picsWords[2] = {nullptr};
  HTList* picsList2 = nullptr;       // deleted at the end of the request
  int picsFlag2 = 0;
};

struct STHD {
  char eye1[8];  // "QTRWTHD"
  HTRequestState rq;

  HTAPIdata* apiData;                // plug-in API data (made per request when needed)
  void* scriptRunning[4];            // kept across requests while a script runs
  HTConfigData* currentConfig;       // the configuration the thread is using
  int HTMyConfigCount;               // generation of currentConfig
  HTRCAThreadData* rcaData;          // cache-array data of the thread
  void* cacheAdvisor[8];
  HTConfigReader* configReader;      // set while the thread loads a configuration
  char eye2[10];  // "TREBUCHET"
  int picsDecision;
  int picsDecisionFlag;
  HTList* picsLabels[3];             // label lists of the thread
};

// The STHD of a thread's LTHD (NULL before the component is registered).
// The eye-catchers of both records are checked: a wrong one ends the
// process (HTMark_fail).
STHD* HTSthd(LTHD* lthd);
