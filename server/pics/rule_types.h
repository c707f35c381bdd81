// The records of rating rules: a rule, the clause tree of its filter
// expression and the rating services (label bureaus) it knows.
//
// A rule is heap memory with a reference count: the configuration's rule
// list holds one reference, the rule-handle table of the plug-in interface
// another, and a request that a rule governs holds one for the length of
// the request (HTPicsRule_hold, HTPicsRule_delete). Everything a rule
// points to belongs to it. Services and categories are interned tokens
// (corvlib/token.h) and compare by identity.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "corvlib/token.h"

struct HTList;
struct GroupDef;

// Most values of a value clause and most subclauses of a combined clause.
#define HT_PICS_VALUES_MAX 10
#define HT_PICS_SUBCLAUSES_MAX 20

enum HTPicsClauseKind {
  HT_PICS_VALUE_CLAUSE = 1,     // service.category in / notin / != values
  HT_PICS_RANGE_CLAUSE = 2,     // service.category < <= > >= = number, or a range
  HT_PICS_COMBINED_CLAUSE = 3,  // subclauses joined by OR or AND
  HT_PICS_SIMPLE_CLAUSE = 4,    // "Unless-Prohibited": always passes
};

enum HTPicsOperator {
  HT_PICS_OR = 1,
  HT_PICS_AND = 2,
};

struct HTPicsClause {
  int kind;  // HTPicsClauseKind
  HTToken category;
  HTToken service;  // the short-name token of a serviceinfo clause
  union {
    struct {
      int negated;  // notin and !=
      uint16_t count;
      float values[HT_PICS_VALUES_MAX];
    } value;
    struct {
      int minOpen;
      float min;
      int maxOpen;
      float max;
      int inclusive;
    } range;
    struct {
      int op;  // HTPicsOperator
      uint16_t count;
      HTPicsClause* sub[HT_PICS_SUBCLAUSES_MAX];
      int invert[HT_PICS_SUBCLAUSES_MAX];
    } combined;
    struct {
      int result;  // always 1
    } simple;
  };
};

// A rating service the rule knows (a serviceinfo clause).
struct HTPicsBureauEntry {
  char* service;      // the service URL, without one leading and one trailing double quote
  char* bureau;       // label-bureau URL, or NULL
  HTToken shortName;  // or NULL
  int unknownPasses;  // a label without the category passes (1) or fails (0)
  int withContent;    // labels come with the content (default 1)
  int hasDefault;
  float defaultValue;  // the category value assumed when a label lacks the category
};

// A time of day of the rule's daily window.
struct HTPicsTime {
  int hour, minute, second;
};

struct HTPicsRule {
  HTToken name;           // "Unnamed Rule" by default
  GroupDef* appliesTo;    // users and clients the rule is for, or NULL (everybody)
  HTPicsClause* filter;   // or NULL: the rule passes what its URL lists do not decide
  int useExpired;         // stale labels may still be used
  HTList* passUrls;       // HTTemplate*: URLs that always pass, or NULL
  HTList* failUrls;       // HTTemplate*: URLs that always fail, or NULL
  HTList* bureaus;        // HTPicsBureauEntry*, or NULL
  char* passText;         // the pass expression as written, or NULL
  char* blockText;        // the block expression as written, or NULL
  char* groupFile;        // group file of the applies-to definition, or NULL
  char* protocolRequest;  // the "Protocol-Request:" header line (CR LF ended), or NULL
  size_t protocolRequestLength;
  int scheduled;                // days or times were given
  int activeDays[7];            // Sunday first
  int active;                   // 1 by default
  int filterLocal;              // 0: local files (URLs beginning with "/") always pass
  HTPicsTime start;             // 0:0:0 by default
  HTPicsTime end;               // 24:60:60 by default
  unsigned ruleId;              // number in the rule-handle table, 0 when not in it
  std::atomic<int> references;  // holders of the rule (1 when made)
};
