// Editing group files (see cfg_groups.h).
#include "admin/common/cfg_groups.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The characters that end a token of the engine's lexer; a "#" right after
// one of them (or at the start of a line) begins a comment.
bool endsToken(char c) { return strchr(" \t\r!(),:@}", c) != nullptr; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// What the lexer reads of one physical line: the text without its line end
// and comment.
std::string_view content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || endsToken(line[i - 1]))) return line.substr(0, i);
  return line;
}

// A member the editor matches: a user or group name, not a list, an address
// part or a distinguished name.
bool plainName(std::string_view item) {
  return !item.empty() && item.find_first_of(" \t()@!:\"") == std::string_view::npos;
}

// The top-level items of a definition: separated by commas outside
// parentheses, without blanks around them; empty ones left out.
std::vector<std::string> itemsOf(std::string_view text) {
  std::vector<std::string> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ',';
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c != ',' || (depth > 0 && i < text.size())) continue;
    std::string_view item = trimmed(text.substr(start, i - start));
    if (!item.empty()) items.emplace_back(item);
    start = i + 1;
  }
  return items;
}

// One group entry: its physical lines [first, last], its name and members.
struct Entry {
  size_t first = 0, last = 0;
  std::string group;
  std::vector<std::string> items;
};

// The physical lines of the text, each with its line feed (the last one
// may lack it).
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The group entries of the lines, as the engine's reader sees them: an
// entry begins at a line with text and goes on over the lines after one
// whose text ends with ","; blank and comment lines between entries belong
// to none. A first line without ":" names no group and gives no entry.
std::vector<Entry> entriesOf(const std::vector<std::string>& lines) {
  std::vector<Entry> entries;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view text = trimmed(content(lines[i]));
    if (text.empty()) {
      ++i;
      continue;
    }
    Entry e;
    e.first = e.last = i;
    while (!trimmed(content(lines[e.last])).empty() && trimmed(content(lines[e.last])).back() == ',') {
      size_t k = e.last + 1;
      while (k < lines.size() && trimmed(content(lines[k])).empty()) ++k;
      if (k >= lines.size()) break;
      e.last = k;
    }
    i = e.last + 1;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    e.group = std::string(trimmed(text.substr(0, colon)));
    std::string definition(text.substr(colon + 1));
    for (size_t k = e.first + 1; k <= e.last; ++k) definition += " " + std::string(content(lines[k]));
    e.items = itemsOf(definition);
    entries.push_back(std::move(e));
  }
  return entries;
}

// An entry written on one line, in the line end of its first line.
std::string entryLine(const Entry& e, const std::string& firstLine) {
  std::string line = e.group + ":";
  for (size_t i = 0; i < e.items.size(); ++i) line += (i ? ", " : " ") + e.items[i];
  size_t n = firstLine.size();
  line += n >= 2 && firstLine.compare(n - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
  return line;
}

// The file's lines with the changed entries in place of theirs (dropped
// when left without members).
std::string rebuilt(const std::vector<std::string>& lines, const std::vector<Entry>& entries,
                    const std::vector<bool>& changed) {
  std::vector<const Entry*> owner(lines.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i)
    if (changed[i])
      for (size_t k = entries[i].first; k <= entries[i].last; ++k) owner[k] = &entries[i];
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Entry* e = owner[i];
    if (!e)
      out += lines[i];
    else if (i == e->first && !e->items.empty())
      out += entryLine(*e, lines[i]);
  }
  return out;
}

// The flock on "<path>.lock", held while it lives.
class GroupFileLock {
 public:
  explicit GroupFileLock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd_);
      fd_ = -1;
    }
  }
  ~GroupFileLock() {
    if (fd_ >= 0) close(fd_);
  }
  GroupFileLock(const GroupFileLock&) = delete;
  GroupFileLock& operator=(const GroupFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Read { OK, MISSING, FAILED };

Read readWhole(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Read::MISSING : Read::FAILED;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Read::FAILED;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return Read::OK;
}

// The process's file mode creation mask, read without setting it (the
// library may run beside threads that create files): 022 when unknown.
mode_t processUmask() {
  std::string status;
  readWhole("/proc/self/status", &status);
  size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(strtoul(status.c_str() + at + 7, nullptr, 8)) & 0777;
}

// Writes the text to a temporary file beside the path, in the path's mode
// (a new file's mode 0644 less the umask), and renames it over the path.
bool replaceWhole(const std::string& path, const std::string& text) {
  struct stat st;
  mode_t mode;
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode = 0644 & ~processUmask();
  }
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace

int CfgAddUserToGrp(const char* user, const char* group, const char* path) {
  if (!group || !*group || !user || !*user || !path || !*path) return 1;
  GroupFileLock lock(path);
  if (!lock.held()) return 1;
  std::string text;
  if (readWhole(path, &text) == Read::FAILED) return 1;
  std::vector<std::string> lines = splitLines(text);
  std::vector<Entry> entries = entriesOf(lines);
  std::vector<bool> changed(entries.size(), false);
  bool found = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.group != group) continue;
    found = true;
    bool listed = false;
    for (const std::string& item : e.items) listed = listed || (plainName(item) && item == user);
    if (listed) continue;
    e.items.push_back(user);
    changed[i] = true;
  }
  std::string out = rebuilt(lines, entries, changed);
  if (!found) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += std::string(group) + ": " + user + "\n";
  }
  if (out == text && access(path, F_OK) == 0) return 0;
  return replaceWhole(path, out) ? 0 : 1;
}

int CfgDelUserFromGrp(const char* user, const char* path) {
  if (!path || !*path) return 1;
  GroupFileLock lock(path);
  std::string text;
  if (readWhole(path, &text) != Read::OK) return 1;
  if (!lock.held()) return 2;
  if (!user || !*user) return 0;
  std::vector<std::string> lines = splitLines(text);
  std::vector<Entry> entries = entriesOf(lines);
  std::vector<bool> changed(entries.size(), false);
  bool any = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::string>& items = entries[i].items;
    size_t before = items.size();
    std::erase_if(items, [&](const std::string& item) { return plainName(item) && item == user; });
    changed[i] = items.size() != before;
    any = any || changed[i];
  }
  if (!any) return 0;
  return replaceWhole(path, rebuilt(lines, entries, changed)) ? 0 : 2;
}
