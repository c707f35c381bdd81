// Once-only directives: where each was last set in the load under way, so
// that setting one again warns with the earlier file and line.
#pragma once

struct HTWarnItem {
  char* name;   // the directive (lower case, without "-" and "_")
  char* param;  // parameter text of its last occurrence, NULL before one
  char* file;
  int line;
};

// A zero-filled item (out of memory is fatal).
HTWarnItem* HTWarnItem_new(void);
// The warning array: one item per once-only name, in table order, ended by
// an item without a name.
HTWarnItem* HTConfig_buildWarnArray(void);
// Frees each item's texts and the array; NULL is accepted.
void HTConfig_freeWarnArray(HTWarnItem* array);
