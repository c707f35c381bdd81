// The user forms (see user_forms.h).
#include "admin/configforms/user_forms.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "admin/common/cfg_groups.h"
#include "admin/common/form_handlers.h"
#include "corvlib/spawn.h"
#include "server/utils/host_services.h"

extern char** environ;

namespace {

enum : int {
  kMsgPasswdNotChanged = 18,
  kMsgPasswordsDiffer = 19,
  kMsgNoVerification = 20,
  kMsgNoPassword = 22,
  kMsgUserAdded = 23,
  kMsgUserExists = 24,
  kMsgUserAlreadyExists = 25,
  kMsgPasswdChanged = 26,
  kMsgUserDeleted = 27,
  kMsgGroupUpdateFailed = 28,
  kMsgAddUserFailed = 29,
  kMsgGroupAddUnexpected = 30,
  kMsgCreatePasswdFailed = 31,
  kMsgNoPasswdFile = 32,
  kMsgNoGroupFile = 33,
  kMsgNoUserName = 34,
  kMsgUserNotFound = 35,
  kMsgGroupWriteFailed = 36,
  kMsgGroupReadFailed = 37,
  kMsgDelUserFailed = 38,
  kMsgReady = 11,
  kCheckAccountName = 908,  // set 1
};

constexpr int kFormAddUser = 4;
constexpr int kFormDelUser = 13;

// The tool's exit code for an add of a user the file holds already.
constexpr int kToolUserExists = 4;

// The fields the user forms post.
struct UserPost {
  std::string user, password, newPassword, verify, passwdFile, groupFile, group, desc;
};

// One pair of double quotes around the whole value removed.
std::string unquoted(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The common start: status 1, code "0", "Ready", then the walk over the
// posted fields. False when a field was refused.
bool beginUserPost(FormPostField* fields, FormStatus* st, UserPost* u) {
  st->status = 1;
  st->code = "0";
  FormSetMessage(st, kMsgReady);
  return FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormValue(f);
    if (name == "USERNAME" || name == "USERNAMEOE")
      u->user = v;
    else if (name == "CURPASS")
      u->password = v;
    else if (name == "NEWPASS")
      u->newPassword = v;
    else if (name == "VERPASS")
      u->verify = v;
    else if (name == "PASSWDFILE")
      u->passwdFile = v;
    else if (name == "GROUPFILE")
      u->groupFile = unquoted(v);
    else if (name == "GROUP")
      u->group = v;
    else if (name == "DESC")
      u->desc = v;
  });
}

// Every processor ends with status 0 and one message; code "1" on success.
void finish(FormStatus* st, bool done, int message, const std::vector<std::string>& arguments = {}) {
  st->status = 0;
  st->code = done ? "1" : "3";
  FormSetMessageArgs(st, message, arguments);
}

// The first missing value of the list, with the message that reports it.
struct Required {
  const std::string* value;
  int message;
};
bool missing(FormStatus* st, std::initializer_list<Required> list) {
  for (const Required& r : list) {
    if (r.value->empty()) {
      finish(st, false, r.message);
      return true;
    }
  }
  return false;
}

