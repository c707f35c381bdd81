// The scheme the form processors and page builders share: the walk over a
// template's places, the walk over the posted fields, the line edits and
// their line formats, the row, token-list and list editors, and the
// duration fields.
//
// Processors build lines from posted values; a line that cannot be one line
// of the file (over CFG_BUILT_LINE_MAX bytes) is not written: the status
// turns to 0 with code "3" and the message that says so, and nothing is
// saved.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

// ---- Small pieces ----

// A chain of line copies (CfgGetLines and the like), freed with its holder.
struct FormLines {
  CfgLine* first;
  explicit FormLines(CfgLine* lines) : first(lines) {}
  ~FormLines() { CfgFreeLines(first); }
  FormLines(const FormLines&) = delete;
  FormLines& operator=(const FormLines&) = delete;
  CfgLine* last() const {
    CfgLine* l = first;
    while (l && l->next) l = l->next;
    return l;
  }
};
// The text without blanks, TABs, CR and LF at its ends.
std::string FormTrim(const std::string& text);

// ---- Page builders ----

// Prints every line of the template: a line without a place as it stands,
// the k-th line with a place (from 0) through place(k, line).
void FormWalkTemplate(const FormTemplate* t, const std::function<void(int k, const char* line)>& place);
// Three places of a duration: part 0 hours, 1 minutes, 2 seconds of the
// last line of the directive (FormParseHms), normalised (90 seconds show as
// 0:1:30); each 0 when the directive has no line. An hour count above 23 is
// offered as one more, selected, choice.
void FormPutDurationPart(const char* line, int part, int directive, CfgFile* files);

// ---- Processors ----

// The status a processor starts from: 1, code "1", message 12.
void FormProcessorBegin(FormStatus* st);
// Status 0, code "3" and set-2 message n.
void FormFail(FormStatus* st, int message);
// A refusal like that of a field check: status 0, code "3", and the field
// error and message the set-1 text n framed as FormFieldErrorText frames it.
void FormRefuse(FormStatus* st, int check);
// Walks the posted fields in order: a field followed by one of the same
// name (any case) is skipped; each other field's name is upper-cased and
// checked (FormCheckField). On a refusal the status fails with the error
// text and the walk ends (false). Else action(field, upper-case name).
bool FormWalkFields(FormPostField* fields, FormStatus* st,
                    const std::function<void(const FormPostField& field, const std::string& name)>& action);
// The value of a posted field, "" when absent.
inline std::string FormValue(const FormPostField& f) { return f.value ? f.value : ""; }

// Sets the directive's lines to the texts (without line ends) in the last
// file that holds it (every file with allFiles). False (status failed) when
// a text is no buildable line; nothing changes then.
bool FormSetDirective(CfgFile* files, int directive, const std::vector<std::string>& texts, FormStatus* st,
                      bool allFiles = false);
// Removes every line of the directive in every file.
void FormRemoveDirective(CfgFile* files, int directive);
// Sets the directive to the one text, or removes it when value is empty.
// A directive the set lacks stays absent when the value is absentDefault,
// the value its page shows for it then (the engine's own): a page saved
// unchanged adds no line.
bool FormSetOrRemove(CfgFile* files, int directive, const std::string& text, const std::string& value, FormStatus* st,
                     const char* absentDefault = nullptr);
// The generic line of a posted field: "<name as posted>       <value>" for
// the directive the name is, or its removal when the value is empty (and
// nothing for a missing directive posted with its absentDefault).
bool FormGenericLine(CfgFile* files, const FormPostField& field, FormStatus* st, const char* absentDefault = nullptr);
// Whether the set holds a top-level line of the directive.
bool FormHasDirective(CfgFile* files, int directive);

// ---- Row editors ----

// The selected row of a chain of copies: row n counted from 1, the last one
// for a number above the count, the first one for 0 or less; null for an
// empty chain.
CfgLine* FormSelectRow(CfgLine* copies, long row);
// The posted row number ("" or not a number: 0).
long FormRowNumber(const std::string& text);
// One row edit over the rows (copies of the directive's lines, kept by the
// caller): action 1 or 2 inserts the text before or after the selected row
// (at the end of the last file without rows) when ready; 3 replaces the
// selected row's own line with the text when ready; 4 deletes the selected
// row's own line when the row number is not 0. Any other action changes
// nothing. False (status failed) when the text is no buildable line.
bool FormEditRow(CfgFile* files, int directive, CfgLine* rows, int action, long row, const std::string& text,
                 bool ready, FormStatus* st);
// The token-list variant: the text's tokens (separated by " \r\n\t,") each
// build a line through make(token); 1 and 2 insert them one after the other
// at the selected row, 3 writes the first into the selected row and the
// others after it, 4 deletes as FormEditRow.
bool FormEditTokenRows(CfgFile* files, int directive, CfgLine* rows, int action, long row, const std::string& text,
                       const std::function<std::string(const std::string&)>& make, FormStatus* st);
// List add and delete: 1 or 2 append "<name padded to 28> <token>" for each
// token of the text not yet a line; 4 deletes the n-th line of the
// directive (all files, in order).
bool FormListAddDelete(CfgFile* files, int directive, const char* name, int action, long row, const std::string& text,
                       FormStatus* st);

// ---- Durations ----

// The three posted parts of a duration.
struct FormDuration {
  bool posted = false;  // one of the three fields was posted non-empty
  std::string hours, minutes, seconds;
};
// Takes the field into the duration when its name is one of the three.
bool FormTakeDurationField(FormDuration* d, const std::string& name, const char* prefix, const std::string& value);
// After the walk: with a part posted, sets the directive to the line format
// (one "%s") filled with "<h> hours <m> minutes <s> seconds " (parts of
// value 0 or empty left out), or removes it when nothing is left; every
// part must be a whole number, else the status fails as for a refused
// field. Without a part posted, or when the directive's last line already
// gives the same duration, nothing changes.
bool FormSetDuration(CfgFile* files, int directive, const char* format, const FormDuration& d, FormStatus* st);

// ---- Restart ----

// Whether the endpoint of the window (the pid in HWND_FRAME) receives
// messages.
bool FormRestartPossible(void);
// Posts the restart message 2125 with both parameters 0 to that window;
// 0 when sent.
int FormPostRestart(void);
