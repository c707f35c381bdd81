// Port ranges and address masks of Enable CONNECT: which ports a tunnel may
// reach, and which clients and targets it may have.
#pragma once

// One inclusive port range.
struct HTPortRange {
  unsigned low;
  unsigned high;  // not below low
  HTPortRange* next;
};

// One address mask: a runtime address template (a dotted address with "*"
// wildcards, or a host-name pattern).
struct HTIpMask {
  int positive;  // 1 plain entry, 0 written with a leading "!"
  char* mask;    // heap copy of the template text
  HTIpMask* next;
};

// A new mask node for the text (a heap copy), not yet in a list.
HTIpMask* HTIpMask_new(const char* mask, int positive);
void HTIpMask_freeList(HTIpMask* list);
void HTPortRange_freeList(HTPortRange* list);
