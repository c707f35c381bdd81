// Shared-library loading with the configured-name rules and a search path.
#include "corvlib/dll.h"

#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Loads shared libraries from configured names, trying several spellings in known directories
// before the dynamic loader's own search. HTDll_load splits off a directory part, has
// baseCandidates expand the rest, and opens the first candidate that loads. The search directories
// are shared by all threads and touched only under this lock. A returned handle serves
// HTDll_symbol and ends with HTDll_close.
std::mutex g_dirsLock;
std::vector<std::string> g_dirs;  // front first

// Worked out once, on the first call: a program at /opt/x/bin/prog gives "/opt/x/bin/../lib".
// Empty when the link cannot be read, and callers then skip it.
const std::string& exeLibDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash) + "/../lib";
  }();
  return dir;
}

bool endsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  return strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// The file names a configured base name stands for, in the order tried.
std::vector<std::string> baseCandidates(std::string base) {
  // "Foo.dll" yields Foo.so, libFoo.so, foo.so, libfoo.so; plain "foo" yields just foo.so and
  // libfoo.so, as duplicates are dropped. A name with another dot, like "foo.so.3", keeps its
  // ending.
  if (base.find('.') == std::string::npos) {
    base += ".so";
  } else if (endsWithNoCase(base, ".dll")) {
    base.replace(base.size() - 4, 4, ".so");
  }
  std::string lower = base;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
  std::vector<std::string> out;
  for (const std::string& b : {base, lower}) {
    for (const std::string& n : {b, b.compare(0, 3, "lib") == 0 ? b : "lib" + b}) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

void setError(char* errbuf, size_t errlen, const std::string& text) {
  if (errbuf && errlen) snprintf(errbuf, errlen, "%s", text.c_str());
}

// dlerror clears its message when read, so call this once, straight after the failing call.
std::string loaderError() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace

void* HTDll_load(const char* name, char* errbuf, size_t errlen) {
  if (!name || !*name) {
    setError(errbuf, errlen, "no library name given");
    return nullptr;
  }
  std::string given(name);
  size_t slash = given.rfind('/');
  std::string dirPart = slash == std::string::npos ? std::string() : given.substr(0, slash + 1);
  std::vector<std::string> bases = baseCandidates(slash == std::string::npos ? given : given.substr(slash + 1));

  // Full paths to look at first (only files that exist are opened), then
  // bare names for the dynamic loader's own search.
  std::vector<std::string> paths;
  std::vector<std::string> bare;
  if (!dirPart.empty()) {
    // A name with a directory is looked for there alone; bare stays empty, so neither the search
    // list nor the loader's own search applies.
    for (const std::string& b : bases) paths.push_back(dirPart + b);
  } else {
    std::vector<std::string> dirs;
    {
      std::lock_guard<std::mutex> g(g_dirsLock);
      // Copied so that the lock is not held during dlopen: a library's initialiser that called
      // HTDll_addSearchDir would otherwise deadlock.
      dirs = g_dirs;
    }
    if (!exeLibDir().empty()) {
      dirs.push_back(exeLibDir());
      // The libraries only the engine loads (the TLS adapters).
      dirs.push_back(exeLibDir() + "/qelproxy");
    }
    for (const std::string& d : dirs) {
      for (const std::string& b : bases) paths.push_back(d + "/" + b);
    }
    bare = bases;
  }

  std::string foundError;  // error of a file that exists but did not load
  for (const std::string& p : paths) {
    struct stat st;
    // Skipping absent files keeps "no such file" messages from hiding the error of a file that
    // exists but fails to load.
    if (stat(p.c_str(), &st) != 0) continue;
    // RTLD_NOW makes unresolved functions fail here, where the next candidate can be tried, rather
    // than at their first call.
    if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    if (foundError.empty()) foundError = loaderError();
  }
  std::string firstError;
  for (const std::string& b : bare) {
    if (void* h = dlopen(b.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    if (firstError.empty()) firstError = loaderError();
  }
  // Reached only for a name with a directory, since a failed bare name sets firstError.
  // baseCandidates returns at least one name, so paths is not empty.
  if (foundError.empty() && firstError.empty()) {
    // A path that exists under none of its names: the loader's own words.
    if (void* h = dlopen(paths.front().c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    firstError = loaderError();
  }
  setError(errbuf, errlen, foundError.empty() ? firstError : foundError);
  return nullptr;
}

void* HTDll_symbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

int HTDll_close(void* handle) {
  if (!handle) return -1;
  return dlclose(handle) == 0 ? 0 : -1;
}

int HTDll_addSearchDir(const char* dir) {
  if (!dir || !*dir) return -1;
  std::lock_guard<std::mutex> g(g_dirsLock);
  // Adding a directory again moves it to the front, so the latest one added is searched first.
  // Texts are compared exactly: "/a" and "/a/" are two entries.
  g_dirs.erase(std::remove(g_dirs.begin(), g_dirs.end(), dir), g_dirs.end());
  g_dirs.insert(g_dirs.begin(), dir);
  return 0;
}
