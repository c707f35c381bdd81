// Shared pieces of the configuration tests: a temporary directory of
// configuration files, the captured error-log lines, and a fixture that
// gives every test a fresh configuration manager on the test thread.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvlib/lthd.h"
#include "server/config/config.h"
#include "server/config/parsers.h"
#include "server/config/static_config.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"

namespace qeltest {

// A directory that lives as long as the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qelconfXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Writes a file below the directory (sub-directories made) and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

// How often `needle` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The error-log lines (standard error) written while `fn` runs.
template <typename Fn>
std::string errorLines(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// A fresh configuration manager with the core parsers registered; the test
// thread is the loading thread.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    HTSRegisterDaemon();
    HTDaemon_bindLayers();
    lthd = HTThreadCtx_setKind(HT_KIND_MAIN);
    reset();
  }
  // Starts over: no configuration, no files, the static defaults.
  void reset() {
    releaseCurrentConfig(lthd);
    HTConfig_init();
    HTConfig_registerParsers(lthd);
  }
  void TearDown() override { releaseCurrentConfig(lthd); }

  // Loads the files (the first load unless one was done), returning the
  // configuration in force and the error-log lines.
  HTConfigData* load(std::string* errors = nullptr) {
    HTConfigData* c = nullptr;
    std::string lines = errorLines([&] { c = HTConfig_loadAll(lthd); });
    if (errors) *errors = lines;
    return c;
  }
  // Writes one file, lists it and loads it.
  HTConfigData* loadText(const std::string& text, std::string* errors = nullptr) {
    HTConfig_addConfigFile(dir.write("qelproxy.conf", text).c_str(), lthd);
    return load(errors);
  }

  LTHD* lthd = nullptr;
  TempDir dir;
};

}  // namespace qeltest
