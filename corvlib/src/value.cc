// Switch words of configuration values.
#include "corvlib/value.h"

#include "corvlib/htstring.h"

// Turns a switch word into 1, 0 or, for null and unknown words, -1; HTValue_flag splits that into
// a success result and an output that stays untouched on failure.
int HTValue_onOff(const char* word) {
  if (!word) return -1;
  // Only six characters are compared for enable, so "enabled" counts as on too.
  if (HTKeyword_compare(word, "on") == 0 || HTKeyword_compare(word, "yes") == 0 ||
      HTKeyword_compare(word, "true") == 0 || HTKeyword_compare(word, "1") == 0 ||
      HTKeyword_ncompare(word, "enable", 6) == 0) {
    return 1;
  }
  if (HTKeyword_compare(word, "off") == 0 || HTKeyword_compare(word, "no") == 0 ||
      HTKeyword_compare(word, "false") == 0 || HTKeyword_compare(word, "0") == 0 ||
      HTKeyword_ncompare(word, "disable", 7) == 0) {
    return 0;
  }
  return -1;
}

int HTValue_flag(const char* word, int* on) {
  const int value = HTValue_onOff(word);
  if (value < 0) return 0;
  if (on) *on = value;
  return 1;
}
