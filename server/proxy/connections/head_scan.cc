// The incremental scan of an arriving request head.
#include "server/proxy/connections/head_scan.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"

namespace {

// Decides, while a request is still arriving, when its head is whole and how much body is worth
// waiting for. HTHead_scan takes whole lines from the saved offset, judges the request line first
// and passes later lines to headerLine, which notes the body facts that HTHead_bodyToGather reads
// once the head is complete. All progress lives in the HTHeadScan, so each call needs the same
// bytes from the same start, extended only at the end.
bool garbled(std::string_view line) {
  return line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos;
}

// Whether a request line is followed by a header section: exactly three
// fields, the third an "HTTP/" protocol (fields as the parser splits them).
bool hasHeaderSection(std::string_view line) {
  // The field splitter takes a writable cursor, so it works on a copy and the connection's bytes
  // stay untouched. The fourth slot is there to notice one field too many: "GET / HTTP/1.1" leaves
  // it null.
  std::string copy(line);
  char* cursor = copy.data();
  char* fields[4] = {};
  for (char*& f : fields) f = HTStr_nextField(&cursor);
  return fields[2] && !fields[3] && HTKeyword_ncompare(fields[2], "HTTP/", 5) == 0;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool nameIs(std::string_view name, const char* wanted) {
  return name.size() == strlen(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
}

// A Content-Length value: its number, or -2 when it is not one.
long long lengthValue(std::string_view v) {
  v = trim(v);
  // Eighteen digits always fit a long long, so the sum below cannot overflow.
  if (v.empty() || v.size() > 18) return -2;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -2;
    n = n * 10 + (c - '0');
  }
  return n;
}

void headerLine(HTHeadScan* scan, std::string_view line) {
  // Reading the first character needs a line that is not empty; HTHead_scan ends the head at an
  // empty line and never passes one on.
  if (line.front() == ' ' || line.front() == '\t') return;  // continues the line before
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim(line.substr(0, colon));
  if (nameIs(name, "Content-Length")) {
    long long n = lengthValue(line.substr(colon + 1));
    // The first value is taken as it is and an equal repeat changes nothing. 5 followed by 7 gives
    // -2, and that sticks, because no later number can equal it.
    if (scan->contentLength == -1) {
      scan->contentLength = n;
    } else if (scan->contentLength != n) {
      scan->contentLength = -2;
    }
  } else if (nameIs(name, "Transfer-Encoding") || nameIs(name, "Expect")) {
    scan->noBodyWait = true;
  }
}

}  // namespace

size_t HTHead_gatherBound(int limitRequestFieldSize) {
  return limitRequestFieldSize > HT_HEAD_GATHER_BOUND ? static_cast<size_t>(limitRequestFieldSize)
                                                      : HT_HEAD_GATHER_BOUND;
}

int HTHead_scan(HTHeadScan* scan, const char* data, size_t length) {
  while (scan->state == HT_HEAD_PARTIAL && scan->offset < length) {
    const char* begin = data + scan->offset;
    const void* lf = memchr(begin, '\n', length - scan->offset);
    // A line without its LF is left alone, and the offset stays at its start for the next call.
    if (!lf) break;
    const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    std::string_view line(begin, lineEnd - 1 - scan->offset);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved before the line is judged, so that skipping a blank line cannot loop on it. "GET /
    // HTTP/1.1" with CR LF moves the offset from 0 to 16.
    scan->offset = lineEnd;
    if (!scan->requestLine) {
      if (line.empty()) continue;  // blank lines before the request line are skipped
      scan->requestLine = true;
      scan->headers = !garbled(line) && hasHeaderSection(line);
      // Without a header section the head ends with the request line, so no blank line is waited
      // for.
      if (!scan->headers) scan->state = HT_HEAD_COMPLETE;
    } else if (line.empty() || garbled(line)) {
      scan->state = HT_HEAD_COMPLETE;
    } else {
      headerLine(scan, line);
    }
  }
  // Blank lines skipped before the request line are part of this length.
  if (scan->state == HT_HEAD_COMPLETE) scan->headLength = scan->offset;
  return scan->state;
}

long long HTHead_bodyToGather(const HTHeadScan* scan, size_t bound) {
  if (scan->state != HT_HEAD_COMPLETE || !scan->headers || scan->noBodyWait) return 0;
  // A body above the bound is not gathered in part: the answer is 0.
  if (scan->contentLength <= 0 || static_cast<unsigned long long>(scan->contentLength) > bound) return 0;
  return scan->contentLength;
}

void HTHead_requestLine(const char* data, size_t length, char* out, size_t size) {
  if (!size) return;
  out[0] = '\0';
  size_t at = 0;
  while (at < length) {
    const void* lf = memchr(data + at, '\n', length - at);
    if (!lf) return;
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
    size_t n = end - at;
    if (n > 0 && data[end - 1] == '\r') --n;
    if (n > 0) {
      // A longer line is cut to fit. A buffer of size 2 keeps one character, enough to tell that a
      // request line came.
      if (n > size - 1) n = size - 1;
      memcpy(out, data + at, n);
      out[n] = '\0';
      return;
    }
    at = end + 1;
  }
}
