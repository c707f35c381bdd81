// Mirror files.
#include "server/cacheagent/mirror_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "corvlib/file.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_url.h"

namespace {

// Writes a response body to a file below the mirror root. The constructor forms the name, refuses
// one that could leave the root, has the directories made and opens the file; each block is then
// appended, and the destructor closes it. The directory descriptor ties these steps together: the
// walk from the root leaves it behind, and the open and any later unlink work relative to it. If
// no file is open, for whatever reason, blocks are accepted and dropped, so the response is still
// read to its end.
constexpr int kDirMode = 0775;

// Splits at slashes and drops empty steps: "/a//b/" gives "a" and "b". The check and the directory
// walk both use it, so they see the same steps.
std::vector<std::string> stepsOf(const std::string& path) {
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) steps.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return steps;
}

// A name below the root may not climb out of it or name another place.
bool staysInside(const std::string& relative) {
  // The system calls get C strings, so a name with a zero byte would be cut short there and differ
  // from the one checked.
  if (relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos) return false;
  for (const std::string& step : stepsOf(relative)) {
    // Whole steps are compared, so "..a" is still an ordinary name.
    if (step == "." || step == "..") return false;
  }
  return true;
}

// The no-follow flag covers just the last part of a path, so the name must be a single step; a
// link or a plain file there makes the open fail.
int openDirectory(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The root itself is the administrator's: made when it is missing, links
// on its way followed.
int openRoot(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing root is made; any other error goes back to the caller as -1.
  if (fd >= 0 || errno != ENOENT) return fd;
  // The search starts at 1 to skip a leading slash: for "/a/b" the loop makes "/a" and the call
  // behind it "/a/b".
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    HTFile_mkdir(root.substr(0, slash).c_str(), kDirMode);
  }
  HTFile_mkdir(root.c_str(), kDirMode);
  return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

CAParseBinary::CAParseBinary(CAURL* u) : CAParser(u, nullptr) {
  const CAConfig& c = caConfig();
  if (!c.mirrorOn || c.mirrorRoot.empty()) return;
  relative = url->host + url->path;
  // The path "/docs/" on host h becomes "h/docs/index.html"; this also guarantees at least one
  // step for steps.back() below.
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  filePath = c.mirrorRoot + relative;
  if (!staysInside(relative)) {
    CATrace("Mirror...... \"%s\" is not mirrored: its name leaves the mirror root.\n", filePath.c_str());
    filePath.clear();
    return;
  }
  // Must come before the open, which needs the directory descriptor set here.
  makeDirectories();
  const std::vector<std::string> steps = stepsOf(relative);
  int fd = -1;
  if (directory >= 0) {
    // An earlier copy is emptied and written anew; a symbolic link under the file's name makes the
    // open fail.
    fd = openat(directory, steps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  // Without a stream nothing else owns the descriptor.
  if (fd >= 0 && !file) close(fd);
  CATrace("Creating.... file \"%s\" %s.\n", filePath.c_str(), file ? "SUCCEEDED" : "FAILED");
  written = 0;
}

CAParseBinary::~CAParseBinary() {
  if (file) {
    CATrace("Closing..... binary parser for file \"%s\". Wrote %u bytes.\n", filePath.c_str(), written);
    // fclose writes out what is still buffered, so its failure means an incomplete file, which is
    // removed. The directory must still be open for that.
    if (fclose(file) != 0) unlinkat(directory, stepsOf(relative).back().c_str(), 0);
  } else {
    CATrace("CAParseBin.. no file to close.\n");
  }
  if (directory >= 0) ::close(directory);
  if (sink_) CATrace("CAParseBin.. deleting its sink.\n");
}

// Returns n even after a failure, so that the caller's count of body bytes stays right and the
// rest of the response can pass.
int CAParseBinary::consume(char* data, int n, int*, int*) {
  if (!file) {
    CATrace("CAParseBin.. doing nothing.\n");
    return n;
  }
  if (fwrite(data, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n)) {
    CATrace("CAParseBin.. wrote %u bytes to \"%s\".\n", static_cast<unsigned>(n), filePath.c_str());
    written += static_cast<unsigned>(n);
    return n;
  }
  CATrace("CAParseBin.. write of %u bytes to \"%s\" failed.\n", static_cast<unsigned>(n), filePath.c_str());
  // A partial file is not kept. With the stream null, later blocks are dropped and the destructor
  // does not close it a second time.
  fclose(file);
  file = nullptr;
  unlinkat(directory, stepsOf(relative).back().c_str(), 0);
  filePath.clear();
  return n;
}

int CAParseBinary::makeDirectories() {
  const std::string& root = caConfig().mirrorRoot;
  std::vector<std::string> steps = stepsOf(relative);
  if (steps.empty()) return 0;
  steps.pop_back();  // the file's own name
  std::string shown = root;
  CATrace("Cache....... directory \"%s\" exists, we must get to \"%s\".\n", root.c_str(),
          filePath.substr(0, filePath.rfind('/') + 1).c_str());
  // From here one descriptor is held and moved down a step at a time, so each name is looked up in
  // the directory just opened.
  int at = openRoot(root);
  if (at < 0) {
    CATrace("Cache....... can't create dir \"%s\"\n", root.c_str());
    return 0;
  }
  for (const std::string& step : steps) {
    shown += step;
    CATrace("Stat()ing... \"%s/\".\n", shown.c_str());
    struct stat st;
    // A link is reported as itself, matches neither branch below and is then refused by
    // openDirectory.
    if (fstatat(at, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        CATrace("Cache....... dir \"%s/\" already exists\n", shown.c_str());
      } else if (S_ISREG(st.st_mode)) {
        // A page mirrored under the name now needed for a directory moves
        // into it as its index.
        const std::string parked = step + ".tmp";
        // The order matters: the file must give up its name before the directory can take it, and
        // can move in only once that directory is open.
        renameat(at, step.c_str(), at, parked.c_str());
        HTFile_mkdirAt(at, step.c_str(), kDirMode);
        const int inner = openDirectory(at, step.c_str());
        if (inner >= 0) {
          renameat(at, parked.c_str(), inner, "index.html");
          ::close(inner);
        }
        CATrace(
            "SL.......... moving \"%s\" to \"%s\"\nand......... creating dir \"%s\"\nand......... moving \"%s\" to "
            "\"%s\"\n",
            shown.c_str(), (shown + ".tmp").c_str(), shown.c_str(), (shown + ".tmp").c_str(),
            (shown + "/index.html").c_str());
      }
    } else {
      CATrace("Cache....... creating cache dir \"%s/\"\n", shown.c_str());
      // The result is not looked at: the open below decides, so a directory another thread has
      // just made serves as well.
      HTFile_mkdirAt(at, step.c_str(), kDirMode);
    }
    const int next = openDirectory(at, step.c_str());
    ::close(at);
    if (next < 0) {
      // Not a directory we made or found: a link, a device, or a file
      // that could not be moved.
      CATrace("Cache....... can't create dir \"%s/\"\n", shown.c_str());
      // The parent is closed already and the member still holds -1, so the constructor opens no
      // file.
      return 0;
    }
    at = next;
    shown += "/";
  }
  CATrace("Cache....... we're there!\n");
  // The descriptor now belongs to the object; the destructor closes it.
  directory = at;
  return 1;
}
