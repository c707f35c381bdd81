// The server basics forms: host name, ports and server root, performance,
// time-outs, SNMP, the standard and user methods, and the restart page.
#include "admin/configforms/basic_forms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

// Shows the server basics forms and applies their posts to the configuration lines. Each page
// function walks its template and fills the places by number, so the case numbers follow the
// template's order of places. Each processor resets the status, walks the posted fields and edits
// the directives, either field by field or after the walk where several fields belong together.
// Where a page shows a default for an absent directive, the processor knows the same value, so
// that posting it back adds no line. The restart form has a page function only, which also sends
// the restart message.
void FormPrintIntroPage(FormStatus* st);

namespace {

enum : int {
  kMsgRequired = 2,
  kMsgRestartDone = 42,
  kMsgAdminPortSame = 56,
  kMsgNoRestart = 907,
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The words of a line (blank, TAB, CR, LF separated), up to a comment.
std::vector<std::string> wordsOf(const char* text) {
  std::vector<std::string> out;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    // A "#" ends the line only where a word would start: "Enable GET a#b # note" gives Enable, GET
    // and a#b.
    if (!*p || *p == '#') break;
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    out.emplace_back(b, static_cast<size_t>(p - b));
  }
  return out;
}

std::string hostName() {
  // The last byte is kept out of the call and stays zero, so a name cut to fit still ends; on
  // failure the result is empty.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

using Lines = FormLines;

// The order is that of the METHENAB page: method m has its check box at place 2m and its handler
// at place 2m + 1. POST, m = 2, takes places 4 and 5.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT"};
const char* const kHandlerFields[] = {"GETHANDLER",    "HEADHANDLER",    "POSTHANDLER",  "PUTHANDLER",
                                      "DELETEHANDLER", "OPTIONSHANDLER", "TRACEHANDLER", "CONNECTHANDLER"};

// An Enable line as the engine reads it: the option words after the method
// (CONNECT's address and port pairs, or one body and buffering word) and
// the plug-in function, when a word ends the line after them.
struct EnableLine {
  std::vector<std::string> options;
  // Empty when no word, or more than one, follows the options.
  std::string handler;
};

EnableLine parseEnable(const char* text) {
  EnableLine e;
  std::vector<std::string> w = wordsOf(text);
  if (w.size() < 2) return e;
  size_t next = 2;
  if (strcasecmp(w[1].c_str(), "CONNECT") == 0 && w.size() > 3) {
    // Takes a key only while a value follows it. In "Enable CONNECT outgoingports 443 fn" next
    // goes from 2 to 4, where only one word is left, so fn becomes the handler.
    while (next + 1 < w.size()) {
      const char* key = w[next].c_str();
      if (strcasecmp(key, "outgoingports") && strcasecmp(key, "incomingips") && strcasecmp(key, "outgoingips")) break;
      next += 2;
    }
  } else if (w.size() >= 3) {
    const char* f = w[2].c_str();
    if (strcasestr(f, "withbody") || strcasestr(f, "withoutbody") || strcasestr(f, "responsebuffering")) next = 3;
  }
  e.options.assign(w.begin() + 2, w.begin() + static_cast<long>(std::min(next, w.size())));
  // Exactly one word must remain: "Enable POST WithBody fn" has four words and next is 3, so fn is
  // the handler.
  if (w.size() == next + 1) e.handler = w[next];
  return e;
}

// The first line of the chain whose word 2 is the method.
CfgLine* namingLine(CfgLine* lines, const char* method) {
  // The result points into the chain and lives no longer than it. The first match wins when a
  // method is named twice.
  for (CfgLine* l = lines; l; l = l->next) {
    std::vector<std::string> w = wordsOf(l->text);
    if (w.size() > 1 && strcasecmp(w[1].c_str(), method) == 0) return l;
  }
  return nullptr;
}

bool defaultOn(const char* method) {
  return strcmp(method, "PUT") && strcmp(method, "DELETE") && strcmp(method, "CONNECT");
}

// Whether the method is enabled and its handler, as the page shows them. A
// method with neither line is in the engine's default state: PUT, DELETE
// and CONNECT off, the others on.
void methodState(CfgFile* files, const char* method, bool* enabled, std::string* handler) {
  Lines enables(CfgGetLines(files, CFG_KW_ENABLE));
  Lines disables(CfgGetLines(files, CFG_KW_DISABLE));
  CfgLine* en = namingLine(enables.first, method);
  CfgLine* dis = namingLine(disables.first, method);
  handler->clear();
  if (!en && !dis) {
    *enabled = defaultOn(method);
    return;
  }
  *enabled = !dis;
  // A Disable line outweighs an Enable line for the same method. Without a Disable line, the
  // return above leaves en non-null here.
  if (*enabled) {
    *handler = parseEnable(en->text).handler;
  } else {
    std::vector<std::string> w = wordsOf(dis->text);
    if (w.size() == 3) *handler = w[2];
  }
}

std::string methodLine(bool enable, const char* method, const std::vector<std::string>& options,
                       const std::string& handler) {
  std::string line = enable ? "Enable       " : "Disable      ";
  line += method;
  for (const std::string& o : options) line += " " + o;
  if (!handler.empty()) line += "       " + handler;
  return line;
}

// Rewrites the line in place with the text, in the directive it belongs to.
bool rewriteLine(CfgFile* files, int directive, CfgLine* line, const std::string& text, FormStatus* st) {
  CfgLine* next = line->next;
  // Cut off from its chain, the copy is a list of one row, so row 1 is this line. The link is put
  // back afterwards because the chain's holder frees the copies by following it.
  line->next = nullptr;
  bool ok = FormEditRow(files, directive, line, 3, 1, text, true, st);
  line->next = next;
  return ok;
}

// Prints the status block into its place, or the line with the value.
void putStatus(const char* line, FormStatus* st) { FormPrintStatus(line, st); }

}  // namespace

// ---- BASIC ----

void FormPage_BASIC(FormTemplate* t, FormStatus* st, CfgFile* files) {
  std::string host = hostName();
  static const char* const imbedWords[] = {"Off", "CGI", "Files", "On", "Noexec"};
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutDirectiveWord(line, CFG_KW_HOSTNAME, 2, 0, host.c_str(), files); break;
      case 1: FormPutChecked(line, CFG_KW_BINDSPECIFIC, 1, 0, files); break;
      case 2: FormPutChecked(line, CFG_KW_BINDSPECIFIC, 0, 1, files); break;
      case 3: FormPutDirectiveWord(line, CFG_KW_PORT, 2, 0, "80", files); break;
      case 4: FormPutDirectiveWord(line, CFG_KW_ADMINPORT, 2, 0, "", files); break;
      case 5: FormPutDirectiveWord(line, CFG_KW_SERVERROOT, 2, 0, "", files); break;
      case 6: FormPutChecked(line, CFG_KW_DNS_LOOKUP, 1, 0, files); break;
      case 7:
      case 8:
      case 9:
      case 10:
      // Place k tests imbedWords[k - 7]: place 7 is Off, place 9 Files, place 11 Noexec. The flag
      // k == 7 is set for Off alone.
      case 11: FormPutIfLastWord(line, "imbeds", imbedWords[k - 7], k == 7, 2, "CHECKED", files); break;
      case 12: FormPutIfLastWord(line, "imbeds", "SSIonly", 0, 3, "CHECKED", files); break;
      case 13: {
        bool html = CfgHasWord("imbeds", "html", 3, files) || CfgHasWord("imbeds", ".htm", 3, files) ||
                    CfgHasWord("imbeds", ".html", 3, files);
        FormPrintMarkup(line, html ? "CHECKED" : "");
        break;
      }
      case 14: FormPutDirectiveWord(line, CFG_KW_INHERITENV, 2, 1, "", files); break;
      case 15: FormPutDirectiveWord(line, CFG_KW_DISINHERITENV, 2, 1, "", files); break;
      case 16: putStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_BASIC(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string imbed, imbedOpt, port, adminPort;
  bool portPosted = false;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    // The walk goes on after an edit has failed, since it stops by itself only on a refused field;
    // this test keeps later fields from changing more.
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (name == "DNSLOOKUP") {
      FormSetOrRemove(files, CFG_KW_DNS_LOOKUP, "DNS-Lookup       " + v, v, st, "off");
    } else if (name == "IMBED") {
      imbed = v;
    } else if (name == "IMBEDOPT") {
      imbedOpt = v;
    } else if (name == "PORT") {
      port = v;
      portPosted = true;
    } else if (name == "ADMINPORT") {
      adminPort = v;
    } else if (name == "HOSTNAME") {
      FormGenericLine(files, f, st, hostName().c_str());
    } else if (name == "BINDSPECIFIC") {
      FormGenericLine(files, f, st, "off");
    } else if (name == "SERVERROOT" || name == "INHERITENV" || name == "DISINHERITENV") {
      FormGenericLine(files, f, st);
    }
  });
  if (!ok || st->status != 1) return;
  // Imbeds needs both parts, which arrive as separate fields in the order posted; with either one
  // missing the existing lines stay.
  if (!imbed.empty() && !imbedOpt.empty() &&
      !FormSetDirective(files, CFG_KW_IMBEDS, {"Imbeds   " + imbed + "   " + imbedOpt}, st))
    return;
  adminPort = FormTrim(adminPort);
  size_t b = adminPort.find_first_not_of(" \t");
  adminPort = b == std::string::npos ? "" : adminPort.substr(b);
  // An empty port leaves the Port lines alone, while one of blanks only is refused with the
  // message for a required value.
  if (portPosted && !port.empty()) {
    port = FormTrim(port);
    if (port.empty()) {
      FormFail(st, kMsgRequired);
      return;
    }
    std::vector<std::string> lines;
    std::string number;
    bool same = false;
    // Ends the number being collected, if there is one, and makes it a line, so runs of separators
    // add nothing. The empty-number test also means that an empty admin port never counts as
    // equal.
    auto flush = [&] {
      if (number.empty()) return;
      if (number == adminPort) same = true;
      lines.push_back("Port     " + number);
      number.clear();
    };
    // Anything but a digit separates: "80, 8080" gives one line for port 80 and one for 8080.
    for (char c : port) {
      if (c >= '0' && c <= '9')
        number += c;
      else
        flush();
    }
    flush();
    // Checked before Port is set, so a clash with the admin port leaves the Port lines as they
    // were.
    if (same) {
      FormFail(st, kMsgAdminPortSame);
      return;
    }
    if (lines.empty()) {
      FormFail(st, kMsgRequired);
      return;
    }
    // The page shows port 80 where the set names none.
    bool shownDefault = lines.size() == 1 && lines[0] == "Port     80" && !FormHasDirective(files, CFG_KW_PORT);
    if (!shownDefault && !FormSetDirective(files, CFG_KW_PORT, lines, st)) return;
  }
  // An empty value removes AdminPort, which is also what happens when the field was not posted.
  FormSetOrRemove(files, CFG_KW_ADMINPORT, "AdminPort       " + adminPort, adminPort, st);
}

