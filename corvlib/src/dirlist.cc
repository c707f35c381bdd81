// Directory listings of local documents.
#include "corvlib/dirlist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "html_text.h"

namespace {

// Bytes of an HTML file read for its title.
constexpr size_t kTitleScan = 4096;

// One line of the listing. The fields come from stat, which follows symbolic links, so a link to a
// directory is listed as a directory.
struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  time_t mtime = 0;
};

std::string html(const std::string& text) { return corv_html::text(text); }
std::string urlEscaped(const std::string& path) { return corv_html::href(path); }

// The first icon of the kind in configured order wins; null when there is none, which iconImage
// turns into no image at all.
const HTDirIcon* iconOfKind(const HTRuntimeConfig* s, int kind) {
  for (HTList* cur = s->icons; cur;) {
    auto* icon = static_cast<const HTDirIcon*>(HTList_nextObject(&cur));
    if (!icon) break;
    if (icon->kind == kind) return icon;
  }
  return nullptr;
}

// The icon of a file: the first pattern icon whose pattern matches its
// name (a pattern of a suffix, ".gif", matches names ending in it), else
// the unknown icon.
const HTDirIcon* iconOfFile(const HTRuntimeConfig* s, const std::string& name) {
  for (HTList* cur = s->icons; cur;) {
    auto* icon = static_cast<const HTDirIcon*>(HTList_nextObject(&cur));
    if (!icon) break;
    if (icon->kind != HT_ICON_PATTERN || !icon->pattern) continue;
    const char* p = icon->pattern;
    const int flags = (s->listingFlags & HT_LIST_CASE) ? 0 : FNM_CASEFOLD;
    if (fnmatch(p, name.c_str(), flags) == 0) return icon;
    // fnmatch matches the whole name, so ".gif" does not match "a.gif" there; a pattern without
    // wildcards is therefore compared with the end of the name as well.
    if (p[0] == '.' && !strpbrk(p, "*?[")) {
      size_t n = strlen(p);
      if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, p) == 0) return icon;
    }
  }
  return iconOfKind(s, HT_ICON_UNKNOWN);
}

std::string iconImage(const HTRuntimeConfig* s, const HTDirIcon* icon, const char* fallbackAlt) {
  // No icon of that kind is configured: the line goes without one.
  if (!icon || !icon->path || !*icon->path) return "";
  std::string alt = icon && icon->alt && *icon->alt ? icon->alt : fallbackAlt;
  // The brackets go round the fallback text too: "DIR" becomes "[DIR]".
  if (s->dirShowBrackets) alt = "[" + alt + "]";
  return "<IMG SRC=\"" + html(urlEscaped(icon->path)) + "\" ALT=\"" + html(alt) + "\"> ";
}

