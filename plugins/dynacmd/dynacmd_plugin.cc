// dynacmd.so: the cache command service. A program that manages the cache's
// contents posts "VALIDATE <url>" and "INVALIDATE <url>" commands; each
// INVALIDATE expires the local copy of the URL, or the copy at the
// cache-array member that owns it, and every command is answered with one
// line. A URL whose authority names the scheme's default port (80 or 443)
// is invalidated in its form without the port too.
#include <ctype.h>
#include <string.h>

#include <string>

#include "httpdapi.h"
#include "plugins/common/step_log.h"
#include "plugins/dynacmd/command_scanner.h"

namespace {

constexpr char kBailOut[] = "dynacmd: Unknown command / Unexpected end of request; Bailing\n";

// The longest port number looked at.
constexpr size_t kPortDigits = 13;

void invalidate(HTTPD_HANDLE h, const std::string& url) {
  const char* canonical = HTTPD_canonical_url(h, url.c_str());
  if (!canonical) canonical = url.c_str();
  unsigned long length = strlen(canonical);
  long rc = 0;
  HTTPD_cache_invalidate(canonical, &length, &rc);
  stepTrace(h, "dynacmd: (local)INVALIDATE %s %ld\n", url.c_str(), rc);
  if (rc == HTTPD_CACHE_NOT_OWNER) {
    HTTPD_cache_invalidate_owner(h, url.c_str(), &rc);
    stepTrace(h, "dynacmd: (remote)INVALIDATE %s %ld\n", url.c_str(), rc);
  }
  stepSendLine(h, "dynacmd: INVALIDATE %s %ld\n", url.c_str(), rc);
}

// The URL without its port when the port is 80 or 443: the text after the
// first ":" (blanks and tabs skipped) is searched for the next ":", which
// must be followed by at most kPortDigits digits. Empty when there is no
// such port.
std::string withoutDefaultPort(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return "";
  size_t from = url.find_first_not_of(" \t", colon + 1);
  if (from == std::string::npos) return "";
  size_t port = url.find(':', from);
  if (port == std::string::npos) return "";
  size_t digits = 0;
  unsigned long long value = 0;
  while (port + 1 + digits < url.size() && isdigit(static_cast<unsigned char>(url[port + 1 + digits]))) {
    if (++digits > kPortDigits) return "";
    value = value * 10 + static_cast<unsigned>(url[port + digits] - '0');
  }
  if (digits == 0 || (value != 80 && value != 443)) return "";
  return url.substr(0, port) + url.substr(port + 1 + digits);
}

void run(HTTPD_HANDLE h, const DynaCmdScanner::Command& command) {
  if (command.kind == DynaCmdScanner::kValidate) {
    stepTrace(h, "dynacmd: VALIDATE %s\n", command.url.c_str());
    stepSendLine(h, "dynacmd: VALIDATE %s\n", command.url.c_str());
    return;
  }
  invalidate(h, command.url);
  std::string shorter = withoutDefaultPort(command.url);
  if (!shorter.empty()) invalidate(h, shorter);
}

}  // namespace

extern "C" {

HTTPD_API void exec_dynacmd(HTTPD_HANDLE h, long* rc) {
  stepTrace(h, "dynacmd: Got request for invalidation\n");
  // The lines echo the posted URLs: plain text, so that they never turn
  // into markup in a browser.
  static const char kType[] = "text/plain";
  unsigned long nameLength = 0, valueLength = strlen(kType);
  long r = 0;
  HTTPD_store_variable(h, "CONTENT_TYPE", &nameLength, kType, &valueLength, &r);
  if (r != HTTPD_SUCCESS) {
    stepError(h, "dynacmd: Setting Content_type failed with %ld\n", r);
    *rc = 400;
    return;
  }
  DynaCmdScanner scanner;
  DynaCmdScanner::Command command;
  for (;;) {
    switch (scanner.next(&command)) {
      case DynaCmdScanner::kCommand: run(h, command); break;
      case DynaCmdScanner::kNeedMore: {
        size_t room = 0;
        char* at = scanner.room(&room);
        unsigned long length = room;
        HTTPD_read_body(h, at, &length, &r);
        if (r != HTTPD_SUCCESS && r != HTTPD_EOF) {
          stepError(h, "dynacmd: Read request body failed %ld\n", r);
          *rc = 400;
          return;
        }
        stepTrace(h, "dynacmd: Request follows .....\n");
        stepTraceBytes(h, at, length);
        scanner.added(length, r == HTTPD_EOF);
        break;
      }
      case DynaCmdScanner::kDone: *rc = 200; return;
      case DynaCmdScanner::kBad:
      case DynaCmdScanner::kTooLong:
        stepError(h, "%s", kBailOut);
        *rc = 400;
        return;
    }
  }
}

}  // extern "C"
