// Message catalogs over POSIX catgets, with registered built-in tables as the
// fallback text.
#include "corvlib/catalog.h"

#include <limits.h>
#include <nl_types.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Finds a message text in a catalog file, or falls back to text registered in memory. A catalog is
// opened at its first use, and the outcome, failure included, is remembered until the directory or
// locale is set or HTCatalog_closeAll runs. One CatalogState behind one lock holds all of this;
// openLocked and retireAll expect their caller to hold that lock. HTCatalog_message looks up the
// registered text first and passes it to HTCatalog_text as the fallback.
constexpr int kMaxCatalog = 16;

struct CatalogState {
  std::mutex lock;
  std::string directory;  // empty: derived from the executable
  std::string locale = "en_US";
  nl_catd open[kMaxCatalog] = {};
  // Set before the files are searched, so a missing catalog costs one search instead of one per
  // message.
  bool tried[kMaxCatalog] = {};
  // Sorted by set and number with one entry per message; the binary search in HTCatalog_builtin
  // depends on it.
  std::vector<HTCatalogEntry> builtins[kMaxCatalog];
  // Catalogs replaced by a change of directory or locale stay open: texts
  // handed out from them remain valid for the life of the process.
  std::vector<nl_catd> retired;
};

CatalogState& state() {
  static CatalogState* s = [] {
    auto* st = new CatalogState;  // never destroyed: texts stay valid at exit
    // catopen reports failure as -1, so the zeros of the initializer would pass for open catalogs.
    for (auto& d : st->open) d = reinterpret_cast<nl_catd>(-1);
    return st;
  }();
  return *s;
}

std::string defaultDirectory() {
  if (const char* env = getenv("QELPROXY_NLS"); env && *env) return env;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "share/qelproxy/nls";
  // readlink writes no terminator; the size passed to it left one byte free for this.
  exe[n] = '\0';
  std::string dir(exe);
  // Two levels are removed, the program's name and its directory: "/opt/q/bin/x" becomes
  // "/opt/q/bin", then "/opt/q".
  dir.erase(dir.find_last_of('/'));
  auto slash = dir.find_last_of('/');
  std::string root = slash == std::string::npos ? "." : dir.substr(0, slash);
  return root + "/share/qelproxy/nls";
}

nl_catd openLocked(CatalogState& st, int catalog) {
  if (catalog < 0 || catalog >= kMaxCatalog) return reinterpret_cast<nl_catd>(-1);
  if (st.tried[catalog]) return st.open[catalog];
  st.tried[catalog] = true;
  std::string dir = st.directory.empty() ? defaultDirectory() : st.directory;
  const std::string name = "/qelproxy" + std::to_string(catalog) + ".cat";
  for (const std::string& loc : {st.locale, std::string("en_US")}) {
    std::string path = dir + "/" + loc + name;
    // The path contains a slash, so catopen takes it as a file name and does not search NLSPATH.
    nl_catd d = catopen(path.c_str(), 0);
    if (d != reinterpret_cast<nl_catd>(-1)) {
      st.open[catalog] = d;
      return d;
    }
  }
  return reinterpret_cast<nl_catd>(-1);
}

void retireAll(CatalogState& st) {
  for (int i = 0; i < kMaxCatalog; ++i) {
    if (st.open[i] != reinterpret_cast<nl_catd>(-1)) st.retired.push_back(st.open[i]);
    st.tried[i] = false;
    st.open[i] = reinterpret_cast<nl_catd>(-1);
  }
}

bool entryLess(const HTCatalogEntry& a, const HTCatalogEntry& b) {
  return a.set != b.set ? a.set < b.set : a.number < b.number;
}

}  // namespace

int HTCatalog_open(int catalog, int) {
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  return openLocked(st, catalog) != reinterpret_cast<nl_catd>(-1);
}

const char* HTCatalog_text(int catalog, int set, int number, const char* builtin) {
  CatalogState& st = state();
  nl_catd d;
  {
    std::lock_guard<std::mutex> g(st.lock);
    // The lock is needed only to get the descriptor. catgets can run after it is released, because
    // a descriptor replaced meanwhile is retired, not closed.
    d = openLocked(st, catalog);
  }
  if (d == reinterpret_cast<nl_catd>(-1)) return builtin;
  // catgets hands back its default argument when the message is missing.
  static const char kMissing[] = "";
  const char* t = catgets(d, set, number, kMissing);
  // The address is compared, not the text, so a message that is present but empty in the catalog
  // is returned as it is.
  return t == kMissing || !t ? builtin : t;
}

const char* HTCatalog_builtin(int catalog, int set, int number) {
  if (catalog < 0 || catalog >= kMaxCatalog) return nullptr;
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  const auto& v = st.builtins[catalog];
  HTCatalogEntry key{set, number, nullptr};
  auto it = std::lower_bound(v.begin(), v.end(), key, entryLess);
  if (it == v.end() || it->set != set || it->number != number) return nullptr;
  return it->text;
}

const char* HTCatalog_message(int catalog, int set, int number) {
  const char* b = HTCatalog_builtin(catalog, set, number);
  // The empty string stands in when no text is registered, so callers get a string and not NULL.
  return HTCatalog_text(catalog, set, number, b ? b : "");
}

void HTCatalog_registerBuiltins(int catalog, const HTCatalogEntry* table, int count) {
  if (catalog < 0 || catalog >= kMaxCatalog || !table || count <= 0) return;
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  auto& v = st.builtins[catalog];
  // Entries are copied but their strings are not, so the registered texts must outlive every use
  // of them.
  v.insert(v.end(), table, table + count);
  std::stable_sort(v.begin(), v.end(), entryLess);
  // A later registration of the same message wins.
  std::vector<HTCatalogEntry> unique;
  for (size_t i = 0; i < v.size(); ++i) {
    // The stable sort leaves equal keys in order of registration, and an entry followed by its
    // equal is skipped. Of two entries for set 1, number 5, only the second is kept.
    if (i + 1 < v.size() && !entryLess(v[i], v[i + 1])) continue;
    unique.push_back(v[i]);
  }
  v.swap(unique);
}

void HTCatalog_setDirectory(const char* directory) {
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  st.directory = directory ? directory : "";
  retireAll(st);
}

void HTCatalog_setLocale(const char* locale) {
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  st.locale = locale && *locale ? locale : "en_US";
  retireAll(st);
}

void HTCatalog_closeAll(void) {
  CatalogState& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  // The next request for a text opens its catalog again.
  retireAll(st);
}
