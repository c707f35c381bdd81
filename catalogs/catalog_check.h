// The checks catgen makes on a message table before it writes a catalog
// from it: every (set, number) once, every name once, and every name its
// catalog's prefix followed by upper-case words. catgen refuses a table
// that fails them, which stops the build.
#pragma once
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace catgen {

struct Row {
  int set;
  int number;
  const char* name;
  const char* text;
};

// A name is UPPER_SNAKE behind its catalog's prefix.
inline bool wellNamed(const char* name, const char* prefix) {
  size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0 || name[n] == '\0') return false;
  for (const char* p = name + n; *p; ++p) {
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  }
  return true;
}

// True when the table passes; each fault found is reported on `report`.
inline bool checkTable(const std::vector<Row>& rows, const char* prefix, FILE* report) {
  bool sound = true;
  for (const Row& r : rows) {
    if (!wellNamed(r.name, prefix)) {
      fprintf(report, "catgen: message %d.%d: name %s is not %s followed by upper-case words\n", r.set, r.number,
              r.name, prefix);
      sound = false;
    }
  }
  std::vector<const Row*> sorted;
  for (const Row& r : rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) { return strcmp(a->name, b->name) < 0; });
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (strcmp(sorted[i]->name, sorted[i + 1]->name) == 0) {
      fprintf(report, "catgen: name %s given to messages %d.%d and %d.%d\n", sorted[i]->name, sorted[i]->set,
              sorted[i]->number, sorted[i + 1]->set, sorted[i + 1]->number);
      sound = false;
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Row* a, const Row* b) { return a->set != b->set ? a->set < b->set : a->number < b->number; });
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (sorted[i]->set == sorted[i + 1]->set && sorted[i]->number == sorted[i + 1]->number) {
      fprintf(report, "catgen: message %d.%d defined twice (%s, %s)\n", sorted[i]->set, sorted[i]->number,
              sorted[i]->name, sorted[i + 1]->name);
      sound = false;
    }
  }
  return sound;
}

}  // namespace catgen
