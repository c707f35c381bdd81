// What the advanced forms share: the value tests their lines' readers need
// beyond the field table, the whole numbers of the time selectors, and the
// row edit of a list whose row number beyond the last names no row.
#pragma once

#include <string>

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

// Set-1 texts of the refusals below.
enum : int {
  kCheckOneWord = 960,
  kCheckNoQuote = 961,
};

// A value its reader takes as one word: no blank, TAB, double quote, '{'
// or '}'. An empty value passes. On a refusal the status fails as for a
// refused field and false is returned.
bool AdvCheckOneWord(const std::string& value, FormStatus* st);
// A value written between double quotes: it may not hold one.
bool AdvCheckNoQuote(const std::string& value, FormStatus* st);
// The whole number a checked selector posted ("" and "+5" read as 0 and
// 5), as its decimal text.
std::string AdvNumberText(const std::string& value);
// Whether the number text is zero ("" counts as zero).
inline bool AdvIsZero(const std::string& value) { return AdvNumberText(value) == "0"; }
// One row edit over the directive's lines where the row (from 1) beyond the
// last selects none: 1 and 2 insert the text before or after the row (at
// the end of the last file without one) when ready, 3 replaces the row's
// line in place when ready, 4 deletes it when the row is above 0; other
// actions, or 3 and 4 without a row, change nothing. False (status failed)
// when the text is no buildable line.
bool AdvEditListRow(CfgFile* files, int directive, int action, long row, const std::string& text, bool ready,
                    FormStatus* st);