// ---- PERFORMA ----

void FormPage_PERFORMA(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      // The defaults 1024, 100 and 5 are repeated in the processor and must match there, or saving
      // the unchanged page would add lines.
      case 0: FormPutDirectiveWord(line, CFG_KW_LISTENBACKLOG, 2, 0, "1024", files); break;
      case 1: FormPutDirectiveWord(line, CFG_KW_MAXACTIVETHREADS, 2, 0, "100", files); break;
      case 2:
      case 3:
      case 4: FormPutDurationPart(line, k - 2, CFG_KW_PERSISTTIMEOUT, files); break;
      case 5: FormPutDirectiveWord(line, CFG_KW_MAXPERSISTREQUEST, 2, 0, "5", files); break;
      case 6: putStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PERFORMA(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormDuration persist;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    if (name == "MAXACTIVETHREADS") {
      // A blank thread count is ignored, where an empty value for the other two numbers removes
      // their directive.
      if (!FormTrim(FormValue(f)).empty()) FormGenericLine(files, f, st, "100");
    } else if (name == "MAXPERSISTREQUEST") {
      FormGenericLine(files, f, st, "5");
    } else if (name == "LISTENBACKLOG") {
      FormGenericLine(files, f, st, "1024");
    } else {
      FormTakeDurationField(&persist, name, "PERSISTTIMEOUT", FormValue(f));
    }
  });
  if (!ok || st->status != 1) return;
  FormSetDuration(files, CFG_KW_PERSISTTIMEOUT, "PersistTimeout       %s", persist, st);
}

