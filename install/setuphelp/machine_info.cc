// The installer's look at the machine: host names, group membership, access
// checks, the file-system type under a path and the operating system.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "install/setuphelp/setup_args.h"
#include "install/setuphelp/setuphelp.h"

namespace {

using setuphelp::giveText;
using setuphelp::splitArgs;

// The host name, replaced by its canonical name when the lookup gives one;
// "" when the host name cannot be read.
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return "";
  std::string result = name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    if (found && found->ai_canonname && *found->ai_canonname) result = found->ai_canonname;
    freeaddrinfo(found);
  }
  return result;
}

// The group's id, or false when no group has the name.
bool groupId(const std::string& name, gid_t* gid) {
  std::vector<char> buffer(1024);
  group entry;
  group* found = nullptr;
  for (;;) {
    int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    *gid = found->gr_gid;
    return true;
  }
}

// The access mode of one rights letter on the path: the path itself for r,
// w, x and a; write and search on its parent directory for d. False for a
// letter that names no right.
bool letterCheck(char letter, const std::string& path, std::string* target, int* mode) {
  switch (letter | 0x20) {
    case 'r': *mode = R_OK; break;
    case 'w': *mode = W_OK; break;
    case 'x': *mode = X_OK; break;
    case 'a': *mode = R_OK | W_OK | X_OK; break;
    case 'd': {
      std::string p = path;
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      size_t slash = p.rfind('/');
      *target = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
      *mode = W_OK | X_OK;
      return true;
    }
    default: return false;
  }
  *target = path;
  return true;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the octal escapes of a /proc/self/mountinfo field ("\040" for a
// blank).
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// True when the mount point holds the path (it is the path or one of its
// parent directories).
bool mountHolds(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return true;
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

int GetHostName(void*, int*, char* args) {
  std::string name = hostName();
  if (name.empty()) return 0;
  return giveText(args, name);
}

int QualifyHostName(void*, int*, char* args) {
  if (!args) return 0;
  std::string name = args;
  if (name.find('.') != std::string::npos) return 1;
  std::string local = hostName();
  size_t dot = local.find('.');
  if (dot == std::string::npos) return 1;
  return giveText(args, name + local.substr(dot));
}

int GroupAccess(void*, int*, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.empty()) return 0;
  gid_t gid;
  if (!groupId(a[0], &gid)) return 0;
  if (gid == getegid() || gid == getgid()) return 1;
  // As many supplementary groups as the process has, however many.
  int count = getgroups(0, nullptr);
  if (count <= 0) return 0;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return 1;
  }
  return 0;
}

int CheckFilePermission(void*, int*, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.size() < 2) return 0;
  struct stat st;
  if (lstat(a[0].c_str(), &st) != 0) return 0;
  for (char letter : a[1]) {
    std::string target;
    int mode = 0;
    if (!letterCheck(letter, a[0], &target, &mode)) return 0;
    if (faccessat(AT_FDCWD, target.c_str(), mode, AT_EACCESS) != 0) return 0;
  }
  return 1;
}

int GetVolumeType(void*, int*, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.empty()) return 0;
  char resolved[PATH_MAX];
  if (!realpath(a[0].c_str(), resolved)) return 0;
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return 0;
  // The mount with the longest mount point that holds the path; of mounts
  // on the same point, the last (the one on top).
  std::string best, type;
  std::string line;
  while (std::getline(mounts, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    // id parent major:minor root mount-point options [optional...] - type ...
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    std::string point = unescapeMountField(fields[4]);
    if (!mountHolds(point, resolved) || point.size() < best.size()) continue;
    best = point;
    type = fields[dash + 1];
  }
  if (type.empty()) return 0;
  return giveText(args, type);
}

int GetOSVersion(void*, int*, char* args) {
  if (!args || !*args) return 0;
  utsname names;
  if (uname(&names) != 0) return 0;
  return giveText(args, names.sysname);
}
