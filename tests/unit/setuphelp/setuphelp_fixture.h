// Shared pieces of the installer library's tests: the real libsetuphelp.so
// loaded from the build tree, its exports called as an installer calls
// them, and a child process that runs a check as another user.
#pragma once
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qel_server.h"

namespace setuptest {

using Export = int (*)(void*, int*, char*);

// The library, loaded once for the test program.
inline void* library() {
  static void* handle = [] {
    std::string path = std::string(QEL_BINARY_DIR) + "/lib/libsetuphelp.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    return h;
  }();
  return handle;
}

inline void* symbol(const char* name) {
  void* lib = library();
  void* f = lib ? dlsym(lib, name) : nullptr;
  if (!f) ADD_FAILURE() << "libsetuphelp.so has no export " << name;
  return f;
}

// What one call gave: the result, the text left in the 1024-byte argument
// buffer and the int.
struct Result {
  int rc;
  std::string text;
  int n;
};

// Calls the export with the argument text in a 1024-byte buffer, as an
// installer does.
inline Result call(const char* name, const std::string& args, int n = 0) {
  auto f = reinterpret_cast<Export>(symbol(name));
  if (!f) return {-1, "", n};
  std::vector<char> buffer(1024, '\0');
  EXPECT_LT(args.size(), buffer.size());
  memcpy(buffer.data(), args.data(), std::min(args.size(), buffer.size() - 1));
  int rc = f(nullptr, &n, buffer.data());
  return {rc, buffer.data(), n};
}

// Runs the check in a child process with the user's ids (and only the given
// supplementary groups); the check's int is the child's exit code, -1 when
// the child could not take the ids or did not exit.
inline int runAs(const std::string& user, const std::function<int()>& check, std::vector<gid_t> groups = {}) {
  passwd* pw = getpwnam(user.c_str());
  if (!pw) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Loaded before the ids change: the other user may not reach the build
  // tree the library lies in.
  library();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
    _exit(check() & 0x7f);
  }
  int status = pid < 0 ? -1 : qeltest::waitChild(pid);
  if (status == -1 || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

// Whether the test may take other users' ids (it runs as root).
inline bool canSwitchUsers() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

}  // namespace setuptest
