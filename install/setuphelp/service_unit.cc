// The server program as the systemd service qelproxy.service: writing and
// reconfiguring its unit, its system account and directories, and stopping,
// starting and removing it through systemctl.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/setuphelp/commands.h"
#include "install/setuphelp/setup_args.h"
#include "install/setuphelp/setuphelp.h"

namespace {

using setuphelp::runProgram;

constexpr const char* kUnitName = "qelproxy.service";

std::string envOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

std::string unitPath() { return envOr("QELPROXY_UNIT_DIR", "/etc/systemd/system") + "/" + kUnitName; }

// Runs systemctl (QELPROXY_SYSTEMCTL) with the words: true when it exited 0.
bool systemctl(std::vector<std::string> words) {
  words.insert(words.begin(), envOr("QELPROXY_SYSTEMCTL", "systemctl"));
  return runProgram(words) == 0;
}

// A value as a unit file must hold it: systemd expands '%' specifiers, so
// every '%' is doubled and the value stays what was given.
std::string unitValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The service account and its primary group.
struct Account {
  std::string user;
  std::string group;
  uid_t uid;
  gid_t gid;
};

bool findAccount(const std::string& name, Account* out) {
  std::vector<char> buffer(4096);
  passwd entry;
  passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return false;
  out->user = found->pw_name;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  group g;
  group* foundGroup = nullptr;
  std::vector<char> groupBuffer(4096);
  while (getgrgid_r(out->gid, &g, groupBuffer.data(), groupBuffer.size(), &foundGroup) == ERANGE) {
    groupBuffer.resize(groupBuffer.size() * 2);
  }
  out->group = foundGroup ? foundGroup->gr_name : std::to_string(out->gid);
  return true;
}

// The service account (QELPROXY_SERVICE_USER), made as a system account
// with a group of its own (or the group of its name, when there is one)
// when it is missing, as Debian packages make theirs.
bool serviceAccount(Account* out) {
  std::string name = envOr("QELPROXY_SERVICE_USER", "qelproxy");
  if (findAccount(name, out)) return true;
  // A group of the account's name that exists already becomes its group.
  const bool groupExists = getgrnam(name.c_str()) != nullptr;
  std::vector<std::string> words = {envOr("QELPROXY_USERADD", "useradd"), "--system"};
  if (groupExists) {
    words.insert(words.end(), {"--gid", name});
  } else {
    words.push_back("--user-group");
  }
  words.insert(words.end(), {"--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name});
  int rc = runProgram(words);
  return rc == 0 && findAccount(name, out);
}

// The owner ownEntry gives entries to (nftw's callback takes no data; the
// installer calls the library from one thread).
uid_t g_ownerUid;
gid_t g_ownerGid;

// Gives a directory or a file to the account. A symbolic link is left as it
// is and a file with more than one name is skipped, so that no link placed
// inside can hand a file elsewhere to the account.
int ownEntry(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind == FTW_SL || kind == FTW_SLN) return 0;
  if (kind != FTW_D && kind != FTW_DP && kind != FTW_F) return -1;
  if (kind == FTW_F && (!S_ISREG(st->st_mode) || st->st_nlink > 1)) return 0;
  return fchownat(AT_FDCWD, path, g_ownerUid, g_ownerGid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

// Makes the directory (and its parents) when missing.
bool makeDirectory(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The installation's cache, log and run directories (var/cache, var/log
// and var/run below QELPROXY_HOME, else below the directory above the
// binary's), made when missing and given, with what they hold, to the
// account. False for an installation in the root directory.
bool ownDirectories(const std::string& program, const Account& account) {
  std::string home = envOr("QELPROXY_HOME", "");
  if (home.empty()) {
    std::string dir = program.substr(0, program.rfind('/'));
    size_t up = dir.rfind('/');
    home = up == 0 || up == std::string::npos ? "/" : dir.substr(0, up);
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The system's own /var is no installation's to give away.
  if (home == "/" || home.empty()) return false;
  g_ownerUid = account.uid;
  g_ownerGid = account.gid;
  for (const char* sub : {"var/cache", "var/log", "var/run"}) {
    std::string dir = home + "/" + sub;
    if (!makeDirectory(dir) || nftw(dir.c_str(), ownEntry, 16, FTW_PHYS | FTW_MOUNT) != 0) return false;
  }
  return true;
}

bool readText(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Writes the file through a temporary file in its directory, flushed and
// renamed over it, so that the unit is never seen half written.
bool writeText(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dirFd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

std::string newUnit(const std::string& description, const std::string& binary, const Account& account) {
  return "[Unit]\nDescription=" + unitValue(description) +
         "\n\n[Service]\nType=notify\nExecStart=" + unitValue(binary) + "\nUser=" + account.user +
         "\nGroup=" + account.group +
         "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n\n[Install]\nWantedBy=multi-user.target\n";
}

// The key of a unit line ("Description" of "Description=x"), "" for a line
// without '=' or a comment.
std::string keyOf(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#' || line[start] == ';') return "";
  size_t eq = line.find('=', start);
  if (eq == std::string::npos) return "";
  size_t end = line.find_last_not_of(" \t", eq - 1);
  return end == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
}

// The unit's text with its first Description= line of [Unit] and its first
// ExecStart= line of [Service] set to the new values; every other line
// stays as it is. A missing line is added at the head of its section (and
// a missing section at the end of the text).
std::string reconfigure(const std::string& text, const std::string& description, const std::string& binary) {
  struct Setting {
    const char* section;
    const char* key;
    std::string line;
    bool done;
  } settings[] = {{"[Unit]", "Description", "Description=" + unitValue(description), false},
                  {"[Service]", "ExecStart", "ExecStart=" + unitValue(binary), false}};
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string trimmed = lines[i].substr(0, lines[i].find_last_not_of(" \t\r") + 1);
    if (!trimmed.empty() && trimmed[0] == '[') {
      section = trimmed;
      continue;
    }
    for (Setting& s : settings) {
      if (!s.done && section == s.section && keyOf(lines[i]) == s.key) {
        bool cr = !lines[i].empty() && lines[i].back() == '\r';
        lines[i] = s.line + (cr ? "\r" : "");
        s.done = true;
      }
    }
  }
  for (Setting& s : settings) {
    if (s.done) continue;
    size_t i = 0;
    while (i < lines.size() && lines[i].substr(0, lines[i].find_last_not_of(" \t\r") + 1) != s.section) ++i;
    if (i < lines.size()) {
      lines.insert(lines.begin() + static_cast<long>(i) + 1, s.line);
    } else {
      if (!lines.empty() && !lines.back().empty()) lines.push_back("");
      lines.push_back(s.section);
      lines.push_back(s.line);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || (!text.empty() && text.back() == '\n') || text.empty()) out += '\n';
  }
  return out;
}

}  // namespace

int SetupService(void*, int* n, char* args) {
  std::vector<std::string> a = setuphelp::splitArgs(args);
  const std::string path = unitPath();
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  auto fail = [&]() {
    if (n) *n = exists ? 1 : 0;
    return 0;
  };
  if (a.size() < 3) return fail();
  // No field may hold a line break or another control character, which
  // could add lines of its own to the unit.
  for (size_t i = 0; i < 3; ++i) {
    if (setuphelp::hasControl(a[i])) return fail();
  }
  const std::string& binary = a[0];
  const std::string& description = a[2];
  std::string program = binary.substr(0, binary.find(' '));
  if (program.empty() || program[0] != '/') return fail();
  Account account;
  if (!serviceAccount(&account) || !ownDirectories(program, account)) return fail();
  std::string text;
  if (exists) {
    if (!readText(path, &text)) return fail();
    text = reconfigure(text, description, binary);
  } else {
    text = newUnit(description, binary, account);
  }
  if (!writeText(path, text)) return fail();
  if (!systemctl({"daemon-reload"}) || !systemctl({"enable", kUnitName})) return fail();
  return 1;
}

int StopService(void*, int*, char*) { return systemctl({"stop", kUnitName}) ? 1 : 0; }

int StartupService(void*, int*, char*) { return systemctl({"start", "--no-block", kUnitName}) ? 1 : 0; }

int UninstInitialize(int) {
  systemctl({"stop", kUnitName});
  systemctl({"disable", kUnitName});
  unlink(unitPath().c_str());
  systemctl({"daemon-reload"});
  return 0;
}
