// Rating labels: PICS-1.1 label lists read into label records, and a
// record written back as a label ("PICS-Label" response headers).
//
// A label list names one or more rating services, each followed by its
// labels:
//   (PICS-1.1 "http://service/" [options] labels [options] ratings (cat val ...) ...
//             "http://other/" l r (...) )
// Keywords have a short and a long form ("l" labels, "r" ratings, "gen"
// generic, "exp" until, "md5" MIC-md5, "full" complete-label). A label's
// options ("for", "exp", "generic") are its own or, when it gives none,
// those of its service. Numbers are read and written in the C locale.
#pragma once
#include <stdint.h>

#include <string>

#include "corvlib/token.h"

struct LTHD;
struct HTList;
struct HTPicsRule;

// The expiry of a label without an "exp" option: never.
#define HT_PICS_NEVER_EXPIRES 2147483647

// One rating of a label. A category that no rule names has no token: it
// can never match a clause, and texts from outside are not interned.
struct HTPicsRating {
  HTToken category;    // or NULL
  char* categoryText;  // the category as the label wrote it (heap)
  float min;
  float max;  // min == max for a single value
};

struct HTPicsLabel {
  HTToken service;   // the short name the rule gives the label's service, or NULL
  char* forUrl;      // the label's "for" URL (heap), or NULL
  int64_t expires;   // seconds; HT_PICS_NEVER_EXPIRES without "exp"
  int generic;       // the label covers every URL that begins with forUrl
  HTList* ratings;   // HTPicsRating*, in document order (never NULL)
  int64_t obtained;  // when the label was obtained, 0 when unknown
};

// Start-up (once): the content types of labels.
void HTPicsLabel_initTypes(void);
// "application/pics-labels" and "application/pics-label".
HTToken HTPicsLabel_typeLabels(void);
HTToken HTPicsLabel_typeLabel(void);

// A label with the defaults.
HTPicsLabel* HTPicsLabel_new(HTToken service, LTHD* lthd);
// A rating of minimum and maximum 0, added to the label's ratings when a
// label is given. categoryText NULL takes the token's text.
HTPicsRating* HTPicsLabel_newRating(HTToken category, HTPicsLabel* label, LTHD* lthd);
// The same with the category as written (interned only when known).
HTPicsRating* HTPicsLabel_newRatingText(const char* category, HTPicsLabel* label, LTHD* lthd);
// Frees the label, its ratings and its texts.
void HTPicsLabel_delete(HTPicsLabel* label, LTHD* lthd);

// The labels of a label list (HTPicsLabel*, document order; an empty list
// for text that is not a label list), their services named by the
// request's chosen rule. The caller owns the list and the labels.
HTList* HTPicsLabel_parse(const char* text, LTHD* lthd);
// The same for a given rule (NULL: no service is known).
HTList* HTPicsLabel_parseFor(const HTPicsRule* rule, const char* text, LTHD* lthd);
// Frees a list of labels and the labels in it.
void HTPicsLabel_deleteList(HTList* labels, LTHD* lthd);

// The label written as a PICS-1.1 label (with "PICS-Label: " and CR LF
// when withHeaderName is set), in the request pool; NULL when the
// request's chosen rule does not know the label's service, or the label
// has no service or no ratings, or a text of it cannot stand in a header.
char* HTPicsLabel_format(const HTPicsLabel* label, int withHeaderName, LTHD* lthd);
// The same for a given rule, as a string ("" for none).
std::string HTPicsLabel_formatFor(const HTPicsRule* rule, const HTPicsLabel* label, int withHeaderName);
