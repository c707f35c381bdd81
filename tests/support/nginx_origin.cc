/*
 * Runs nginx as a child process that serves a temporary www directory on a loopback port, for
 * tests that need an HTTP origin. The constructor writes the configuration, spawns nginx and polls
 * the port; the destructor ends the child. In between, files and the access log are read afresh
 * from disk on each call.
 */
#include "nginx_origin.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace qeltest {

namespace {

// A file that can't be opened gives "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

NginxOrigin::NginxOrigin(const std::string& serverDirectives) {
  port_ = freePort();
  for (const char* sub : {"tmp", "logs", "www"}) std::filesystem::create_directories(dir_.path() + "/" + sub);
  const std::string d = dir_.path();
  // With no daemon and no master process, the spawned pid is the serving process itself, so the
  // destructor's SIGTERM and waitpid reach it.
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log " + d + "/logs/error.log;\npid " + d + "/nginx.pid;\n"
      "events { worker_connections 512; }\n"
      "http {\n"
      "  log_format conns '$connection $connection_requests $request $status';\n"
      "  access_log " + d + "/logs/access.log conns;\n"
      "  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n"
      "  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d + "/tmp;\n"
      "  keepalive_requests 1000;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n" +
      serverDirectives + "\n  }\n}\n";
  std::string path = dir_.write("nginx.conf", conf);
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (access(args[0].c_str(), X_OK) != 0) return;
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  // A successful connect shows the port is listening; failed probes add up to about 3 s of sleep
  // (100 times 30 ms).
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    RawClient probe(port_, 200);
    if (probe.connected()) {
      ready_ = true;
      break;
    }
    usleep(30000);
  }
}

NginxOrigin::~NginxOrigin() {
  // kill() with -1 or 0 would signal many processes, not one child.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string NginxOrigin::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxOrigin::put(const std::string& name, const std::string& content) const {
  return dir_.write("www/" + name, content);
}

std::string NginxOrigin::file(const std::string& name) const { return slurp(dir_.path() + "/www/" + name); }

std::string NginxOrigin::accessLog() const { return slurp(dir_.path() + "/logs/access.log"); }

// Counts lines, not occurrences, by plain substring: "/a" also counts a request for "/ab".
int NginxOrigin::requestsFor(const std::string& text) const {
  std::istringstream log(accessLog());
  std::string line;
  int n = 0;
  while (std::getline(log, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qeltest
