// Resolution of ServerRoot values and configuration includes, and the
// canonical form of configuration paths.
#include "server/runtime/config_paths.h"

#include <string.h>

#include <filesystem>
#include <system_error>

std::string HTConfigPath_directoryOf(const char* file) {
  const char* slash = file ? strrchr(file, '/') : nullptr;
  if (!slash) return ".";
  if (slash == file) return "/";
  return std::string(file, slash);
}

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
  std::string normal = std::filesystem::path(root).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string HTConfigPath_include(const char* name, const char* serverRoot, const char* namingFile,
                                 const char* homeDirs) {
  if (!name) return "";
  std::string path = name;
  if (path.empty() || (path[0] != '/' && path[0] != '~')) {
    path = (serverRoot ? std::string(serverRoot) : HTConfigPath_directoryOf(namingFile)) + "/" + path;
  }
  return HTConfigPath_expandTilde(path.c_str(), homeDirs);
}

std::string HTConfigPath_canonical(const char* path) {
  if (!path) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec || p.empty()) p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || p.empty()) return path;
  return p.string();
}
