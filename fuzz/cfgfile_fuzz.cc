// libFuzzer target of the configuration-file library: whatever bytes a
// configuration file holds, reading it and writing it back unedited gives
// the same bytes; a file with a NUL byte is refused. The readers of the
// block and list operations run over every input on the way.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "admin/common/cfgfile.h"

namespace {

const std::string& directory() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/cfgfuzzXXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) abort();
    char real[4096];
    if (!realpath(made, real)) abort();
    return std::string(real);
  }();
  return dir;
}

void clear(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// The read-only operations over arbitrary text: none may crash or change
// a line.
void readEverything(CfgFile* set) {
  for (int id : {CFG_KW_PORT, CFG_KW_PASS, CFG_KW_PROTECT, CFG_KW_GC, CFG_KW_PROXY_ADVISOR}) {
    CfgFreeLines(CfgGetLines(set, id));
  }
  CfgCountApplications(set);
  CfgFreeApplication(CfgReadApplication(set, 0, nullptr));
  CfgFreeProtection(CfgReadProtection(set, "P"));
  CfgFreeLdapInfo(CfgReadLdapInfo(set, "L"));
  CfgFreePicsRuleHead(CfgReadPicsRuleHead(set, "R"));
  for (const char* part : {"passurl", "serviceinfo", "applies-to", "filter"}) {
    char* items[22] = {reinterpret_cast<char*>(static_cast<intptr_t>(22))};
    CfgGetPicsRuleList(set, part, items, "R");
    for (int i = 1; i < 22 && items[i]; ++i) free(items[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Includes of the system's special files are not what this target tests.
  for (const char* special : {"/proc", "/sys", "/dev"}) {
    if (input.find(special) != std::string::npos) return 0;
  }
  const std::string& dir = directory();
  const std::string main = dir + "/qelproxy.conf";
  {
    std::ofstream out(main, std::ios::binary | std::ios::trunc);
    out << input;
  }
  CfgFile* set = CfgReadFiles(main.c_str());
  const bool nul = memchr(data, 0, size) != nullptr;
  if (!set || nul) {
    if (!set != nul) abort();  // refused exactly when the file holds a NUL byte
    clear(dir);
    return 0;
  }
  readEverything(set);
  // Only a set wholly inside the fuzzing directory is written back.
  bool inside = true;
  for (CfgFile* f = set; f; f = f->next)
    inside = inside && strncmp(f->canonical, (dir + "/").c_str(), dir.size() + 1) == 0;
  if (inside && CfgWriteFiles(set) != 0) abort();
  CfgFreeFiles(set, 0);
  if (inside) {
    std::ifstream in(main, std::ios::binary);
    std::stringstream back;
    back << in.rdbuf();
    if (back.str() != input) abort();
  }
  clear(dir);
  return 0;
}
