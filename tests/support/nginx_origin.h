// nginx as a real origin server for proxy tests: one foreground process on
// a free loopback port with its own configuration and document root in a
// temporary directory. Its access log has one line per request:
// "$connection $connection_requests $request $status".
#pragma once
#include <sys/types.h>

#include <string>

#include "qel_server.h"

namespace qeltest {

class NginxOrigin {
 public:
  // `serverDirectives` go into the server block (locations, expires, ...).
  explicit NginxOrigin(const std::string& serverDirectives = "");
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Writes a file below the document root; its path.
  std::string put(const std::string& name, const std::string& content) const;
  std::string file(const std::string& name) const;
  std::string accessLog() const;
  // Access-log lines whose request contains the text.
  int requestsFor(const std::string& text) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qeltest

#define REQUIRE_NGINX(n) \
  ASSERT_TRUE((n).ready()) << "nginx (Debian package nginx) did not start; scripts/deps installs it"
