// nginx as a real origin for proxy tests: on a free loopback port with its
// own configuration in a temporary directory, in the foreground as one
// process. With a key ring (one PEM file with the certificate chain and an
// unencrypted key) it serves HTTPS on that port; `serverDirectives` go into
// its server block. The access log has one line per request:
// "$connection $connection_requests $request $status".
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel_server.h"

extern char** environ;

namespace qeltest {

class Nginx {
 public:
  explicit Nginx(const std::string& keyRing = "", const std::string& serverDirectives = "") : tls_(!keyRing.empty()) {
    port_ = freePort();
    dir_.write("www/index.html", "<html>nginx page</html>\n");
    dir_.write("www/data.txt", std::string(100000, 'd'));
    for (const char* sub : {"tmp", "logs"}) std::filesystem::create_directories(dir_.path() + "/" + sub);
    std::string d = dir_.path();
    std::string listen = "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl" : "");
    std::string tls = tls_ ? "    ssl_certificate " + keyRing + ";\n    ssl_certificate_key " + keyRing + ";\n" : "";
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log " +
        d + "/logs/error.log;\npid " + d +
        "/nginx.pid;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format conns '$connection $connection_requests $request $status';\n"
        "  access_log " +
        d +
        "/logs/access.log conns;\n"
        "  client_body_temp_path " +
        d + "/tmp;\n  proxy_temp_path " + d +
        "/tmp;\n"
        "  fastcgi_temp_path " +
        d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d +
        "/tmp;\n"
        "  keepalive_requests 1000;\n"
        "  server {\n    listen " +
        listen + ";\n    root " + d + "/www;\n" + tls +
        "    location /echo { return 200 \"$request_method $uri\\n\"; }\n" + serverDirectives + "\n  }\n}\n";
    std::string path = dir_.write("nginx.conf", conf);
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (access(args[0].c_str(), X_OK) != 0) return;
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      RawClient probe(port_, 200);
      if (probe.connected()) {
        ready_ = true;
        break;
      }
      usleep(30000);
    }
  }
  ~Nginx() {
    endChild(pid_, SIGTERM);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // The URL of path on this server, by the given host name.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  std::string accessLog() const { return read(dir_.path() + "/logs/access.log"); }
  std::string errorLog() const { return read(dir_.path() + "/logs/error.log"); }
  std::string file(const std::string& name) const { return read(dir_.path() + "/www/" + name); }
  // Writes a file below the document root.
  void put(const std::string& name, const std::string& content) const { dir_.write("www/" + name, content); }
  // Access-log lines that contain the text. nginx writes a request's line
  // after its reply has left, so a proxy may pass the reply on before the
  // line is there: with `expected`, the count is read once that many lines
  // are written (or 5 s have passed), and any more there are then count too.
  int requestsFor(const std::string& text, int expected = 0) const {
    auto count = [&] {
      std::istringstream log(accessLog());
      std::string line;
      int n = 0;
      while (std::getline(log, line)) n += line.find(text) != std::string::npos ? 1 : 0;
      return n;
    };
    if (expected > 0) waitFor([&] { return count() >= expected; }, 5000);
    return count();
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  TempDir dir_;
  bool tls_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

#define REQUIRE_NGINX(n) \
  ASSERT_TRUE((n).ready()) << "nginx (Debian package nginx) did not start; scripts/deps installs it"

}  // namespace qeltest