// The directory this program was started from ("" when unknown).
std::string programDirectory() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Runs the password-file tool of this program's directory with the verb,
// the password file (one pair of quotes removed) and the operands, the
// password (when given) on its standard input, so that no password shows
// in the process list and no value can add an argument. Its exit code, or
// -1 when it could not be started or did not exit.
int runPasswordTool(const char* verb, const std::string& file, const std::vector<std::string>& operands,
                    const std::string* password = nullptr) {
  std::string tool = programDirectory() + "/qelpasswd";
  std::vector<std::string> words = {tool, verb, unquoted(file)};
  words.insert(words.end(), operands.begin(), operands.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  if (password && pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (password)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The tool's output must not reach the page this program prints.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (password) {
    close(in[0]);
    if (rc == 0) {
      // A tool that ends before reading must not end this program.
      struct sigaction ignore = {}, old = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, &old);
      std::string line = *password + "\n";
      for (size_t done = 0; done < line.size();) {
        ssize_t n = write(in[1], line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      explicit_bzero(line.data(), line.size());
      sigaction(SIGPIPE, &old, nullptr);
    }
    close(in[1]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The protection directory joined with the file name.
std::string defaultFile(const char* name) {
  std::string dir;
  const char* protect = getenv("QELPROXY_PROTECT");
  if (protect && *protect) {
    dir = protect;
  } else {
    char etc[PATH_MAX];
    if (GetWinRegETCPath(etc, sizeof etc) > 0) dir = etc;
  }
  if (dir.empty()) return name;
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + name;
}

}  // namespace

bool FormUserNameAllowed(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != '-') return false;
  }
  for (const char* word : {"Users", "All", "Anybody", "Anyone", "Anonymous"})
    if (strcasecmp(name.c_str(), word) == 0) return false;
  return true;
}

void FormPage_USERS(FormTemplate* t, FormStatus* st, int formId, const char*) {
  bool withGroup = formId == kFormAddUser || formId == kFormDelUser;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k == 0)
      FormPrintLine(line, defaultFile("webadmin.passwd").c_str());
    else if (k == 1 && withGroup)
      FormPrintLine(line, defaultFile("webadmin.group").c_str());
    else if (k == (withGroup ? 2 : 1))
      FormPrintStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

void FormPost_ADDUSER(FormPostField* fields, FormStatus* st, CfgFile*) {
  UserPost u;
  if (!beginUserPost(fields, st, &u)) return;
  // A name that is no plain name would change what the group line means
  // to the engine (a list, an address part, or everybody).
  if ((!u.user.empty() && !FormUserNameAllowed(u.user)) || (!u.group.empty() && !FormUserNameAllowed(u.group))) {
    FormRefuse(st, kCheckAccountName);
    return;
  }
  if (missing(st, {{&u.user, kMsgNoUserName},
                   {&u.password, kMsgNoPassword},
                   {&u.verify, kMsgNoVerification},
                   {&u.passwdFile, kMsgNoPasswdFile},
                   {&u.groupFile, kMsgNoGroupFile}}))
    return;
  if (u.desc.empty()) u.desc = "webuser";
  if (u.password != u.verify) return finish(st, false, kMsgPasswordsDiffer);
  if (!exists(unquoted(u.passwdFile))) {
    int rc = runPasswordTool("Q-create", u.passwdFile, {});
    if (rc != 0) return finish(st, false, kMsgCreatePasswdFailed, {std::to_string(rc)});
  }
  int rc = runPasswordTool("Q-adduser", u.passwdFile, {u.user, u.desc}, &u.password);
  if (rc == kToolUserExists) return finish(st, false, kMsgUserAlreadyExists, {u.user, u.passwdFile});
  if (rc != 0) return finish(st, false, kMsgAddUserFailed, {u.user});
  int g = CfgAddUserToGrp(u.user.c_str(), u.group.c_str(), u.groupFile.c_str());
  if (g == 0) return finish(st, true, kMsgUserAdded, {u.user});
  if (g == 1) return finish(st, false, kMsgGroupUpdateFailed, {u.groupFile});
  finish(st, false, kMsgGroupAddUnexpected, {std::to_string(g)});
}

void FormPost_CHKUSER(FormPostField* fields, FormStatus* st, CfgFile*) {
  UserPost u;
  if (!beginUserPost(fields, st, &u)) return;
  if (missing(st, {{&u.user, kMsgNoUserName}, {&u.password, kMsgNoPassword}, {&u.passwdFile, kMsgNoPasswdFile}}))
    return;
  if (runPasswordTool("Q-check", u.passwdFile, {u.user}, &u.password) == 0)
    return finish(st, true, kMsgUserExists, {u.user});
  finish(st, false, kMsgUserNotFound, {u.user, u.passwdFile});
}

void FormPost_CHPASSWD(FormPostField* fields, FormStatus* st, CfgFile*) {
  UserPost u;
  if (!beginUserPost(fields, st, &u)) return;
  if (missing(st, {{&u.user, kMsgNoUserName},
                   {&u.newPassword, kMsgNoPassword},
                   {&u.verify, kMsgNoVerification},
                   {&u.passwdFile, kMsgNoPasswdFile}}))
    return;
  if (u.newPassword != u.verify) return finish(st, false, kMsgPasswordsDiffer);
  if (runPasswordTool("Q-passwd", u.passwdFile, {u.user}, &u.newPassword) == 0)
    return finish(st, true, kMsgPasswdChanged, {u.user, u.passwdFile});
  finish(st, false, kMsgPasswdNotChanged, {u.user});
}

void FormPost_DELUSER(FormPostField* fields, FormStatus* st, CfgFile*) {
  UserPost u;
  if (!beginUserPost(fields, st, &u)) return;
  if (missing(st, {{&u.user, kMsgNoUserName}})) return;
  if (runPasswordTool("Q-deluser", u.passwdFile, {u.user}) != 0) return finish(st, false, kMsgDelUserFailed, {u.user});
  switch (CfgDelUserFromGrp(u.user.c_str(), u.groupFile.c_str())) {
    case 0: return finish(st, true, kMsgUserDeleted, {u.user, u.groupFile, u.passwdFile});
    case 1: return finish(st, false, kMsgGroupReadFailed, {u.groupFile});
    case 2: return finish(st, false, kMsgGroupWriteFailed, {u.groupFile});
    default: return finish(st, false, kMsgDelUserFailed, {u.user});
  }
}
