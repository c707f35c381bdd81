// The plug-in steps, written once: one row per step gives its name, its bit
// in the configuration's step mask, the step code kept in STHD while it
// runs, the fewest words of its directive line and whether that line names
// only a function. The directive parser, the class lists, the "/API" status
// page and the step runner all read this table; it holds types and data
// only, so that every folder of the engine may include it.
#pragma once
#include <strings.h>

// X(ID, name, bit, code, words, functionOnly)
//   ID            HT_API_STEP_<ID> is the step's row, HT_API_<ID> its mask bit
//                 and HT_STEP_<ID> its step code
//   name          the step's directive word and the step name of its classes
//                 (lower case; the step name plug-ins pass is taken in any case)
//   bit           its bit number in the configuration's step mask
//   code          the step code kept in STHD while it runs, HT_STEP_NONE for a
//                 step that has none
//   words         the fewest words of its directive line; 0 for a step that has
//                 no directive of its own (Enable lines are method directives
//                 that name a plug-in function: the mask bit still shows that
//                 plug-ins are configured, so that the plug-in API library and
//                 the modules load)
//   functionOnly  1 when word 1 is the function spec and word 2 an optional
//                 extra (ServerInit's init string, the address template of the
//                 others)
#define HT_API_STEP_TABLE(X)                                            \
  X(SERVERINIT, "serverinit", 0, HT_STEP_NONE, 2, 1)                    \
  X(MIDNIGHT, "midnight", 1, HT_STEP_NONE, 2, 1)                        \
  X(PREEXIT, "preexit", 2, 1, 2, 1)                                     \
  X(AUTHENTICATION, "authentication", 3, 4, 3, 0)                       \
  X(NAMETRANS, "nametrans", 4, 2, 3, 0)                                 \
  X(AUTHORIZATION, "authorization", 5, 5, 3, 0)                         \
  X(OBJECTTYPE, "objecttype", 6, 3, 3, 0)                               \
  X(POSTAUTH, "postauth", 7, 6, 2, 1)                                   \
  X(SERVICE, "service", 8, 7, 3, 0)                                     \
  X(ERROR, "error", 9, 11, 3, 0)                                        \
  X(LOG, "log", 10, 10, 3, 0)                                           \
  X(DATAFILTER, "datafilter", 11, HT_STEP_NONE, 2, 0)                   \
  X(TRANSMOGRIFIER, "transmogrifier", 12, HT_STEP_NONE, 2, 0)           \
  X(POSTEXIT, "postexit", 13, 13, 2, 1)                                 \
  X(SERVERTERM, "serverterm", 14, HT_STEP_NONE, 2, 1)                   \
  X(PICSDBLOOKUP, "picsdblookup", 15, 14, 2, 1)                         \
  X(THROTTLECHECK, "throttlecheck", 16, HT_STEP_NONE, 2, 1)             \
  X(DETERMINETHROTTLING, "determinethrottling", 17, HT_STEP_NONE, 2, 1) \
  X(PICSRULELOOKUP, "picsrulelookup", 18, HT_STEP_NONE, 2, 1)           \
  X(GCADVISOR, "gcadvisor", 19, 15, 2, 1)                               \
  X(PROXYADVISOR, "proxyadvisor", 20, HT_STEP_NONE, 2, 1)               \
  X(ENABLE, "enable", 21, HT_STEP_NONE, 0, 0)

// The rows, in table order.
enum HTApiStep {
#define HT_API_STEP_ROW_ID(id, name, bit, code, words, functionOnly) HT_API_STEP_##id,
  HT_API_STEP_TABLE(HT_API_STEP_ROW_ID)
#undef HT_API_STEP_ROW_ID
      HT_API_STEP_COUNT
};

// API step mask bits.
enum HTApiStepBit {
#define HT_API_STEP_ROW_BIT(id, name, bit, code, words, functionOnly) HT_API_##id = 1u << (bit),
  HT_API_STEP_TABLE(HT_API_STEP_ROW_BIT)
#undef HT_API_STEP_ROW_BIT
};

// Plug-in step codes of the step in progress. A step without a code of its
// own has the name of its row with the value HT_STEP_NONE.
enum HTStepCode {
  HT_STEP_NONE = 0,
#define HT_API_STEP_ROW_CODE(id, name, bit, code, words, functionOnly) HT_STEP_##id = (code),
  HT_API_STEP_TABLE(HT_API_STEP_ROW_CODE)
#undef HT_API_STEP_ROW_CODE
};

struct HTApiStepRow {
  HTApiStep id;
  const char* name;
  unsigned bit;       // its mask bit, HT_API_<ID>
  int code;           // its HTStepCode
  int leastWords;     // 0: no directive of its own
  bool functionOnly;  // word 1 is the function spec
};

inline constexpr HTApiStepRow HTApiStepTable[HT_API_STEP_COUNT] = {
#define HT_API_STEP_ROW(id, name, bit, code, words, functionOnly) \
  {HT_API_STEP_##id, name, HT_API_##id, HT_STEP_##id, words, (functionOnly) != 0},
    HT_API_STEP_TABLE(HT_API_STEP_ROW)
#undef HT_API_STEP_ROW
};

// The row of a step.
inline constexpr const HTApiStepRow& HTApiStep_row(HTApiStep step) { return HTApiStepTable[step]; }

// The row of a step name (any case), or NULL.
inline const HTApiStepRow* HTApiStep_find(const char* name) {
  if (!name) return nullptr;
  for (const HTApiStepRow& row : HTApiStepTable) {
    if (strcasecmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

namespace ht_api_step_table {

// Every row has a bit of its own within the 32-bit mask, and every step
// code but none belongs to one row only.
constexpr bool distinct() {
  for (int i = 0; i < HT_API_STEP_COUNT; ++i) {
    const HTApiStepRow& a = HTApiStepTable[i];
    if (a.bit == 0 || (a.bit & (a.bit - 1)) != 0) return false;
    for (int j = i + 1; j < HT_API_STEP_COUNT; ++j) {
      const HTApiStepRow& b = HTApiStepTable[j];
      if (a.bit == b.bit) return false;
      if (a.code != HT_STEP_NONE && a.code == b.code) return false;
    }
  }
  return true;
}
static_assert(distinct(), "plug-in steps need distinct mask bits and step codes");

}  // namespace ht_api_step_table
