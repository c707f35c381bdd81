// Resolution of ServerRoot values and configuration includes, the
// canonical form of configuration paths, the etc directory and the SOCKS
// rule file.
#include "server/runtime/config_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

// Turns path values from the configuration into usable paths: a leading tilde is replaced by a
// home directory, and relative names are hung below the server root or the directory of the file
// that names them. These steps work on the text alone; the canonical form, the install directory
// and the SOCKS rule file also consult the file system. An empty string generally stands for "no
// value", so callers test for it.
std::string HTConfigPath_directoryOf(const char* file) {
  const char* slash = file ? strrchr(file, '/') : nullptr;
  if (!slash) return ".";
  if (slash == file) return "/";
  return std::string(file, slash);
}

// With homeDirs "/home/", "~ann/conf" becomes "/home/ann/conf". The parts are simply joined, so
// homeDirs must bring its final slash, which HTConfigPath_homeDirs adds.
std::string HTConfigPath_expandTilde(const char* path, const char* homeDirs) {
  if (!path) return "";
  if (path[0] != '~' || !homeDirs) return path;
  const char* slash = strchr(path, '/');
  std::string user = slash ? std::string(path + 1, slash) : std::string(path + 1);
  return std::string(homeDirs) + user + (slash ? slash : "");
}

std::string HTConfigPath_homeDirs(const char* value) {
  if (!value || !*value) return "";
  std::string dir = value;
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

std::string HTConfigPath_serverRoot(const char* value, const char* namingFile, const char* homeDirs) {
  if (!value || !*value) return "";
  std::string root = HTConfigPath_expandTilde(value, homeDirs);
  if (root.empty()) return "";
  if (root[0] != '/') root = HTConfigPath_directoryOf(namingFile) + "/" + root;
  // Folds dots without following links: "../srv/" named in /opt/qp/conf/main.cnf ends up as
  // "/opt/qp/srv". The length test below keeps a bare "/" intact.
  std::string normal = std::filesystem::path(root).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string HTConfigPath_include(const char* name, const char* serverRoot, const char* namingFile,
                                 const char* homeDirs) {
  if (!name) return "";
  std::string path = name;
  // A name with a tilde is left alone here, because a prefix would hide the tilde from the
  // expansion at the end.
  if (path.empty() || (path[0] != '/' && path[0] != '~')) {
    path = (serverRoot ? std::string(serverRoot) : HTConfigPath_directoryOf(namingFile)) + "/" + path;
  }
  return HTConfigPath_expandTilde(path.c_str(), homeDirs);
}

std::string HTConfigPath_canonical(const char* path) {
  if (!path) return "";
  std::error_code ec;
  // Follows links for the part that exists and tidies the rest as text, so the file need not exist
  // yet.
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec || p.empty()) p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || p.empty()) return path;
  return p.string();
}

std::string HTConfigPath_installEtc(void) {
  char exe[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.find_last_of('/'));  // the program's directory
  size_t slash = dir.find_last_of('/');
  // For /opt/qp/bin/prog the result is /opt/qp/etc. A program directly in the root directory has
  // no parent to use and gives an empty string.
  if (slash == std::string::npos) return "";
  return dir.substr(0, slash) + "/etc";
}

std::string HTConfigPath_etcDirectory(void) {
  if (const char* etc = getenv("QELPROXY_ETC"); etc && *etc) return etc;
  std::string install = HTConfigPath_installEtc();
  if (!install.empty()) return install;
  const char* system = getenv("QELPROXY_SYSCONFDIR");
  return system && *system ? system : "/etc";
}

std::string HTConfigPath_socksFile(const char* configured, const char* serverRoot, const char* firstFile,
                                   const char* etcDirectory) {
  if (configured && *configured) {
    // An empty server root is passed as null so that the first file's directory is used instead.
    // Without homeDirs a tilde stays as written.
    return HTConfigPath_include(configured, serverRoot && *serverRoot ? serverRoot : nullptr, firstFile, nullptr);
  }
  if (firstFile && strrchr(firstFile, '/')) {
    std::string beside = HTConfigPath_directoryOf(firstFile);
    if (beside != "/") beside += "/";
    beside += "socks.cnf";
    struct stat st;
    // Only a regular file beside the first configuration file wins; otherwise the etc path is
    // returned without checking that it exists.
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  }
  std::string etc = etcDirectory ? etcDirectory : "";
  if (etc.empty() || etc.back() != '/') etc += "/";
  return etc + "socks.cnf";
}
