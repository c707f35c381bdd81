// Per-URL value lists: a compiled URL template with a value (seconds, or a
// factor), in file order; the first entry whose template matches wins.
#pragma once

struct HTTemplate;

struct pt {
  HTTemplate* tmpl;  // compiled URL template, owned by the entry
  int value;         // seconds
  float factor;      // the last-modified factor lists
  pt* next;
  pt* last;  // in the first entry only: the last entry, for appending
};

// Makes an entry for a compiled template (the entry takes it over) and a
// value and appends it to the list whose first entry is given; returns the
// first entry of the list (the new one when the list was empty). A missing
// template adds nothing. Out of memory is fatal.
pt* pt_new(HTTemplate* tmpl, int value, pt* list);
// Frees every entry and its template.
void pt_freeList(pt* list);
