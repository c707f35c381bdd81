// Per-URL value lists: a compiled URL template with a value (seconds, or a
// factor), in file order; the first entry whose template matches wins.
#pragma once

struct HTTemplate;
struct HTConfigData;

struct pt {
  HTTemplate* tmpl;  // compiled URL template, owned by the entry
  int value;         // seconds
  float factor;      // the last-modified factor lists (-1: off)
  pt* next;
  pt* last;  // in the first entry only: the last entry, for appending
};

// Makes an entry for a compiled template (the entry takes it over) and a
// value and appends it to the list whose first entry is given; returns the
// first entry of the list (the new one when the list was empty). A missing
// template adds nothing. Out of memory is fatal.
pt* pt_new(HTTemplate* tmpl, int value, pt* list);
// The same for a last-modified factor.
pt* pt_newFactor(HTTemplate* tmpl, float factor, pt* list);
// A per-URL entry from a directive text: the first word is the URL template,
// the rest a time span in which a bare number counts `unit` seconds. *added
// (when given) says whether an entry was made; a text whose template or
// time is missing or unreadable adds nothing, and the list is returned as
// it was.
pt* pt_fromText(const char* text, int unit, pt* list, int* added);
// Appends an entry made from the text (bare numbers in days) to the
// configuration's forced-expiry list; 1 when one was added.
int pt_add_force_expiry(HTConfigData* configuration, const char* text);
// Frees every entry and its template.
void pt_freeList(pt* list);
