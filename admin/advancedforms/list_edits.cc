// The value tests and the list row edit of the advanced list forms.
#include "admin/advancedforms/list_edits.h"

#include <stdlib.h>

#include "admin/common/form_handlers.h"

// Blanks around the word are trimmed for the test alone: " a " passes, "a b" is refused, and the
// caller's value keeps its blanks.
bool AdvCheckOneWord(const std::string& value, FormStatus* st) {
  if (FormTrim(value).find_first_of(" \t\"{}") == std::string::npos) return true;
  FormRefuse(st, kCheckOneWord);
  return false;
}

bool AdvCheckNoQuote(const std::string& value, FormStatus* st) {
  if (value.find('"') == std::string::npos) return true;
  FormRefuse(st, kCheckNoQuote);
  return false;
}

// Parsing stops at the first non-digit, so "007" gives "7" and "12x" gives "12"; AdvIsZero relies
// on this single spelling of zero.
std::string AdvNumberText(const std::string& value) {
  return std::to_string(strtol(FormTrim(value).c_str(), nullptr, 10));
}

// With three lines, row 5 is past the end: actions 1 and 2 pass a null first line so that no row
// matches, others return true untouched.
bool AdvEditListRow(CfgFile* files, int directive, int action, long row, const std::string& text, bool ready,
                    FormStatus* st) {
  FormLines rows(CfgGetLines(files, directive));
  long count = 0;
  for (CfgLine* l = rows.first; l; l = l->next) ++count;
  if (row <= count) return FormEditRow(files, directive, rows.first, action, row, text, ready, st);
  if (action != 1 && action != 2) return true;
  return FormEditRow(files, directive, nullptr, action, row, text, ready, st);
}
