// Trace control and the trace writer.
#include "corvlib/trace.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "corvlib/pool.h"

namespace {

// Holds the trace switches, the trace file and the route of the error log. The setters write
// per-component flags in g_control, derive the summary flag "on" from them, and pass the state of
// the store component on to callbacks that set or clear a mask. Trace text goes through vtfprintf,
// which puts the trace file in place of stderr while one is open; error log text takes the same
// path unless a writer is installed. The switches are relaxed atomics and are read without a lock,
// while g_fileLock covers the file and its name.
HTTraceControl g_control;

// Component names and the module each belongs to. The name of a component
// is also accepted as a module of its own by HTTrace_setModule.
struct ComponentRow {
  int number;
  const char* name;
  const char* module;
};

// Built from the .def list, with the array size fixed separately: a row missing from the list
// leaves a zero-filled row at the end, whose number 0 does not match its index and fails the check
// below.
constexpr ComponentRow kComponents[HT_TRACE_COMPONENTS] = {
#define HT_TRACE_COMPONENT(number, name, text, module) {number, text, module},
#include "corvlib/trace_components.def"
#undef HT_TRACE_COMPONENT
};

// Row n is component n, and each code name is its page name in capitals.
constexpr bool rowsInOrder() {
  for (int i = 0; i < HT_TRACE_COMPONENTS; ++i) {
    if (kComponents[i].number != i) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "trace components out of order or missing");
// Compares at compile time and changes only a to z, so other characters must be the same in both.
// Both texts must end together: "STORE" fits "store", but "STOR" does not.
constexpr bool sameInCapitals(const char* code, const char* text) {
  for (; *code && *text; ++code, ++text) {
    if (*code != (*text >= 'a' && *text <= 'z' ? *text - 'a' + 'A' : *text)) return false;
  }
  return *code == *text;
}
#define HT_TRACE_COMPONENT(number, name, text, module) \
  static_assert(sameInCapitals(#name, text), "HT_TRACE_" #name " is not named after " text);
#include "corvlib/trace_components.def"
#undef HT_TRACE_COMPONENT

// The component whose state the cache store's trace mask follows.
constexpr int kStoreComponent = HT_TRACE_STORE;

std::atomic<HTTraceMaskFn> g_maskSet{nullptr};
std::atomic<HTTraceMaskFn> g_maskClear{nullptr};

// Brings the store's mask in line with the "store" component.
void applyStoreMask() {
  const bool on = g_control.component[kStoreComponent].load(std::memory_order_relaxed) != 0;
  // Either callback may still be null, and then nothing is called. The callback gets all bits at
  // once, since the component is simply on or off.
  if (HTTraceMaskFn fn = (on ? g_maskSet : g_maskClear).load(std::memory_order_acquire)) fn(~0u);
}

std::mutex g_fileLock;  // guards the trace file and whole-line writes
FILE* g_file = nullptr;
std::string g_fileName;

std::atomic<HTErrorLogWriter> g_errorWriter{nullptr};
std::atomic<int> g_errorEcho{0};

// Keeps "on" equal to the OR of the component flags. Call it after changing single flags, or the
// summary and the store's mask go stale.
void recomputeOn() {
  int any = 0;
  for (auto& c : g_control.component) {
    if (c.load(std::memory_order_relaxed)) {
      any = 1;
      break;
    }
  }
  g_control.on.store(any, std::memory_order_relaxed);
  applyStoreMask();
}

}  // namespace

HTTraceControl* HTTrace_control(int) { return &g_control; }

HTTraceControl* RT_traceSetup(void) {
  // Looked up once and kept; later calls return the same pointer.
  static HTTraceControl* const kept = HTTrace_control(0);
  return kept;
}

int HTTrace_isOn(int component) { return HTTRACE_ON(static_cast<HTTraceComponent>(component)) ? 1 : 0; }

int HTTrace_isOnAt(int component, int level) {
  return HTTrace_isOn(component) && g_control.level.load(std::memory_order_relaxed) >= level;
}

int HTTrace_level(void) { return g_control.level.load(std::memory_order_relaxed); }

void HTTrace_setLevel(int level) { g_control.level.store(level < 0 ? 0 : level, std::memory_order_relaxed); }

void HTTrace_setComponent(int component, int on) {
  if (component < 0 || component >= HT_TRACE_COMPONENTS) return;
  g_control.component[component].store(on ? 1 : 0, std::memory_order_relaxed);
  recomputeOn();
}

void HTTrace_setAll(int on) {
  for (auto& c : g_control.component) c.store(on ? 1 : 0, std::memory_order_relaxed);
  // The summary follows directly from the one value given to all flags, so no scan is needed.
  g_control.on.store(on ? 1 : 0, std::memory_order_relaxed);
  applyStoreMask();
}

int HTTrace_setModule(const char* module, int on) {
  if (!module || !*module) return 0;
  int found = 0;
  for (int i = 0; i < HT_TRACE_COMPONENTS; ++i) {
    // Case is ignored, and one call can switch several rows: a module name reaches all components
    // that belong to it, a component name reaches its own row. The result tells whether anything
    // matched.
    if (strcasecmp(kComponents[i].module, module) == 0 || strcasecmp(kComponents[i].name, module) == 0) {
      g_control.component[i].store(on ? 1 : 0, std::memory_order_relaxed);
      found = 1;
    }
  }
  if (found) recomputeOn();
  return found;
}

void HTSSL_setCallbackB(HTTraceMaskFn setBits) {
  g_maskSet.store(setBits, std::memory_order_release);
  // Applied at once, so a callback installed after tracing was switched on still learns the
  // current state.
  applyStoreMask();
}

void HTSSL_setCallbackA(HTTraceMaskFn clearBits) {
  g_maskClear.store(clearBits, std::memory_order_release);
  applyStoreMask();
}

int HTTrace_componentInfo(int component, HTTraceComponentInfo* info) {
  if (component < 0 || component >= HT_TRACE_COMPONENTS) return -1;
  // A null info is allowed and makes this a plain range check. The strings handed out are literals
  // from the table, so the caller must not free them.
  if (info) {
    info->number = component;
    info->name = kComponents[component].name;
    info->module = kComponents[component].module;
  }
  return component;
}

int HTTrace_setFile(const char* path) {
  std::lock_guard<std::mutex> g(g_fileLock);
  if (!path || !*path) {
    if (g_file) fclose(g_file);
    g_file = nullptr;
    g_fileName.clear();
    return 0;
  }
  // The new file is opened before the old one is closed, so a failed open returns -1 with the old
  // trace still running. Mode "a" keeps earlier contents, and "e" keeps the descriptor from being
  // inherited across exec.
  FILE* f = fopen(path, "ae");
  if (!f) return -1;
  setvbuf(f, nullptr, _IOLBF, 0);
  if (g_file) fclose(g_file);
  g_file = f;
  g_fileName = path;
  return 0;
}

const char* HTTrace_fileName(void) {
  std::lock_guard<std::mutex> g(g_fileLock);
  return g_fileName.empty() ? nullptr : g_fileName.c_str();
}

void HTTrace_close(void) { HTTrace_setFile(nullptr); }

int vtfprintf(FILE* stream, const char* format, va_list args) {
  if (!format) return 0;
  char small[1024];
  va_list copy;
  // The arguments may be needed twice, and a va_list cannot be read again once vsnprintf has used
  // it, so the first pass works on a copy.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return n;
  std::string big;
  const char* text = small;
  // A result of 1023 still fits with its NUL; 1024 does not, and is formatted again into 1025
  // bytes.
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, args);
    text = big.c_str();
  }
  std::lock_guard<std::mutex> g(g_fileLock);
  // Only text meant for stderr moves to the trace file; a caller's own stream is left as it is.
  FILE* out = (stream == stderr && g_file) ? g_file : (stream ? stream : stderr);
  fwrite(text, 1, static_cast<size_t>(n), out);
  if (out == stderr) fflush(out);
  return n;
}

int tfprintf(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vtfprintf(stream, format, ap);
  va_end(ap);
  return n;
}

int HTTrace_isCredentialHeader(const char* name, size_t length) {
  if (!name) return 0;
  for (std::string_view c : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
    // The length is compared first, so "Cookie2" does not pass as "Cookie", and the name need not
    // end in a NUL.
    if (length == c.size() && strncasecmp(name, c.data(), length) == 0) return 1;
  }
  return 0;
}

const char* HTTrace_headerText(const char* section, LTHD* lthd) {
  if (!section) return "(null)";
  std::string_view rest(section);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // The line keeps its newline, so the pieces join up again unchanged; a last line without one
    // is taken whole.
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    size_t colon = line.find(':');
    // A line without a colon, such as a request line with a plain path, gets an empty name and is
    // copied as it stands.
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty() && HTTrace_isCredentialHeader(name.data(), name.size())) {
      // The line's own ending stays, so that the trace keeps its shape.
      size_t body = line.find_last_not_of("\r\n");
      // "Cookie: a=1\r\n" comes out as "Cookie: (hidden)\r\n".
      out.append(line.substr(0, colon + 1));
      out += " (hidden)";
      out.append(line.substr(body == std::string_view::npos ? line.size() : body + 1));
    } else {
      out.append(line);
    }
  }
  return HTPool_strdup(out.c_str(), lthd);
}

void HTErrorLog_setWriter(HTErrorLogWriter writer) { g_errorWriter.store(writer); }

void HTErrorLog_write(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  HTErrorLogWriter w = g_errorWriter.load();
  if (w) {
    w(format, ap);
  } else {
    // Naming stderr here means that error text lands in the trace file while one is open.
    vtfprintf(stderr, format, ap);
  }
  va_end(ap);
}

void HTErrorLog_echo(int on) { g_errorEcho.store(on ? 1 : 0); }
int HTErrorLog_echoing(void) { return g_errorEcho.load(); }