// ---- TIMEOUT ----

namespace {

// One duration directive: the prefix of its posted field names, and the line format whose single
// "%s" takes the duration text.
struct TimeoutGroup {
  const char* prefix;
  int directive;
  const char* format;
};
// Row order is page order, three places a row: place 7 is row 7 / 3 = 2, OutputTimeout, and part 7
// % 3 = 1, the minutes.
const TimeoutGroup kTimeouts[] = {
    {"INPUTTIMEOUT", CFG_KW_INPUTTIMEOUT, "InputTimeout         %s"},
    {"READTIMEOUT", CFG_KW_READTIMEOUT, "ReadTimeout          %s"},
    {"OUTPUTTIMEOUT", CFG_KW_OUTPUTTIMEOUT, "OutputTimeout        %s"},
    {"SCRIPTTIMEOUT", CFG_KW_SCRIPTTIMEOUT, "ScriptTimeout        %s"},
    {"PERSISTTIMEOUT", CFG_KW_PERSISTTIMEOUT, "PersistTimeout       %s"},
};

}  // namespace

void FormPage_TIMEOUT(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 15)
      FormPutDurationPart(line, k % 3, kTimeouts[k / 3].directive, files);
    else if (k == 15)
      putStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

void FormPost_TIMEOUT(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormDuration d[5];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    for (int i = 0; i < 5; ++i)
      if (FormTakeDurationField(&d[i], name, kTimeouts[i].prefix, FormValue(f))) return;
  });
  if (!ok) return;
  for (int i = 0; i < 5 && st->status == 1; ++i)
    FormSetDuration(files, kTimeouts[i].directive, kTimeouts[i].format, d[i], st);
}

