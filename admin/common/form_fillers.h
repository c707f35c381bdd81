// Page fillers of the form toolkit: each takes one template line, reads the
// lines of one or more directives of the file set and prints the line with
// an HTML fragment in place of its "%s" (an option list, a word, a CHECKED
// mark, or one numbered table row per directive line).
//
// Directives are named by their keyword id (CfgKeywordId). "The lines of D"
// are the copies CfgGetLines gives (top-level lines, all files, in order);
// "the last line of D" is the last of them. Words and tokens of a line are
// counted from 1, the directive name being word 1.
//
// Every value taken from the configuration is HTML-escaped where it goes
// into the fragment; the markup the fillers build and the catalog texts
// (catalog 1, set 2) go in as they stand.
#pragma once

#include <string>
#include <vector>

#include "admin/common/cfgfile.h"

// "<OPTION>n" for each number from low to high, "<OPTION SELECTED>n" for
// the current one; "<OPTION>0" when high is 0 or below low.
void FormPutNumberOptions(const char* line, int low, int high, int current);
// An option for each item of the comma list, the one equal (any case) to
// token 2 of the first line of the directive (or to the default when it has
// no line) selected; "<OPTION>0" for a null list.
void FormPutListOptions(const char* line, int directive, const char* list, const char* defaultValue, CfgFile* files);
// The same over values shown by their labels; with valueAttributes each
// option carries value="<its value>", so that what is posted is the value
// whatever the label shows.
void FormPutValueOptions(const char* line, int directive, const std::vector<std::string>& values,
                         const std::vector<std::string>& labels, const char* defaultValue, CfgFile* files,
                         bool valueAttributes);
// From the last line of the directive: with mode 1 the rest of the line from
// word n on, else token n; CR and LF become blanks; leading and trailing
// blanks, TABs and double quotes are removed; the default (or "") when the
// directive has no line.
void FormPutDirectiveWord(const char* line, int directive, int n, int mode, const char* defaultValue, CfgFile* files);
// The same over the lines with exactly two words, without trimming.
void FormPutPairWord(const char* line, int directive, int n, int mode, const char* defaultValue, CfgFile* files);
// "CHECKED" when token 2 of the last line is ON, YES, OK or ENABLE
// (positive) or OFF, NO, NONE or DISABLE (not positive), any case; "" for
// any other value (also a line without one); without a line, "CHECKED"
// when the default flag is set.
void FormPutChecked(const char* line, int directive, int positive, int defaultChecked, CfgFile* files);
// The mark when some line of the key's directive (its first word) has token
// n beginning (any case) with the value and, when the key has a second
// word, token 2 equal to it; without a line of the directive, the mark when
// the default flag is 1; else "".
void FormPutIfAnyWord(const char* line, const char* key, const char* value, int defaultFlag, int n, const char* mark,
                      CfgFile* files);
// The same test on the directive's last line only.
void FormPutIfLastWord(const char* line, const char* key, const char* value, int defaultFlag, int n, const char* mark,
                       CfgFile* files);
// Token n of the last line; prefixed with "/kxicons/" when it holds no '/'
// and no '\'; "" without a line.
void FormPutIconRows(const char* line, int directive, int n, CfgFile* files);
// One numbered table row per line of the directive; the row count.
int FormPutDirectiveRows(const char* line, int directive, int columns, int mode, CfgFile* files);
// One row per line of the listed directives (names separated by single
// blanks, ending in the word 0); the row count.
int FormPutRuleRows(const char* line, const char* directives, int columns, int mode, CfgFile* files);
// One row per Enable line naming a method that is no standard one.
int FormPutUserMethodRows(const char* line, CfgFile* files);
// One row per Protect line: template, setup, and the FOR address.
int FormPutProtectRows(const char* line, CfgFile* files);
// One row per LoadURL or IgnoreURL line.
int FormPutPreloadRows(const char* line, CfgFile* files);
// One row per Member block: name, address, port, time-out, bind, reuse.
int FormPutMemberRows(const char* line, CfgFile* files);
// One row per DefinePicsRule head with the rule's name.
int FormPutPicsRuleRows(const char* line, CfgFile* files);
// The rows of one part of a rating rule: a row per pass or fail URL or
// applies-to item, a row per rating service (short name, name, bureau,
// rating file, labels with the content), or the filter expression's lines
// as one row.
int FormPutPicsRuleItems(const char* line, const char* rule, const char* part, CfgFile* files);
// One row per sockd line: address, mask, port test, user.
int FormPutSocksRows(const char* line, CfgFile* files);
// One row per line of the listed plug-in step directives (each name
// followed by '&').
int FormPutApiRows(const char* line, const char* directives, CfgFile* files);
// Reads a duration such as "1 hour 30 minutes": leading letters and white
// space are skipped, then numbers each followed (after white space) by a
// unit whose first letter is 'h', 'm' or 's'; numbers with another unit are
// ignored. Parts not given are left as they are.
void FormParseHms(const char* text, int* hours, int* minutes, int* seconds);
