// Shared-library loading: the configured-name rules, the search path and
// the error texts, with a tiny module built next to the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvlib/dll.h"

namespace fs = std::filesystem;

namespace {

class Dll : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvdll.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A copy of the test module under a relative name below the root.
  fs::path place(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(QEL_DLLTEST_MODULE, p);
    return p;
  }

  // The file a handle was loaded from.
  static fs::path origin(void* handle) {
    Dl_info info{};
    void* sym = HTDll_symbol(handle, "dlltest_answer");
    if (!sym || !dladdr(sym, &info) || !info.dli_fname) return {};
    return fs::weakly_canonical(info.dli_fname);
  }

  fs::path root_;
};

TEST_F(Dll, NameRules) {
  struct Case {
    const char* dir;  // directory below the root, added to the search path
    std::vector<const char*> files;
    std::string name;    // as configured ("@" stands for the root)
    const char* loaded;  // file below the root that must be loaded
  } cases[] = {
      {"a", {"plain.so"}, "plain", "a/plain.so"},                        // suffix added
      {"b", {"legacy.so"}, "legacy.dll", "b/legacy.so"},                 // .dll becomes .so
      {"c", {"legacy2.so"}, "LEGACY2.DLL", "c/legacy2.so"},              // any case
      {"d", {"libprefixed.so"}, "prefixed", "d/libprefixed.so"},         // lib prefix
      {"e", {"libhttpdapi.so"}, "HTTPDAPI", "e/libhttpdapi.so"},         // prefix and lower case
      {"f", {"both.so", "libboth.so"}, "both", "f/both.so"},             // name as given first
      {"g", {"ver.so.1"}, "ver.so.1", "g/ver.so.1"},                     // other suffixes kept
      {"h", {"sub/pathmod.so"}, "@/h/sub/pathmod", "h/sub/pathmod.so"},  // a path
      {"i", {"sub/libpathlib.so"}, "@/i/sub/Pathlib.dll", "i/sub/libpathlib.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : c.files) place(std::string(c.dir) + "/" + f);
    std::string name = c.name;
    if (name[0] == '@') {
      name = root_.string() + name.substr(1);
    } else {
      ASSERT_EQ(HTDll_addSearchDir((root_ / c.dir).c_str()), 0);
    }
    char err[255] = "";
    void* h = HTDll_load(name.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(origin(h), fs::weakly_canonical(root_ / c.loaded));
    auto answer = reinterpret_cast<int (*)(void)>(HTDll_symbol(h, "dlltest_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(HTDll_symbol(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(HTDll_close(h), 0);
  }
}

TEST_F(Dll, RelativePathIsTakenFromTheWorkingDirectory) {
  place("rel/relmod.so");
  std::string rel = fs::relative(root_ / "rel" / "relmod", fs::current_path()).string();
  ASSERT_NE(rel.find('/'), std::string::npos);
  char err[255] = "";
  void* h = HTDll_load(rel.c_str(), err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(origin(h), fs::weakly_canonical(root_ / "rel/relmod.so"));
  HTDll_close(h);
}

TEST_F(Dll, LatestSearchDirectoryComesFirst) {
  fs::path one = place("one/order.so").parent_path();
  fs::path two = place("two/order.so").parent_path();
  ASSERT_EQ(HTDll_addSearchDir(one.c_str()), 0);
  ASSERT_EQ(HTDll_addSearchDir(two.c_str()), 0);
  char err[255] = "";
  void* h = HTDll_load("order", err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(origin(h), fs::weakly_canonical(two / "order.so"));
  HTDll_close(h);
  // Adding a directory again moves it to the front.
  ASSERT_EQ(HTDll_addSearchDir(one.c_str()), 0);
  h = HTDll_load("order", err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(origin(h), fs::weakly_canonical(one / "order.so"));
  HTDll_close(h);
  EXPECT_EQ(HTDll_addSearchDir(""), -1);
  EXPECT_EQ(HTDll_addSearchDir(nullptr), -1);
}

TEST_F(Dll, FailuresReportTheLoadersText) {
  // A file that is there but is no library: its own error, not "not found".
  fs::create_directories(root_ / "bad");
  std::ofstream(root_ / "bad" / "broken.so") << "not a library\n";
  ASSERT_EQ(HTDll_addSearchDir((root_ / "bad").c_str()), 0);
  char err[255] = "";
  EXPECT_EQ(HTDll_load("broken", err, sizeof err), nullptr);
  EXPECT_NE(strstr(err, "broken.so"), nullptr) << err;
  EXPECT_EQ(strstr(err, "cannot open shared object file"), nullptr) << err;

  // Nothing anywhere: the error for the first name tried.
  EXPECT_EQ(HTDll_load("corvtest_nosuchmodule", err, sizeof err), nullptr);
  EXPECT_NE(strstr(err, "corvtest_nosuchmodule.so"), nullptr) << err;
  EXPECT_NE(strstr(err, "cannot open shared object file"), nullptr) << err;
  std::string missing = (root_ / "nowhere" / "x").string();
  EXPECT_EQ(HTDll_load(missing.c_str(), err, sizeof err), nullptr);
  EXPECT_NE(strstr(err, (missing + ".so").c_str()), nullptr) << err;

  // The buffer's size is kept; no buffer and no name are fine.
  char small[10];
  EXPECT_EQ(HTDll_load("corvtest_nosuchmodule", small, sizeof small), nullptr);
  EXPECT_EQ(strlen(small), sizeof small - 1);
  EXPECT_EQ(HTDll_load("corvtest_nosuchmodule", nullptr, 0), nullptr);
  EXPECT_EQ(HTDll_load(nullptr, err, sizeof err), nullptr);
  EXPECT_GT(strlen(err), 0u);
  EXPECT_EQ(HTDll_symbol(nullptr, "dlltest_answer"), nullptr);
  EXPECT_EQ(HTDll_close(nullptr), -1);
}

}  // namespace
