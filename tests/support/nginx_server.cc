/*
 * Runs one nginx process for the lifetime of the object. The constructor fills a temporary
 * directory with pages and a configuration, spawns the program and probes the port until a
 * connection succeeds. A missing program or failed start leaves ready_ false, so callers check
 * that first. The destructor ends and reaps the process before dir_ is destroyed.
 */
#include "nginx_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace qeltest {

Nginx::Nginx(const std::map<std::string, std::string>& files, const std::string& serverExtra) {
  port_ = freePort();
  dir_.write("www/index.html", "<html>nginx page</html>\n");
  dir_.write("www/data.txt", std::string(100000, 'd'));
  for (const auto& [name, content] : files) dir_.write("www/" + name, content);
  for (const char* sub : {"tmp", "logs"}) std::filesystem::create_directories(dir_.path() + "/" + sub);
  std::string d = dir_.path();
  std::string extra = serverExtra;
  // The search resumes at the text just inserted: with d = /tmp/x, "root @WWW@/a;" becomes "root
  // /tmp/x/www/a;".
  for (size_t at = extra.find("@WWW@"); at != std::string::npos; at = extra.find("@WWW@", at)) {
    extra.replace(at, 5, d + "/www");
  }
  // With daemon and master_process off, the spawned process is itself the server, so pid_ is the
  // one to signal and reap.
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log " + d + "/logs/error.log;\npid " + d + "/nginx.pid;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  include /etc/nginx/mime.types;\n"
      "  log_format conns '$connection $connection_requests $request';\n"
      "  access_log " + d + "/logs/access.log conns;\n"
      "  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n"
      "  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d + "/tmp;\n"
      "  keepalive_requests 1000;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n"
      "    location /echo { return 200 \"$request_method $uri\\n\"; }\n" + extra + "  }\n}\n";
  std::string path = dir_.write("nginx.conf", conf);
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", path};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (access(args[0].c_str(), X_OK) != 0) return;
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  // Up to 100 probes, 30 ms apart; a failed spawn skips the loop because pid_ is -1.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    RawClient probe(port_, 200);
    if (probe.connected()) {
      ready_ = true;
      break;
    }
    usleep(30000);
  }
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string Nginx::accessLog() const { return readFile(dir_.path() + "/logs/access.log"); }
std::string Nginx::file(const std::string& name) const { return readFile(dir_.path() + "/www/" + name); }

}  // namespace qeltest
