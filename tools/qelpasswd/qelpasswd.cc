// qelpasswd: the password-file tool of the user forms.
//   qelpasswd VERB PASSWORDFILE [USER [DESCRIPTION]]
// Verbs: Q-create (make an empty file when there is none), Q-adduser,
// Q-check, Q-passwd (a new password for the user) and Q-deluser. Passwords
// come on standard input, one line each, never on the command line. Entries
// are "user:hash:description" lines with the engine's yescrypt hash.
// Exit 0 success, 4 for Q-adduser of an existing user, 1 any other failure.
// A rewrite goes through a temporary file in the same directory, renamed
// over the old one under a lock on "<file>.lock", keeping the file's mode;
// new files get mode 0600.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/auth/password_file.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kExists = 4;

bool hasControlByte(const std::string& s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// One line of standard input, without its line end; false at its end.
bool readPassword(std::string* out) {
  out->clear();
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

// The user name of an entry line as the engine reads it ("" when none).
std::string userOf(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return "";
  size_t b = 0, e = colon;
  while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  return line.substr(b, e - b);
}

// The hash of an entry line.
std::string hashOf(const std::string& line) {
  size_t colon = line.find(':');
  std::string rest = line.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  size_t b = rest.find_first_not_of(" \t");
  size_t e = rest.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : rest.substr(b, e - b + 1);
}

class Lock {
 public:
  explicit Lock(const std::string& file) {
    fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool readLines(const std::string& file, std::vector<std::string>* lines, bool* missing) {
  std::ifstream in(file, std::ios::binary);
  *missing = false;
  if (!in) {
    *missing = errno == ENOENT;
    return *missing;
  }
  std::string line;
  while (std::getline(in, line)) lines->push_back(line);
  return !in.bad();
}

// Writes the lines to a temporary file beside the file and renames it over.
bool writeLines(const std::string& file, const std::vector<std::string>& lines) {
  struct stat st;
  mode_t mode = stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  std::string tmp = file + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), file.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

int usage() {
  fprintf(stderr,
          "usage: qelpasswd Q-create|Q-adduser|Q-check|Q-passwd|Q-deluser PASSWORDFILE [USER [DESCRIPTION]]\n"
          "       passwords are read from standard input, one line each\n");
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return usage();
  std::string verb = argv[1];
  std::string file = argv[2];
  std::string user = argc > 3 ? argv[3] : "";
  std::string description = argc > 4 ? argv[4] : "";
  for (int i = 1; i < argc; ++i) {
    if (hasControlByte(argv[i])) {
      fprintf(stderr, "qelpasswd: an operand holds a control character\n");
      return kFailed;
    }
  }
  if (file.empty()) return usage();
  if (verb == "Q-create") {
    if (argc != 3) return usage();
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return close(fd) == 0 ? kOk : kFailed;
    if (errno == EEXIST) return kOk;
    perror(file.c_str());
    return kFailed;
  }
  bool known = verb == "Q-adduser" || verb == "Q-check" || verb == "Q-passwd" || verb == "Q-deluser";
  if (!known || user.empty() || (verb != "Q-adduser" && argc > 4)) return usage();
  if (user.find(':') != std::string::npos) {
    fprintf(stderr, "qelpasswd: a user name may not hold ':'\n");
    return kFailed;
  }
  std::string password;
  if (verb != "Q-deluser") {
    readPassword(&password);
    if (password.empty() || hasControlByte(password)) {
      fprintf(stderr, "qelpasswd: %s\n",
              password.empty() ? "no password on standard input" : "the password holds a control character");
      return kFailed;
    }
  }

  Lock lock(file);
  if (!lock.held()) {
    fprintf(stderr, "qelpasswd: cannot lock %s.lock\n", file.c_str());
    return kFailed;
  }
  std::vector<std::string> lines;
  bool missing = false;
  if (!readLines(file, &lines, &missing)) {
    perror(file.c_str());
    return kFailed;
  }
  int found = -1;
  for (size_t i = 0; i < lines.size(); ++i)
    if (userOf(lines[i]) == user) found = static_cast<int>(i);

  if (verb == "Q-check") {
    if (found < 0) return kFailed;
    return HTAA_verifyCrypt(password.c_str(), hashOf(lines[found]).c_str()) == 1 ? kOk : kFailed;
  }
  if (verb == "Q-deluser") {
    if (found < 0) return kFailed;
    std::vector<std::string> kept;
    for (const std::string& l : lines)
      if (userOf(l) != user) kept.push_back(l);
    return writeLines(file, kept) ? kOk : kFailed;
  }
  if (verb == "Q-adduser" && found >= 0) return kExists;
  if (verb == "Q-passwd" && found < 0) return kFailed;
  char* hash = HTAA_encryptPasswd(password.c_str());
  explicit_bzero(password.data(), password.size());
  if (!hash || !*hash) {
    free(hash);
    return kFailed;
  }
  if (verb == "Q-adduser") {
    lines.push_back(user + ":" + hash + ":" + description);
  } else {
    // A new password keeps the entry's description.
    std::string& line = lines[found];
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    std::string rest = second == std::string::npos ? "" : line.substr(second);
    line = line.substr(0, first) + ":" + hash + rest;
  }
  free(hash);
  return writeLines(file, lines) ? kOk : kFailed;
}
