// The trace selection page.
#include "server/proxy/status/trace_page.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "corvlib/htstring.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/proxy/status/status_pages.h"
#include "server/utils/log_files.h"
#include "server/utils/sthd.h"

namespace {

// Bodies larger than a form of every component could be are not read.
constexpr int64_t kMaxBody = 64 * 1024;
// Longest trace file name that plainName accepts, counted in bytes after decoding. The text field
// in form() carries the same 200 as its maxlength, so keep the two in step.
constexpr size_t kMaxName = 200;

// Gives null when the thread has no STHD, so callers test the result before using it.
HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

// The body of a form POST, or "" (not a form, no length, too long).
std::string readForm(LTHD* lthd) {
  HTRqstObj* r = requestOf(lthd);
  if (!r || r->method != HT_METHOD_POST || !r->contentType) return "";
  const char* type = HTToken_text(r->contentType);
  if (!type || strcasecomp(type, "application/x-www-form-urlencoded") != 0) return "";
  int64_t length = r->contentLength;
  if (length <= 0 || length > kMaxBody || !r->buffer) return "";
  std::string body;
  while (static_cast<int64_t>(body.size()) < length) {
    // Goes in as the bytes still wanted and comes back as the bytes delivered, so a short read
    // only means another round. The length check above keeps it at 65536 or less, which fits an
    // int.
    int n = static_cast<int>(length - static_cast<int64_t>(body.size()));
    const char* data = HTInput_readBody(r->buffer, &n, lthd);
    // An input that ends early leaves a shorter body, which is still returned and applied.
    if (!data || n <= 0) break;
    body.append(data, static_cast<size_t>(n));
  }
  // Records what the loop left unread: with a length of 50 and 30 bytes read, 20 remain; a full
  // read leaves 0.
  lthd->HTReqBodyRemaining = length - static_cast<int64_t>(body.size());
  if (lthd->HTReqBodyRemaining < 0) lthd->HTReqBodyRemaining = 0;
  return body;
}

// Splits off the part of text up to the first "&" (all of it without one).
std::string takePair(std::string& text) {
  // "a=1&b=2" returns "a=1" and leaves "b=2". A non-empty text loses at least one character per
  // call, so loops that run until it is empty come to an end.
  size_t amp = text.find('&');
  std::string pair = text.substr(0, amp);
  text = amp == std::string::npos ? "" : text.substr(amp + 1);
  return pair;
}

// Cuts at the first "=", so the value may contain more of them; a pair without one gives "".
std::string valueOf(const std::string& pair) {
  size_t eq = pair.find('=');
  return eq == std::string::npos ? "" : pair.substr(eq + 1);
}

bool startsWith(const std::string& s, const char* head) { return s.compare(0, strlen(head), head) == 0; }

// A trace file name the form may choose: a plain name of printable
// characters.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName || name == "." || name == ".." || name[0] == '~') return false;
  // Unsigned on purpose: as signed characters, bytes above 0x7f would be negative and refused as
  // control characters.
  for (unsigned char c : name) {
    if (c < ' ' || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// Takes the value by copy because the decoding edits it in place. Returns "" on success, else the
// text the form shows.
std::string setTraceFile(std::string value, LTHD* lthd) {
  // Plus signs go first, so that an encoded one survives: "a+b%2Bc" becomes "a b+c".
  HTPlusToSpace(value.data());
  HTUnescapeInPlace(value.data());
  // In-place decoding shortens the text but not the string's size. Cutting at the first NUL makes
  // plainName judge the same name the C calls below will see, with "%2F" already turned into a
  // slash.
  value.resize(strlen(value.c_str()));
  const std::string dir = HTTracePage_directory();
  if (dir.empty() || !plainName(value)) {
    return "The trace file must be a file name in the log directory" +
           (dir.empty() ? std::string(", and this server writes no log files") : " " + dir) + ".";
  }
  const std::string path = dir + "/" + value;
  // Two posts at once leave the name and the open file of the same one.
  static std::mutex posting;
  std::lock_guard<std::mutex> g(posting);
  // The configuration gets the path as typed, while the trace opens the name that time_escapes
  // makes of it.
  HTConfig_setTraceLog(path.c_str());
  std::string dated = time_escapes(path.c_str(), lthd);
  if (HTTrace_setFile(dated.c_str()) != 0) return "The trace file " + dated + " cannot be opened.";
  return "";
}

void setLevel(const std::string& value, std::string rest) {
  // An empty or non-numeric value gives 0 and so switches tracing off; numbers outside 0 to 4
  // change nothing.
  const int flag = atoi(value.c_str());
  switch (flag) {
    case 0:
      HTTrace_setLevel(0);
      HTTrace_setAll(0);
      return;
    case 4:
      HTTrace_setLevel(HT_TRACE_LEVEL_ALL);
      HTTrace_setAll(1);
      return;
    case 1:
    case 2:
    case 3: break;
    default: return;
  }
  HTTrace_setLevel(flag * HT_TRACE_LEVEL_VERBOSE);
  // Browsers send ticked boxes only, so the components start from none and just those named in the
  // post are switched on.
  HTTrace_setAll(0);
  while (!rest.empty()) {
    std::string pair = takePair(rest);
    // Passes over pairs such as the submit button's. For "12=1" atoi stops at the "=" and gives
    // component 12; the value itself is not looked at.
    if (pair.empty() || pair[0] < '0' || pair[0] > '9') continue;
    int component = atoi(pair.c_str());
    if (component >= 0 && component < HT_TRACE_COMPONENTS) HTTrace_setComponent(component, 1);
  }
}

const char* checked(bool on) { return on ? " checked" : ""; }

std::string radio(int value, bool on, const char* label) {
  return "<td><input type=\"radio\" name=\"traceflag\" value=\"" + std::to_string(value) + "\"" + checked(on) + "> " +
         label + "</td>\n";
}

// Reads the trace settings at the time of the call, so after a post it shows their new state.
std::string form(LTHD* lthd, const std::string& notice) {
  std::string out = "<html><head>\n<title>Trace Selection</title>\n</head><body bgcolor=\"#FFF7E7\">\n";
  out += "<form method=\"POST\" action=\"" + HTStatus_escape(lthd->HTReqArg) + "\"><hr>\n";
  if (!notice.empty()) out += "<p><b>" + HTStatus_escape(notice.c_str()) + "</b></p>\n";
  out += "Trace Log: ";
  const char* file = HTTrace_fileName();
  // The name can be typed only while no trace file is set. The field must stay ahead of the radio
  // buttons, since HTTracePage_apply expects "tracelog=" first.
  if (file && *file) {
    out += HTStatus_escape(file);
  } else {
    out += "<input type=\"text\" name=\"tracelog\" value=\"\" size=55 maxlength=200>";
  }
  out += "\n<hr>\n<table>\n<tr>\n";
  const int level = HTTrace_level();
  // Each button covers a band of 22 levels: 50 ticks "Very Verbose" (44 to 65). Levels 1 to 21
  // tick none.
  out += radio(0, level == 0, "<b>O</b>ff");
  out += radio(4, level >= 88, "<b>S</b>elect <b>A</b>ll");
  out += radio(1, level >= 22 && level < 44, "<b>V</b>erbose");
  out += radio(2, level >= 44 && level < 66, "<b>V</b>ery <b>V</b>erbose");
  out += radio(3, level >= 66 && level < 88, "<b>M</b>uch <b>T</b>oo <b>V</b>erbose");
  out += "</tr>\n";
  int inRow = 0;
  for (int c = 0; c < HT_TRACE_COMPONENTS; ++c) {
    HTTraceComponentInfo info{};
    // A skipped component leaves no gap in the table, and the box names remain the component
    // numbers that setLevel reads back.
    if (HTTrace_componentInfo(c, &info) == -1) continue;
    if (inRow == 0) out += "<tr><td></td>";
    out += "<td><input type=\"checkbox\" name=\"" + std::to_string(c) + "\" value=\"1\"" + checked(HTTrace_isOn(c)) +
           ">" + HTStatus_escape(info.name) + "</td>\n";
    if (++inRow == 4) {
      out += "</tr>\n";
      inRow = 0;
    }
  }
  // Closes a row of fewer than four boxes: ten components make two full rows and one of two.
  if (inRow) out += "</tr>\n";
  out += "</table>\n";
  out += "<hr><input type=\"submit\" name=\"pushbutton\" value=\"Make it so!\">\n</form><hr>\n</body></html>\n";
  return out;
}

}  // namespace

std::string HTTracePage_directory(void) {
  // Log 4 is asked first, then log 3. A name without a slash, or with its only slash at the start,
  // yields no directory.
  for (int log : {4, 3}) {
    std::string name = HTLog_fileName(log);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0) return name.substr(0, slash);
  }
  return "";
}

// Relies on the form's order: in "tracelog=a.log&traceflag=2&5=1" each step removes its pair from
// the front, and setLevel gets "5=1". An empty file name keeps the current file, and a refused one
// does not stop the level from being applied.
std::string HTTracePage_apply(const char* text, LTHD* lthd) {
  std::string rest = text ? text : "";
  std::string notice;
  if (startsWith(rest, "tracelog=")) {
    std::string value = valueOf(takePair(rest));
    if (!value.empty()) notice = setTraceFile(value, lthd);
  }
  if (startsWith(rest, "traceflag=")) {
    std::string value = valueOf(takePair(rest));
    setLevel(value, rest);
  }
  return notice;
}

void TraceFn(LTHD* lthd, int* rc) {
  if (rc) *rc = 200;
  if (!lthd) return;
  // The header lines must be added before HTStatus_sendPage, which writes the header section.
  HTRespHeader_add("Pragma", "no-cache", lthd);
  HTRespHeader_add("Cache-Control", "no-cache", lthd);
  HTRespHeader_set("Expires", "0", HT_RESPHEADER_REPLACE, lthd);
  std::string body = readForm(lthd);
  std::string notice = body.empty() ? "" : HTTracePage_apply(body.c_str(), lthd);
  HTStatus_sendPage(lthd, "text/html", form(lthd, notice));
}
