// cplistgen: the content-filter list generator the CYBERPATROL form starts.
//   cplistgen CONFIGURATION-FILE 0
// It loads the configuration file set with the engine's own reader and
// parsers, as the engine's start-up does, and prints one line per content
// filter setting the category lists are built from:
//
//   filter on|off
//   list CyberNOT|CyberYES
//   mask 0x<rule mask>
//   category <name>              every category of the mask, by the list kind
//   period one|two <from> <until>
//   weekdays <day> ... | none
//   additional-url <url>         every FilterAdditionalURL, in file order
//   exception-url <url>          every FilterExceptionURL
//
// The category list data are not part of this system: no list file is
// written. When the configuration cannot be read, or the engine refuses a
// content filter directive, or the list kind is neither of the two, the
// output is "Error: " and the reason, and the exit code is 1 (2 for wrong
// arguments). The engine's other messages go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin/common/cyberpatrol_lists.h"
#include "corvlib/lthd.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/parsers.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The engine's error lines go to a scratch file while the set loads, so
// that the content filter's refusals can be told from the rest.
int g_capture = -1;  // the scratch file (standard error meanwhile)
int g_stderr = -1;   // the real standard error
bool g_loaded = false;
std::vector<std::string> g_refusals;

// The captured text from offset `from` to its end.
std::string capturedFrom(off_t from) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = pread(g_capture, buf, sizeof buf, from);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    from += n;
  }
  return text;
}

off_t capturedSize() {
  fflush(stderr);
  return lseek(g_capture, 0, SEEK_END);
}

// The lines of an error text without their "[time stamp] " heads.
std::string withoutStamps(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t close = line.find("] ");
    if (!line.empty() && line[0] == '[' && close != std::string::npos) line.erase(0, close + 2);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// The engine's CYBERPATROL parser, with every message it logs for a line
// kept as that line's refusal.
int cyberPatrolParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest, int count,
                      FILE* file, LTHD* lthd) {
  off_t before = capturedSize();
  int claimed = CyberPatrol_configParser(reader, configuration, words, rest, count, file, lthd);
  off_t after = capturedSize();
  if (after > before) g_refusals.push_back(withoutStamps(capturedFrom(before)));
  return claimed;
}

// Puts standard error back and passes the captured lines on to it; when
// the load ended the program (a file that cannot be read), says so first.
void endCapture() {
  if (g_capture < 0) return;
  std::string text = capturedFrom(0);
  fflush(stderr);
  dup2(g_stderr, 2);
  close(g_stderr);
  close(g_capture);
  g_capture = -1;
  if (!g_loaded) {
    printf("Error: the configuration cannot be read: %s\n", withoutStamps(text).c_str());
    fflush(stdout);
  }
  fputs(text.c_str(), stderr);
}

bool startCapture() {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/cplistgenXXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  unlink(name.data());
  fflush(stderr);
  g_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (g_stderr < 0) {
    close(fd);
    return false;
  }
  dup2(fd, 2);
  g_capture = fd;
  atexit(endCapture);
  return true;
}

// Replaces the registered CYBERPATROL parser by the recording one.
bool wrapCyberPatrolParser(HTConfigReader* reader) {
  for (int i = 0; i < HT_CONFIG_PARSERS_MAX; ++i) {
    if (reader->parsers[i] == CyberPatrol_configParser) {
      reader->parsers[i] = cyberPatrolParser;
      return true;
    }
  }
  return false;
}

// The comma-separated URL list the engine keeps ("," before each URL).
std::vector<std::string> urls(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string all = text;
  size_t at = 0;
  while (at < all.size()) {
    if (all[at] == ',') ++at;
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) out.push_back(all.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3 || strcmp(argv[2], "0") != 0) {
    printf("Error: usage: cplistgen CONFIGURATION-FILE 0\n");
    return kUsage;
  }
  if (access(argv[1], R_OK) != 0) {
    printf("Error: the configuration file %s cannot be read: %s\n", argv[1], strerror(errno));
    return kFailed;
  }
  if (!startCapture()) {
    printf("Error: no scratch file for the configuration's messages: %s\n", strerror(errno));
    return kFailed;
  }

  HTDaemon_bindLayers();
  HTSRegisterDaemon();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_MAIN);
  HTConfig_init();
  HTConfig_registerParsers(lthd);
  if (!wrapCyberPatrolParser(HTConfig_reader())) {
    g_loaded = true;
    printf("Error: the engine has no content filter directives\n");
    return kFailed;
  }
  HTConfig_addConfigFile(argv[1], lthd);
  // A file of the set that cannot be read ends the program inside the load
  // (endCapture reports it).
  HTConfigData* c = HTConfig_loadAll(lthd);
  g_loaded = true;
  endCapture();

  if (!g_refusals.empty()) {
    for (const std::string& r : g_refusals) printf("Error: %s\n", r.c_str());
    return kFailed;
  }
  const HTCyberPatrol& cp = c->cyberPatrol;
  const char* list = cp.list && *cp.list ? cp.list : CyberPatrolBlockedList;
  const bool allowed = strcasecmp(list, CyberPatrolAllowedList) == 0;
  if (!allowed && strcasecmp(list, CyberPatrolBlockedList) != 0) {
    printf("Error: FilterCyberPatrolList %s names neither %s nor %s\n", list, CyberPatrolBlockedList,
           CyberPatrolAllowedList);
    return kFailed;
  }

  printf("filter %s\n", cp.on ? "on" : "off");
  printf("list %s\n", allowed ? CyberPatrolAllowedList : CyberPatrolBlockedList);
  printf("mask 0x%x\n", static_cast<unsigned>(cp.ruleMask));
  const CyberPatrolCategory* categories = allowed ? CyberYesCategories : CyberNotCategories;
  for (int bit = 0; bit < 16; ++bit) {
    if ((cp.ruleMask & (1 << bit)) && categories[bit].value) printf("category %s\n", categories[bit].value);
  }
  printf("period one %s %s\n", cp.from1, cp.until1);
  printf("period two %s %s\n", cp.from2, cp.until2);
  std::string days;
  for (int d = 0; d < 7; ++d) {
    if (cp.weekdays & (1 << d)) days += std::string(" ") + CyberPatrolDays[d].value;
  }
  printf("weekdays%s\n", days.empty() ? " none" : days.c_str());
  for (const std::string& u : urls(cp.additionalUrls)) printf("additional-url %s\n", u.c_str());
  for (const std::string& u : urls(cp.exceptionUrls)) printf("exception-url %s\n", u.c_str());
  printf("No list file written: the category list data are not installed.\n");
  return 0;
}
