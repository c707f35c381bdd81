// A small certificate authority for the TLS tests, made at test time with
// the openssl program: a CA, server certificates signed by it (key rings:
// one PEM file with the certificate and the private key, plain or
// encrypted with the pass phrase "secret"), a stash file holding that pass
// phrase, and a second CA nobody trusts.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qeltest {

class TestPki {
 public:
  static constexpr const char* kPassPhrase = "secret";

  // The authority of the process (made on first use, removed at exit).
  static TestPki& get() {
    static TestPki pki;
    return pki;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // ca.pem; the trusted authority.
  std::string ca() const { return path("ca.pem"); }
  // A key ring "<name>.pem" for the names of subjectAltName (e.g.
  // "DNS:localhost,IP:127.0.0.1"), signed by the CA (or the rogue CA); the
  // key encrypted with kPassPhrase when `encrypted`. Made once per name.
  std::string keyRing(const std::string& name, const std::string& san, bool encrypted, bool rogue = false) {
    std::string out = path(name + ".pem");
    if (std::filesystem::exists(out)) return out;
    std::string key = path(name + ".key"), csr = path(name + ".csr"), crt = path(name + ".crt"),
                ext = path(name + ".ext");
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    std::string authority = rogue ? "rogue" : "ca";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + csr +
        " -subj /CN=" + name);
    run("openssl x509 -req -in " + csr + " -CA " + path(authority + ".pem") + " -CAkey " + path(authority + ".key") +
        " -CAcreateserial -days 2 -out " + crt + " -extfile " + ext);
    std::string keyPem = key;
    if (encrypted) {
      keyPem = path(name + ".enc.key");
      run("openssl pkey -in " + key + " -aes256 -passout pass:" + std::string(kPassPhrase) + " -out " + keyPem);
    }
    std::ofstream(out) << slurp(crt) << slurp(keyPem);
    return out;
  }
  // The usual server key ring: localhost and 127.0.0.1, encrypted or not.
  std::string server(bool encrypted) {
    return keyRing(encrypted ? "server-enc" : "server", "DNS:localhost,IP:127.0.0.1", encrypted);
  }
  // A stash file holding text, with the given mode.
  std::string stash(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path(name);
    std::ofstream(p) << text << "\n";
    chmod(p.c_str(), mode);
    return p;
  }
  // A file of the given text.
  std::string file(const std::string& name, const std::string& text) const {
    std::string p = path(name);
    std::ofstream(p) << text;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  TestPki() {
    char tmpl[] = "/tmp/qelpkiXXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    if (system("openssl version >/dev/null 2>&1") != 0) {
      error_ = "the openssl program is missing (Debian package openssl)";
      return;
    }
    ok_ = true;
    for (const char* name : {"ca", "rogue"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
          path(std::string(name) + ".key") + " -out " + path(std::string(name) + ".pem") +
          " -days 2 -subj /CN=" + name + "-authority");
    }
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void run(const std::string& command) {
    if (!ok_) return;
    if (system((command + " >/dev/null 2>&1").c_str()) != 0) {
      ok_ = false;
      error_ = "failed: " + command;
    }
  }

  bool ok_ = false;
  std::string error_;
  std::string dir_;
};

}  // namespace qeltest
