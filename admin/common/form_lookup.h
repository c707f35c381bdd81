// The lookup of the form toolkit's sorted tables (forms and fields): a
// binary search on the upper-cased name, rows sorted by name in byte order.
#pragma once
#include <string.h>

#include <string>

template <typename Row>
int FormLookupRow(const Row* rows, int count, const char* name) {
  if (!name) return -1;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(upper.c_str(), rows[mid].name);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}
