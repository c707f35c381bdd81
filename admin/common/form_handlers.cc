// The shared scheme of the form processors and page builders.
#include "admin/common/form_handlers.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <limits.h>

#include "admin/common/form_fillers.h"
#include "server/runtime/window_message.h"

namespace {

enum : int {
  kMsgRequired = 2,
  kMsgDone = 12,
  kMsgLineTooLong = 905,
  // Same number as kMsgLineTooLong but a different text: this one goes through FormRefuse to
  // FormFieldErrorText, the others through FormFail to FormSetMessage, so the two must stay apart.
  kCheckWholeNumbers = 905,  // set 1
  kFormRestartMessage = 2125,
};

// A new line record holding text and its LF; null when the text is no
// buildable line.
CfgLine* newLine(const std::string& text) {
  // One record holds one line, so an inner CR or LF would split it once written, and a NUL would
  // end it early for code that reads text as a C string. The LF is added below and must not come
  // with the text.
  if (text.size() > CFG_BUILT_LINE_MAX || text.find_first_of("\r\n") != std::string::npos ||
      text.find('\0') != std::string::npos)
    return nullptr;
  CfgLine* l = CfgNewLines(1);
  memcpy(l->text, text.data(), text.size());
  l->text[text.size()] = '\n';
  return l;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Runs of separators count as one and give no empty tokens: "a,, b" split at ", " gives "a" and
// "b". A NUL byte also separates, as strchr finds the terminator of seps.
std::vector<std::string> tokensOf(const std::string& text, const char* seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && strchr(seps, text[i])) ++i;
    size_t b = i;
    while (i < text.size() && !strchr(seps, text[i])) ++i;
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

// A copy of one row alone, remembering its line, as an edit's anchor.
CfgLine* rowAlone(const CfgLine* row) {
  // CfgDeleteLines takes a chain, as in FormRemoveDirective; row is still linked to the rows after
  // it, so a copy stands in for it and the caller keeps its list.
  CfgLine* l = CfgNewLines(1);
  CfgCopyLine(l, row);
  return l;
}

bool insertAt(CfgFile* files, const CfgLine* anchor, const std::string& text, int mode, FormStatus* st) {
  if (text.size() > CFG_BUILT_LINE_MAX || text.find_first_of("\r\n") != std::string::npos) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  std::string withEnd = text + "\n";
  if (!CfgInsertLine(anchor ? anchor->text : nullptr, files, withEnd.c_str(), mode)) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  return true;
}

void deleteRow(CfgFile* files, int directive, const CfgLine* row) {
  CfgLine* alone = rowAlone(row);
  CfgFreeLines(CfgDeleteLines(files, directive, alone));
}

// A part of a duration: true with n set for a whole number (or "" as 0).
bool wholeNumber(const std::string& text, long* n) {
  std::string t = trimRight(text);
  size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t')) ++b;
  t = t.substr(b);
  *n = 0;
  if (t.empty()) return true;
  // Nine digits at most keep strtol within even a 32-bit long. The digit test below also refuses
  // signs and fractions, such as "-5" or "1.5".
  if (t.size() > 9) return false;
  for (char c : t)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  *n = strtol(t.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string FormTrim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  // The npos test must come first: substr throws for a start beyond the end, which a blank text
  // would give.
  return b == std::string::npos ? "" : trimRight(text.substr(b));
}

// k numbers just the lines that have places, so place can switch on it: with a plain line, a "%s"
// line, a plain line and a "%s" line it is called with 0 and then 1. The first null or empty line
// ends the template.
void FormWalkTemplate(const FormTemplate* t, const std::function<void(int k, const char* line)>& place) {
  if (!t) return;
  int k = 0;
  for (int i = 0; i < FORM_TEMPLATE_LINES && t->line[i].text && *t->line[i].text; ++i) {
    const char* line = t->line[i].text;
    if (FormCountPlaces(line))
      place(k++, line);
    else
      FormPrintMarkup(line, nullptr);
  }
}

namespace {

// The duration of the directive's last line in seconds; -1 without a line.
// A bare number is seconds.
long durationSeconds(CfgFile* files, int directive) {
  CfgLine* lines = CfgGetLines(files, directive);
  const CfgLine* last = lines;
  while (last && last->next) last = last->next;
  long total = -1;
  if (last) {
    int h = 0, m = 0, s = 0;
    const char* text = CfgNextWord(last->text);
    FormParseHms(text, &h, &m, &s);
    char* first = CfgNthToken(text, 1);
    char* second = CfgNthToken(text, 2);
    // FormParseHms counts a number only with its unit, so a lone "90" would come out as 0; here it
    // becomes 90 seconds. "90 minutes" has a second token and keeps the parsed 5400.
    if (*first && !*second && strspn(first, "0123456789") == strlen(first)) s = atoi(first);
    free(first);
    free(second);
    total = static_cast<long>(h) * 3600 + static_cast<long>(m) * 60 + s;
  }
  CfgFreeLines(lines);
  return total;
}

}  // namespace

void FormPutDurationPart(const char* line, int part, int directive, CfgFile* files) {
  long total = durationSeconds(files, directive);
  if (total < 0) total = 0;
  // Hours are not reduced by days, while minutes and seconds wrap at 60: 5400 seconds give 1, 30
  // and 0.
  int value = part == 0   ? static_cast<int>(total / 3600)
              : part == 1 ? static_cast<int>(total / 60 % 60)
                          : static_cast<int>(total % 60);
  int high = part == 0 ? 23 : 59;
  if (value <= high) {
    FormPutNumberOptions(line, 0, high, value);
    return;
  }
  // Reached only by the hours part. For 30 hours the list runs from 0 to 23 and then gets a
  // selected 30, so that posting the form unchanged keeps the configured value.
  std::string out;
  for (int n = 0; n <= high; ++n) out += "<OPTION>" + std::to_string(n);
  out += "<OPTION SELECTED>" + std::to_string(value);
  FormPrintMarkup(line, out.c_str());
}

// Starts from success, which FormFail, FormRefuse or a failed field check then overwrites. It has
// to run before the processing steps, since a later call would wipe out a recorded failure.
void FormProcessorBegin(FormStatus* st) {
  st->status = 1;
  st->fieldError.clear();
  st->code = "1";
  FormSetMessage(st, kMsgDone);
}

// Leaves fieldError as it is; FormRefuse is the variant that fills it, with the same status and
// code.
void FormFail(FormStatus* st, int message) {
  st->status = 0;
  st->code = "3";
  FormSetMessage(st, message);
}

void FormRefuse(FormStatus* st, int check) {
  char* error = FormFieldErrorText(check);
  st->status = 0;
  st->code = "3";
  st->fieldError = error ? error : "";
  st->message = st->fieldError;
  free(error);
}

// Stops at the first field whose value fails its check; actions already run for earlier fields are
// not undone. A true result speaks for the checks alone: an action returns nothing, so its own
// failure shows only in the status it sets.
bool FormWalkFields(FormPostField* fields, FormStatus* st,
                    const std::function<void(const FormPostField& field, const std::string& name)>& action) {
  for (FormPostField* f = fields; f; f = f->next) {
    // Of neighbouring fields with the same name in any case, the last one counts; those before it
    // are neither checked nor acted on. Equal names with another field between them are each
    // handled.
    if (f->next && f->name && f->next->name && strcasecmp(f->name, f->next->name) == 0) continue;
    std::string name = f->name ? f->name : "";
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (char* error = FormCheckField(name.c_str(), f->value)) {
      st->status = 0;
      st->code = "3";
      st->fieldError = error;
      st->message = error;
      free(error);
      return false;
    }
    action(*f, name);
  }
  return true;
}

namespace {

// New line records of the texts linked as one chain; false (status failed,
// nothing built) when a text is no buildable line.
bool chainOf(const std::vector<std::string>& texts, CfgLine** chain, FormStatus* st) {
  *chain = nullptr;
  CfgLine* tail = nullptr;
  for (const std::string& t : texts) {
    CfgLine* l = newLine(t);
    if (!l) {
      CfgFreeLines(*chain);
      *chain = nullptr;
      FormFail(st, kMsgLineTooLong);
      return false;
    }
    if (tail) {
      tail->next = l;
      l->previous = tail;
    } else {
      *chain = l;
    }
    tail = l;
  }
  // An empty list succeeds with a null chain, which FormSetDirective takes as a removal and
  // FormListAddDelete as nothing to add.
  return true;
}

}  // namespace

bool FormSetDirective(CfgFile* files, int directive, const std::vector<std::string>& texts, FormStatus* st,
                      bool allFiles) {
  CfgLine* chain = nullptr;
  // The whole chain is built before the files are touched, so an unusable text leaves the
  // directive as it was.
  if (!chainOf(texts, &chain, st)) return false;
  if (!chain) {
    FormRemoveDirective(files, directive);
    return true;
  }
  if (CfgReplaceLines(files, directive, chain, allFiles ? 1 : 0) != 0) {
    // The chain is still ours only when the replacement failed; after a success it must not be
    // freed here.
    CfgFreeLines(chain);
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  return true;
}

void FormRemoveDirective(CfgFile* files, int directive) {
  CfgFreeLines(CfgDeleteLines(files, directive, CfgGetLines(files, directive)));
}

bool FormHasDirective(CfgFile* files, int directive) {
  CfgLine* lines = CfgGetLines(files, directive);
  bool has = lines != nullptr;
  CfgFreeLines(lines);
  return has;
}

bool FormSetOrRemove(CfgFile* files, int directive, const std::string& text, const std::string& value, FormStatus* st,
                     const char* absentDefault) {
  // Keeps a form that merely posts back the default from adding a line. The comparison is exact,
  // and once the directive has a line the value is written even if it equals the default.
  if (absentDefault && value == absentDefault && !FormHasDirective(files, directive)) return true;
  if (trimRight(value).empty()) {
    FormRemoveDirective(files, directive);
    return true;
  }
  return FormSetDirective(files, directive, {text}, st);
}

bool FormGenericLine(CfgFile* files, const FormPostField& field, FormStatus* st, const char* absentDefault) {
  int id = CfgKeywordId(field.name);
  // A field whose name is no keyword is passed over as a success, so that other form fields do not
  // fail the whole post.
  if (id < 0) return true;
  std::string value = FormValue(field);
  return FormSetOrRemove(files, id, std::string(field.name) + "       " + value, value, st, absentDefault);
}

// Clamps instead of failing: with three rows, 0 and 1 give the first and 9 gives the third. Null
// comes back only for an empty list, so callers that must tell row 0 apart test the number
// themselves.
CfgLine* FormSelectRow(CfgLine* copies, long row) {
  CfgLine* l = copies;
  for (long n = 1; l && l->next && n < row; ++n) l = l->next;
  return l;
}

// Reads the leading number, so "12x" is 12; text without a number and negative numbers become 0,
// the value for no row.
long FormRowNumber(const std::string& text) {
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || n < 0) return 0;
  return n;
}

bool FormEditRow(CfgFile* files, int directive, CfgLine* rows, int action, long row, const std::string& text,
                 bool ready, FormStatus* st) {
  CfgLine* selected = FormSelectRow(rows, row);
  switch (action) {
    case 1:
    case 2:
      if (!ready) return true;
      return insertAt(files, selected, text, action, st);
    case 3:
      if (!ready || !selected) return true;
      // The new line goes in first because the old one is its anchor; a failed insert then also
      // leaves the old line in place.
      if (!insertAt(files, selected, text, 2, st)) return false;
      deleteRow(files, directive, selected);
      return true;
    case 4:
      // FormSelectRow turns row 0 into the first row, so without this test a missing row number
      // would delete the first line.
      if (row != 0 && selected) deleteRow(files, directive, selected);
      return true;
    default: return true;
  }
}

bool FormEditTokenRows(CfgFile* files, int directive, CfgLine* rows, int action, long row, const std::string& text,
                       const std::function<std::string(const std::string&)>& make, FormStatus* st) {
  std::vector<std::string> tokens = tokensOf(text, " \r\n\t,");
  CfgLine* selected = FormSelectRow(rows, row);
  // Comes before the token test, since a deletion needs no text.
  if (action == 4) return FormEditRow(files, directive, rows, 4, row, "", true, st);
  if (action != 1 && action != 2 && action != 3) return true;
  if (tokens.empty() || (action == 3 && !selected)) return true;
  // Each further line follows the one made before it.
  CfgLine* anchor = selected;
  // Only the first token uses the action's own mode. Later ones go in with mode 2 behind the line
  // just made, so "a b c" ends up in the order posted.
  int mode = action == 3 ? 2 : action;
  for (const std::string& t : tokens) {
    std::string line = make(t);
    if (line.size() > CFG_BUILT_LINE_MAX || line.find_first_of("\r\n") != std::string::npos) {
      FormFail(st, kMsgLineTooLong);
      return false;
    }
    CfgLine* made = CfgInsertLine(anchor ? anchor->text : nullptr, files, (line + "\n").c_str(), mode);
    if (!made) {
      FormFail(st, kMsgLineTooLong);
      return false;
    }
    // True on the first pass alone, as anchor then moves to the new line: the replaced row is
    // deleted once, and not before its first successor is in. A failure at a later token leaves
    // the lines already inserted.
    if (action == 3 && anchor == selected) deleteRow(files, directive, selected);
    anchor = made;
    mode = 2;
  }
  return true;
}

bool FormListAddDelete(CfgFile* files, int directive, const char* name, int action, long row, const std::string& text,
                       FormStatus* st) {
  if (action == 1 || action == 2) {
    std::vector<std::string> texts;
    for (const std::string& t : tokensOf(text, ", \n\r\t")) {
      char buf[CFG_LINE_SIZE + 64];
      int n = snprintf(buf, sizeof buf, "%-28s %s", name, t.c_str());
      // snprintf returns the length it would have needed, so a result of the buffer size or more
      // means the text was cut.
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf || n > CFG_BUILT_LINE_MAX) {
        FormFail(st, kMsgLineTooLong);
        return false;
      }
      texts.push_back(buf);
    }
    CfgLine* chain = nullptr;
    if (!chainOf(texts, &chain, st)) return false;
    // Additions go in as one chain, for action 1 and 2 alike, and row plays no part. The chain is
    // freed here only if it was not taken.
    if (chain && CfgAppendLines(files, directive, chain) != 0) {
      CfgFreeLines(chain);
      FormFail(st, kMsgLineTooLong);
      return false;
    }
    return true;
  }
  if (action == 4) {
    CfgLine* rows = CfgGetLines(files, directive);
    CfgLine* l = rows;
    // Unlike FormSelectRow this runs off the end: row 5 of three gives null and deletes nothing.
    // Row 0 stops at the first line, hence the test for row >= 1.
    for (long n = 1; l && n < row; ++n) l = l->next;
    if (l && row >= 1) deleteRow(files, directive, l);
    CfgFreeLines(rows);
  }
  return true;
}

// Names are compared exactly, so they must arrive in upper case, as FormWalkFields passes them.
// True means the field belongs to this duration, even when its value is blank.
bool FormTakeDurationField(FormDuration* d, const std::string& name, const char* prefix, const std::string& value) {
  std::string p = prefix;
  std::string* part = nullptr;
  if (name == p + "HRS") part = &d->hours;
  if (name == p + "MINS") part = &d->minutes;
  if (name == p + "SECS") part = &d->seconds;
  if (!part) return false;
  *part = value;
  // Blank parts do not count as posted; if all three are blank, FormSetDuration leaves the
  // directive alone.
  if (!trimRight(value).empty()) d->posted = true;
  return true;
}

bool FormSetDuration(CfgFile* files, int directive, const char* format, const FormDuration& d, FormStatus* st) {
  if (!d.posted) return true;
  long h = 0, m = 0, s = 0;
  if (!wholeNumber(d.hours, &h) || !wholeNumber(d.minutes, &m) || !wholeNumber(d.seconds, &s)) {
    FormRefuse(st, kCheckWholeNumbers);
    return false;
  }
  // An equal duration keeps the line as the user wrote it: "90 minutes" stays when 1 hour and 30
  // minutes are posted. Without a line the left side is -1, which no posted value equals.
  if (durationSeconds(files, directive) == h * 3600 + m * 60 + s) return true;
  std::string text;
  if (h) text += std::to_string(h) + " hours ";
  if (m) text += std::to_string(m) + " minutes ";
  if (s) text += std::to_string(s) + " seconds ";
  // All parts zero means no duration, so the directive is removed rather than written without a
  // value.
  if (text.empty()) {
    FormRemoveDirective(files, directive);
    return true;
  }
  std::string line = FormSubstitute(format, text.c_str());
  // The format may end in LF, but newLine refuses one and adds its own.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return FormSetDirective(files, directive, {line}, st);
}

namespace {

// The window of HWND_FRAME (a positive pid), 0 when unset or not a pid.
long frameWindow() {
  const char* v = getenv("HWND_FRAME");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long pid = strtol(v, &end, 10);
  if (*end || pid <= 0 || pid > INT_MAX) return 0;
  return pid;
}

}  // namespace

bool FormRestartPossible() {
  long window = frameWindow();
  if (!window) return false;
  char path[PATH_MAX];
  HTWindow_endpointPath(window, path, sizeof path);
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero, so a path of exactly its size is too long; this
  // guards the strcpy below.
  if (strlen(path) >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A datagram socket connects only to an endpoint that is bound and open.
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return live;
}

// Does not probe the endpoint as FormRestartPossible does; it gives -1 without a window, else the
// result of HTWindow_send.
int FormPostRestart() {
  long window = frameWindow();
  if (!window) return -1;
  return HTWindow_send(window, kFormRestartMessage, 0, 0, nullptr, -1);
}
