// Runs a form program as a CGI program: a given environment and standard
// input, its exit code and everything it printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "qel_server.h"

namespace formsrun {

struct FormsRun {
  int exitCode = -1;
  std::string out;
};

using Env = std::map<std::string, std::string>;

// Runs configforms (or the program given) with exactly this environment
// and standard input.
inline FormsRun runForms(const Env& env, const std::string& input = "", const std::string& path = QEL_CONFIGFORMS) {
  qeltest::TempDir dir;
  std::string in = dir.write("stdin", input);
  std::string out = dir.path() + "/stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  FormsRun r;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    int status = qeltest::waitChild(pid);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = qeltest::readFile(out);
  return r;
}

// The status block's message of a page.
inline std::string messageOf(const std::string& page) {
  const std::string open = "id=\"message\">";
  size_t p = page.find(open);
  if (p == std::string::npos) return "";
  p += open.size();
  return page.substr(p, page.find("</p>", p) - p);
}

// The CGI environment of a logged-in administrator's post of the body from
// the server's own page.
inline Env adminPost(const std::string& serverRoot, const std::string& ruleFile, const std::string& pathInfo,
                     const std::string& body) {
  return {{"SERVER_ROOT", serverRoot},     {"RULE_FILE", ruleFile},
          {"REQUEST_METHOD", "POST"},      {"CONTENT_LENGTH", std::to_string(body.size())},
          {"PATH_INFO", pathInfo},         {"REMOTE_USER", "admin"},
          {"HTTP_HOST", "127.0.0.1:8081"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"}};
}

// The run, with a failure when the program did not end with 0 (a crash,
// or a sanitizer's report, shows there).
inline FormsRun checked(FormsRun r) {
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r;
}

inline std::string codeOf(const std::string& page) {
  size_t p = page.find("data-code=\"");
  return p == std::string::npos ? "" : page.substr(p + 11, page.find('"', p + 11) - p - 11);
}

}  // namespace formsrun