// ---- SNMPMIB ----

void FormPage_SNMPMIB(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_SNMP, 1, 0, files); break;
      // No community is shown where none is set: the engine ships none.
      case 1: FormPutDirectiveWord(line, CFG_KW_SNMPCOMMUNITY, 2, 0, "", files); break;
      case 2: FormPutDirectiveWord(line, CFG_KW_WEBMASTEREMAIL, 2, 0, "webmaster", files); break;
      case 3: putStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_SNMPMIB(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  // The result of the walk is not needed: all edits are made inside it and a refusal is already in
  // the status.
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    // No absent default is passed, matching the page, which shows an empty community when none is
    // set.
    if (name == "SNMPCOMMUNITY") FormSetOrRemove(files, CFG_KW_SNMPCOMMUNITY, "SNMPCommunity       " + v, v, st);
    if (name == "SNMPENABLED") FormSetOrRemove(files, CFG_KW_SNMP, "SNMP       " + v, v, st, "off");
    if (name == "WEBMASTEREMAIL")
      FormSetOrRemove(files, CFG_KW_WEBMASTEREMAIL, "WebMasterEMail       " + v, v, st, "webmaster");
  });
}

// ---- METHENAB ----

void FormPage_METHENAB(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Shared between two places: the even one reads the method's state and the odd one after it
  // prints the handler, which relies on the walk's order.
  bool enabled = false;
  std::string handler;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 16) {
      if (k % 2 == 0) {
        methodState(files, kMethods[k / 2], &enabled, &handler);
        FormPrintMarkup(line, enabled ? "CHECKED" : "");
      } else {
        FormPrintLine(line, handler.c_str());
      }
    } else if (k == 16) {
      putStatus(line, st);
    } else {
      FormPrintLine(line, "");
    }
  });
}

