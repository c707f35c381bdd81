// Host services on Linux.
#include "server/utils/host_services.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "corvlib/catalog.h"
#include "corvlib/trace.h"
#include "server/utils/engine_messages.h"

namespace {

int store(const std::string& value, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  if (value.empty() || static_cast<int>(value.size()) + 1 > size) return 0;
  memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size()) + 1;
}

std::string installEtc() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.find_last_of('/'));   // the program's directory
  auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) return "";
  return dir.substr(0, slash) + "/etc";
}

}  // namespace

int GetWinDirectory(char* buffer, int size) {
  const char* dir = getenv("QELPROXY_SYSCONFDIR");
  int stored = store(dir && *dir ? dir : "/etc", buffer, size);
  return stored ? stored - 1 : 0;
}

int GetWinRegETCPath(char* buffer, int size) {
  const char* env = getenv("QELPROXY_ETC");
  if (env && *env) return store(env, buffer, size);
  return store(installEtc(), buffer, size);
}

void HTGui_setTitle(HTStartupBlock*, LTHD*) {
  // The server program shows no title bar or menu of ours: nothing to set.
}

const char* GetAboutMsgs(const char** title, const char** about, LTHD*) {
  const char* t = HTMsg(1015);
  const char* a = HTMsg(1017);
  if (title) *title = t;
  if (about) *about = a;
  return a;
}

int HTPipe_create(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : -1; }
