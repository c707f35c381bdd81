// The process-wide tag and CSS-property rules of the rewriter.
#pragma once
#include <stdint.h>

#include <shared_mutex>

#define RW_TAG_SLOTS 8

struct rwTagRule {
  char* name;
  int nameLength;
  int attributeCount;
  uint32_t enabled;                  // bit i: slot i is rewritten
  char* attributes[RW_TAG_SLOTS];    // slot names, NULL for an empty slot
  char* skipPrefixes[RW_TAG_SLOTS];  // "^"-separated value prefixes left alone, or NULL
  int lengths[RW_TAG_SLOTS];
  rwTagRule* next;
};

// Readers hold the lock shared while they walk the lists and read rules;
// rwAddTagRule and rwRemoveTagRule hold it exclusively.
std::shared_mutex& rwTagRules_lock();
// The tag rules and the SPECIAL (CSS property) rules, newest first.
rwTagRule* rwTagRules_tags();
rwTagRule* rwTagRules_special();