void FormPost_METHENAB(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  // Starts all off because a browser posts nothing for a check box left clear: a method missing
  // from the post is to be disabled.
  bool enable[8] = {};
  std::string handler[8];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    for (int m = 0; m < 8; ++m) {
      if (name == kMethods[m]) enable[m] = FormValue(f) == "1";
      if (name == kHandlerFields[m]) handler[m] = FormTrim(FormValue(f));
    }
  });
  if (!ok) return;
  for (int m = 0; m < 8 && st->status == 1; ++m) {
    const char* method = kMethods[m];
    int same = enable[m] ? CFG_KW_ENABLE : CFG_KW_DISABLE;
    int other = enable[m] ? CFG_KW_DISABLE : CFG_KW_ENABLE;
    // Read afresh for each method, since the edit for the one before may have changed the lines.
    Lines sameLines(CfgGetLines(files, same));
    Lines otherLines(CfgGetLines(files, other));
    if (CfgLine* l = namingLine(sameLines.first, method)) {
      // An Enable line keeps the words the engine reads besides the
      // plug-in function (CONNECT's limits, body and buffering words).
      std::vector<std::string> options = enable[m] ? parseEnable(l->text).options : std::vector<std::string>();
      std::string wanted = methodLine(enable[m], method, options, handler[m]);
      if (!CfgSameLine(l->text, wanted.c_str())) rewriteLine(files, same, l, wanted, st);
    } else if (CfgLine* o = namingLine(otherLines.first, method)) {
      // The method's line turns from Enable to Disable, or back, in its own place. The option
      // words are not carried over.
      rewriteLine(files, other, o, methodLine(enable[m], method, {}, handler[m]), st);
    } else if (enable[m] != defaultOn(method) || !handler[m].empty()) {
      // Without a line the method is in the engine's default state; only
      // another state needs a line.
      FormEditRow(files, other, otherLines.first, 1, 1, methodLine(enable[m], method, {}, handler[m]), true, st);
    }
  }
}

// ---- USERMETH ----

void FormPage_USERMETH(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Set at place 0 and used at place 1 for the row numbers offered, so the rows must be printed
  // first.
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutUserMethodRows(line, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: putStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_USERMETH(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string action, list, method, handler;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (name == "ACTION") action = FormValue(f);
    if (name == "LIST") list = FormValue(f);
    if (name == "NEWMETHOD") method = upper(FormTrim(FormValue(f)));
    if (name == "NEWMETHODHANDLER") handler = FormTrim(FormValue(f));
  });
  if (!ok) return;
  // Built even for a delete, which ignores it; without a method the ready flag is false, so insert
  // and replace do nothing while a delete still works.
  std::string line = "Enable       " + method;
  if (!handler.empty()) line += "       " + handler;
  // Only the selected user-method line is touched: the standard methods'
  // Enable lines are no rows of this list.
  Lines rows(CfgGetUserMethodLines(files, CFG_KW_ENABLE));
  // An action or row that is empty or no number becomes 0, which changes nothing as an action and
  // keeps a delete from taking a row nobody chose.
  FormEditRow(files, CFG_KW_ENABLE, rows.first, static_cast<int>(FormRowNumber(action)), FormRowNumber(list), line,
              !method.empty(), st);
}

// ---- RESTART ----

void FormPage_RESTART(FormStatus* st, CfgFile* files) {
  (void)files;
  bool possible = FormRestartPossible();
  st->status = 0;
  if (possible) {
    FormSetMessage(st, kMsgRestartDone);
    st->code = "1";
  } else {
    FormSetMessage(st, kMsgNoRestart);
    st->code = "3";
  }
  char name[] = "CFG_INTRO";
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name);
  FormWalkTemplate(t.get(), [&](int k, const char* line) {
    if (k == 0)
      FormPrintStatus(line, st);
    else
      FormPrintLine(line, " ");
  });
  // Hands the whole page over before the restart is asked for, so that none of it still waits in a
  // buffer when the server acts on the message.
  fflush(stdout);
  fflush(stderr);
  if (possible) FormPostRestart();
}
