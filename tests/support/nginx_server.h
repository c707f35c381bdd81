// nginx as a real origin server (and as an oracle for HTTP behaviour): one
// foreground process on a free loopback port with its own configuration and
// document root in a temporary directory.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>

#include "qel_server.h"

namespace qeltest {

class Nginx {
 public:
  // `files` go below the document root (name -> content); `serverExtra` is
  // added inside the server block (locations and directives), with @WWW@
  // standing for the document root.
  explicit Nginx(const std::map<std::string, std::string>& files = {}, const std::string& serverExtra = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string accessLog() const;
  std::string file(const std::string& name) const;
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qeltest

#define REQUIRE_NGINX(n) \
  ASSERT_TRUE((n).ready()) << "nginx (Debian package nginx) did not start; scripts/deps installs it"
