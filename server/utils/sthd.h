// STHD: the engine's own part of the per-thread record, made by the
// "HTDaemon" component for every thread and reused for every request.
//
// It holds what the whole engine shares about the request in progress: the
// configuration the thread runs on and its generation, the plug-in step in
// progress, the request object, the plug-in data, the authenticated user,
// the conditional-request lists and the
// cache-array data of the thread. Each subsystem keeps its own per-request
// fields in its own component word of the LTHD instead (access control,
// URL translation, script execution, content filtering, the request core).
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
struct HTAuthCredentials;
struct HTRCAThreadData;

struct HTRequestState {
  HTAuthCredentials* credentials = nullptr;  // the authenticated user: wiped and freed at the end of the request
  int step = HT_STEP_NONE;                   // plug-in step in progress
  HTRqstObj* request = nullptr;              // the request object

  // Conditions of the request, as the request parser found them.
  int64_t ifUnmodifiedSince = 0;  // seconds, 0 none
  HTList* ifMatch = nullptr;      // deleted at the end of the request
  HTList* ifNoneMatch = nullptr;  // deleted at the end of the request
  void* ranges = nullptr;         // range list of the Range header
  int64_t ifRangeDate = 0;
  HTList* ifRangeTags = nullptr;  // deleted at the end of the request
};

// Both eye-catchers of a live STHD; the second lies behind the fields that
// an overrun of the first half would reach.
inline constexpr char kHTSthdEye1[8] = "QTRWTHD";
inline constexpr char kHTSthdEye2[10] = "TREBUCHET";

struct STHD {
  char eye1[8];  // kHTSthdEye1
  HTRequestState rq;

  HTAPIdata* apiData;           // plug-in API data (made per request when needed)
  HTConfigData* currentConfig;  // the configuration the thread is using
  int HTMyConfigCount;          // generation of currentConfig
  HTRCAThreadData* rcaData;     // cache-array data of the thread
  char eye2[10];                // kHTSthdEye2
};

// The STHD of a thread's LTHD (NULL before the component is registered).
// The eye-catchers of both records are checked: a wrong one ends the
// process (HTMark_fail).
STHD* HTSthd(LTHD* lthd);
// The component number under which the "HTDaemon" component keeps the STHD
// (its registration passes it here).
void HTSthd_bind(int component);
