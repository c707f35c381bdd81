// Shared pieces of the configuration-file library's tests: sets of real
// files in a temporary directory, reading and writing them through the
// library, and the check that a written set loads in the engine as its
// expected text does.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/common/cfgfile.h"
#include "cfg_dump.h"
#include "qel_server.h"

namespace cfgtest {

using Files = std::map<std::string, std::string>;  // name below the directory -> bytes

// A set of files in its own directory.
class SetDir {
 public:
  explicit SetDir(const Files& files = {}) {
    for (const auto& [name, text] : files) dir_.write(name, text);
  }
  std::string path(const std::string& name = "qelproxy.conf") const { return dir_.path() + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const { return dir_.write(name, text); }
  std::string read(const std::string& name = "qelproxy.conf") const { return qeltest::readFile(path(name)); }
  const std::string& root() const { return dir_.path(); }

 private:
  qeltest::TempDir dir_;
};

// A set read with the library and released at the end of the scope.
class Set {
 public:
  explicit Set(const std::string& mainFile) : files_(CfgReadFiles(mainFile.c_str())) {}
  ~Set() {
    if (files_) CfgFreeFiles(files_, 0);
  }
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  CfgFile* get() const { return files_; }
  operator CfgFile*() const { return files_; }
  int write() const { return CfgWriteFiles(files_); }

 private:
  CfgFile* files_;
};

// The texts of a line list, one string a line.
inline std::vector<std::string> texts(const CfgLine* lines) {
  std::vector<std::string> out;
  for (const CfgLine* l = lines; l; l = l->next) out.emplace_back(l->text);
  return out;
}

// A chain of lines the caller owns, each text as given.
inline CfgLine* lines(const std::vector<std::string>& texts) {
  CfgLine* first = CfgNewLines(static_cast<int>(texts.size()));
  CfgLine* l = first;
  for (const std::string& t : texts) {
    snprintf(l->text, sizeof l->text, "%s", t.c_str());
    l = l->next;
  }
  return first;
}

// The n-th line (from 0) of a file of the set.
inline CfgLine* lineAt(CfgFile* file, int n) {
  CfgLine* l = file ? file->first : nullptr;
  for (int i = 0; l && i < n; ++i) l = l->next;
  return l;
}

// The files the engine loaded, from a dump's "file" lines.
inline std::vector<std::string> loadedFiles(const qeltest::CfgDump& dump) {
  std::vector<std::string> names;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 5, "file ") == 0) names.push_back(line.substr(5));
  }
  return names;
}

// Checks that the set written in `written` loads in the engine exactly as
// the expected files do: the same dump, the same error lines.
inline void expectSameLoad(const SetDir& written, const Files& expected, const std::string& main = "qelproxy.conf") {
  SetDir reference(expected);
  qeltest::CfgDump got = qeltest::cfgDump(written.path(main));
  qeltest::CfgDump want = qeltest::cfgDump(reference.path(main));
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.errors, want.errors);
}

}  // namespace cfgtest
