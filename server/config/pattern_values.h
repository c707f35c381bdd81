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

struct LTHD;

// The value of the first entry whose template matches the URL, else the
// default.
int get_pt(const pt* list, const char* url, int defaultValue, LTHD* lthd);
// Per-URL caching values of the configuration the request runs on.
int get_forced_expiry(const char* url, LTHD* lthd);
int get_default_expiry(const char* url, LTHD* lthd);
int get_unused_expiry(const char* url, LTHD* lthd);
int get_max_expiry(const char* url, LTHD* lthd);
// The request's own Cache-Control max-age when it carried one, else the
// per-URL refresh interval.
int get_refresh_interval(const char* url, LTHD* lthd);
double get_lm_factor(const char* url, LTHD* lthd);
// The configured ExternalCacheManager name equal to the given one (exact
// comparison), or NULL; and its maximum expiry, 0 when none.
const char* get_extcache_manager(const char* name, LTHD* lthd);
int get_extcache_max_expiry(const char* name, LTHD* lthd);
