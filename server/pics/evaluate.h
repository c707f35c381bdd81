// Rule evaluation: one rating rule against one URL and the labels known for
// it gives PASS, FAIL or NEED MORE INFO, and the services whose labels are
// missing.
#pragma once
#include "corvlib/token.h"
#include "server/pics/filter_state.h"

struct LTHD;
struct HTList;
struct HTPicsRule;
struct HTPicsClause;
struct HTPicsBureauEntry;

// What a rating lookup found.
enum HTPicsRatingStatus {
  HT_PICS_OK = 0,           // a label of the service gave the category, or its default value applies
  HT_PICS_STALE = 1,        // as OK, but the label has expired
  HT_PICS_NO_CATEGORY = 2,  // labels of the service exist, none gives the category, no default
  HT_PICS_NO_LABEL = 3,     // no label of the service is known
};

struct HTPicsRatingFound {
  int status;  // HTPicsRatingStatus
  int count;   // numbers found: 0, 1 (a value) or 2 (a range's minimum and maximum)
  float value[2];
};

// The method number of CONNECT.
#define HT_PICS_METHOD_CONNECT 8

// The rule's decision for the URL and the labels (HTPicsLabel*, most
// specific first): HT_PICS_PASS, HT_PICS_FAIL or HT_PICS_NEED_MORE_INFO.
// With checkLists the local pass and the URL lists are tried first;
// missingIsNoCategory treats a service without labels like one whose
// labels lack the category (its unknown policy decides). Services whose
// labels are missing are added to *needed (made on first use, newest first).
// A CONNECT request (method 8) is evaluated for its target's host.
int HTPics_evaluate(const HTPicsRule* rule, HTList* labels, const char* url, HTList** needed, LTHD* lthd,
                    int checkLists, int missingIsNoCategory, int method);
// One clause tree.
int HTEvalRule(const HTPicsRule* rule, const HTPicsClause* clause, HTList* labels, const char* url, HTList** needed,
               LTHD* lthd, int missingIsNoCategory);
// The rating of a service's category in the labels.
void HTPics_findRating(HTToken service, HTToken category, HTList* labels, HTPicsRatingFound* found,
                       int missingIsNoCategory, const HTPicsBureauEntry* entry, LTHD* lthd);
// The URL a CONNECT target ("host:port") is evaluated as: "http://" host
// "/" whatever the port (request pool); NULL for a text that is not a
// host and port.
char* HTPics_connectUrl(const char* target, LTHD* lthd);
// 1 when the number lies in the range clause (its inclusive or exclusive test).
int HTPicsRange_contains(const HTPicsClause* range, float value);
// Adds a service at the front of *needed (made on first use).
void HTPics_addNeededService(HTToken service, HTList** needed, LTHD* lthd);
// With invert set, PASS and FAIL swap; NEED MORE INFO stays.
int HTPics_invertResult(int result, int invert);
// Trace names: "PASS", "FAIL", "???"; "OK", "STALE", "NO-CATEGORY", "NO-LABEL".
const char* HTPics_resultName(int result);
const char* HTPicsLabel_statusName(int status);