// The <title> of an HTML file, blanks folded, or "".
std::string htmlTitle(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO that has no writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  char buf[kTitleScan + 1];
  // One read only: a title whose closing tag lies beyond the first kTitleScan bytes counts as
  // absent.
  ssize_t n = read(fd, buf, kTitleScan);
  close(fd);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  // The tags are searched in a lower-case copy of equal length, so offsets found there also index
  // the original text, whose capitals the title keeps.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t open = lower.find("<title>");
  if (open == std::string::npos) return "";
  size_t end = lower.find("</title>", open);
  if (end == std::string::npos) return "";
  std::string title;
  // 7 is the length of "<title>".
  for (size_t i = open + 7; i < end; ++i) {
    char c = isspace(static_cast<unsigned char>(text[i])) ? ' ' : text[i];
    // Drops leading blanks and all but the first of a run; line breaks count as blanks, so " My \n
    // Page" becomes "My Page".
    if (c == ' ' && (title.empty() || title.back() == ' ')) continue;
    title += c;
  }
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// Only the part from the last dot counts: "a.HTM" qualifies, "a.html.bak" does not.
bool htmlName(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const char* suffix = name.c_str() + dot;
  return strcasecmp(suffix, ".html") == 0 || strcasecmp(suffix, ".htm") == 0;
}

std::string sizeText(const HTRuntimeConfig* s, const Entry& e) {
  if (e.dir) return "-";
  if (s->dirShowBytes) return std::to_string(e.size);
  if (e.size == 0) return "0K";
  // Rounds up to whole kilobytes, so a file with content never shows as 0K: 1 byte gives 1K, 1024
  // give 1K, 1025 give 2K.
  return std::to_string((e.size + 1023) / 1024) + "K";
}

std::string dateText(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  // With three-letter month names this is 17 characters; with a blank on each side it fills the 19
  // characters of the "Last modified" heading.
  strftime(buf, sizeof buf, "%d-%b-%Y %H:%M", &tm);
  return buf;
}

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

// Returns false, leaving *page untouched, when an argument is missing or the directory cannot be
// opened; otherwise *page is replaced, not appended to. A null or empty urlPath stands for "/".
bool HTDirList_page(const char* dir, const char* urlPath, const HTRuntimeConfig* s, std::string* page) {
  if (!dir || !s || !page) return false;
  DIR* d = opendir(dir);
  if (!d) return false;
  std::string base = dir;
  if (base.empty() || base.back() != '/') base += '/';
  std::vector<Entry> entries;
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (name[0] == '.' && !(s->listingFlags & HT_LIST_HIDDEN)) continue;
    struct stat st;
    // A name that cannot be examined, such as a dangling link or a file just removed, is left out
    // without failing the page.
    if (stat((base + name).c_str(), &st) != 0) continue;
    Entry e;
    e.name = name;
    e.dir = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.mtime = st.st_mtime;
    entries.push_back(std::move(e));
  }
  closedir(d);
  const bool caseSense = (s->listingFlags & HT_LIST_CASE) != 0;
  std::sort(entries.begin(), entries.end(), [caseSense](const Entry& a, const Entry& b) {
    int c = caseSense ? strcmp(a.name.c_str(), b.name.c_str()) : strcasecmp(a.name.c_str(), b.name.c_str());
    // Names that differ only in case are ordered by their bytes, so the order does not depend on
    // what readdir returned: "README" comes before "readme".
    return c != 0 ? c < 0 : a.name < b.name;
  });

  std::string url = urlPath && *urlPath ? urlPath : "/";
  if (url.back() != '/') url += '/';
  const bool icons = (s->listingFlags & HT_LIST_ICONS) != 0;
  const bool sizes = (s->listingFlags & HT_LIST_SIZE) != 0;
  const bool dates = (s->listingFlags & HT_LIST_DATE) != 0;
  // The name column: as wide as the longest name shown, within the
  // shortest and longest widths; a longer name is cut with a ">".
  const size_t longest = static_cast<size_t>(std::max(s->dirShowMaxLength, 3));
  // The longest width wins when the settings contradict each other: a minimum of 20 with a maximum
  // of 15 gives 15. The floor of 3 keeps the width - 1 used for cutting positive.
  const size_t shortest = std::min(static_cast<size_t>(std::max(s->dirShowMinLength, 3)), longest);
  size_t width = shortest;
  // A directory needs one more column for its slash. With limits 10 and 25, names of 8 and 30
  // characters give a width of 25.
  for (const Entry& e : entries) width = std::max(width, std::min(e.name.size() + (e.dir ? 1 : 0), longest));

  std::string& out = *page;
  const std::string title = "Index of " + html(url);
  out = "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\n<BODY";
  if (s->dirBackgroundImage && *s->dirBackgroundImage) {
    out += " BACKGROUND=\"" + html(urlEscaped(s->dirBackgroundImage)) + "\"";
  }
  out += ">\n<H1>" + title + "</H1>\n<PRE>";
  // The blank icon takes the place of the icons in the lines below, so the heading starts in the
  // same column as the names.
  if (icons) out += iconImage(s, iconOfKind(s, HT_ICON_BLANK), "    ");
  out += padded("Name", width + 1);
  if (dates) out += " Last modified     ";
  if (sizes) out += "  Size";
  if (s->dirShowDescription) out += "  Description";
  out += "\n<HR>\n";
  if (url != "/") {
    // The search starts before the closing slash: "/a/b/" finds the slash at index 2 and keeps
    // "/a/".
    std::string parent = url.substr(0, url.rfind('/', url.size() - 2) + 1);
    if (icons) out += iconImage(s, iconOfKind(s, HT_ICON_PARENT), "UP");
    out += "<A HREF=\"" + html(urlEscaped(parent)) + "\">Parent Directory</A>\n";
  }
  for (const Entry& e : entries) {
    std::string shown = e.name + (e.dir ? "/" : "");
    // With a width of 10, a name of 14 characters shows its first 9 and ">". The link below still
    // uses the full name, and the cut comes before the HTML escaping so that it cannot split an
    // entity.
    if (shown.size() > width) shown = shown.substr(0, width - 1) + ">";
    if (icons) {
      out += e.dir ? iconImage(s, iconOfKind(s, HT_ICON_DIRECTORY), "DIR") : iconImage(s, iconOfFile(s, e.name), "   ");
    }
    out += "<A HREF=\"" + html(urlEscaped(url + e.name + (e.dir ? "/" : ""))) + "\">" + html(shown) + "</A>";
    // Padding is counted on the unescaped text, since an entity takes several bytes but shows as
    // one character. The shown name is at most width long, so at least one blank follows.
    out += std::string(width + 1 - shown.size(), ' ');
    if (dates) out += " " + dateText(e.mtime) + " ";
    // Right-aligns the size in five columns: "12K" gets two extra blanks. The min keeps the
    // unsigned subtraction from wrapping for longer sizes, which simply push the line wider.
    if (sizes) out += " " + std::string(5 - std::min<size_t>(5, sizeText(s, e).size()), ' ') + sizeText(s, e);
    // Each HTML file listed is opened and read here, so titles add file access to every page built
    // with them.
    if (s->dirShowDescription && s->dirShowHtmlTitles && !e.dir && htmlName(e.name)) {
      std::string description = htmlTitle(base + e.name);
      // At least 1, so that most - 1 cannot go below zero.
      const size_t most = static_cast<size_t>(std::max(s->dirShowMaxDescrLength, 1));
      if (description.size() > most) description = description.substr(0, most - 1) + ">";
      if (!description.empty()) out += "  " + html(description);
    }
    out += "\n";
  }
  out += "</PRE>\n</BODY></HTML>\n";
  return true;
}
