// Variant entries of plug-ins: the variant's header block from the parent's
// stored lines, and its body from the plug-in's content file.
#include "server/proxy/cache_road/variant_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/cache_stream.h"

namespace {

// Tells whether the cache holds a variant of a URL, and stores one by putting a content file
// behind a header block derived from the parent object. An insert creates the variant first, then
// opens the parent, collects its status and lines, merges in the variant's own lines, writes one
// block and appends the body. Both cache descriptors sit in an Insert record, so an early return
// undoes a half-written variant. The body must match the size measured at the start, because that
// size is already stored as the Content-Length.
constexpr HTTraceComponent kTrace = HT_TRACE_VARY;
constexpr int kLevel = 44;
// The full size of a stored header block, prefix and closing blank line included. The parent's
// block is read into a buffer of this size, and a variant's block is written at exactly this size.
constexpr int kBlock = 1024;
constexpr size_t kReadSize = 8192;

#define VTRACE(...) HTTRACE_AT(kTrace, kLevel, __VA_ARGS__)

HTCFsHandle* cacheOf(LTHD* lthd) {
  HTConfigData* cfg = HTConfig_current(lthd);
  return cfg ? cfg->cache : nullptr;
}

// The dimension's header name: the text before its first ':'.
std::string dimensionName(const char* dimension) {
  // "Accept-Language: de" gives "Accept-Language", and a text without a colon is taken whole. A
  // text that starts with a colon gives an empty name, which the insert refuses.
  const char* colon = strchr(dimension, ':');
  return colon ? std::string(dimension, static_cast<size_t>(colon - dimension)) : std::string(dimension);
}

bool nameIs(std::string_view line, std::string_view name) {
  // The size test must come first: it keeps the index and the comparison inside the line. The
  // colon test makes the name match whole, so "ETag" does not match "ETagged: x".
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// The result is a view into the line, so it must not outlive the line or be used after the line is
// moved. A line without a colon gives an empty value.
std::string_view valueOf(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view v = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// A Cache-Control value lists no-transform among its directives.
bool noTransform(std::string_view value) {
  // Each round cuts one directive off the front. "max-age=60, no-transform" yields "max-age=60"
  // first, then " no-transform", which is trimmed to 12 characters and matches. Whole directives
  // are compared, so "no-transform-x" does not count.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view d = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (d.size() == 12 && strncasecmp(d.data(), "no-transform", 12) == 0) return true;
  }
  return false;
}

bool hasLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// Adds the variant's own lines to the parent's lines, drops its length and
// strong entity tag, and counts the block: the block length.
int HTVariant_insMergeAndCountHeaders(std::vector<std::string>& lines, long long size, const std::string& dimension,
                                      const char* variant) {
  std::vector<std::string> out;
  for (std::string& line : lines) {
    if (nameIs(line, "Content-Length")) continue;
    if (nameIs(line, "ETag")) {
      std::string_view v = valueOf(line);
      // A strong tag vouches for the exact bytes of the parent's body, which the variant replaces.
      // W/"a1" therefore stays, while "a1" in plain quotes is dropped.
      if (!(v.size() >= 2 && (v[0] == 'W' || v[0] == 'w') && v[1] == '/')) continue;
    }
    out.push_back(std::move(line));
  }
  out.push_back("Content-Length: " + std::to_string(size) + "\r\n");
  out.push_back("Vary: " + dimension + "\r\n");
  out.push_back(std::string("X-VQB-Variant: ") + variant + "\r\n");
  lines = std::move(out);
  // The 2 is for the blank line that the insert writes after the last header line. The sum must
  // equal the bytes laid down there, since it is both stored in the prefix and used as the bounds
  // check.
  size_t length = HT_CACHE_BLOCK_PREFIX + 2;
  for (const std::string& l : lines) length += l.size();
  return static_cast<int>(length);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second close do nothing, so the insert can close the file early and the
    // destructor can still run.
    fd_ = -1;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

 private:
  int fd_;
};

// The pieces of one insert: every failure path abandons the variant and
// closes the parent through the destructor.
struct Insert {
  HTCFileDesc* variant = nullptr;
  HTCFileDesc* parent = nullptr;
  // A null pointer means there is nothing to undo. The insert clears each pointer when its open
  // fails or once it has been handed to a close, so only descriptors still held are acted on here.
  ~Insert() {
    int error = 0;
    if (variant) HTCFsOps_AbortWrite(&variant, &error);
    if (parent) HTCFsOps_Close(&parent, &error);
  }
};

// The parent's stored status and lines; false when it has no valid block.
bool parentHeaders(HTCFileDesc* parent, int varyFlag, int* status, std::vector<std::string>& lines, LTHD* lthd) {
  char block[kBlock];
  HTList* list = nullptr;
  int n = HTCache_readHeaderBlock(parent, varyFlag, block, nullptr, &list, lthd);
  if (n < 0) {
    // The list is deleted on failure too, as the read may have put lines into it before it gave
    // up.
    HTList_delete(list);
    return false;
  }
  *status = 0;
  // The first three characters of the block are the status digits: "404" builds up as 4, 40, 404.
  for (int i = 0; i < 3; ++i) *status = *status * 10 + (block[i] - '0');
  HTList* cur = list;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    // The parent's closing blank line is left out, because the variant's own lines have to go in
    // before a new one is written.
    if (line[0] == '\r') break;
    lines.emplace_back(line);
  }
  HTList_delete(list);
  return true;
}

}  // namespace

int HTVariant_lookup(const char* url, const char* dimension, const char* variant, LTHD* lthd) {
  if (!url || !dimension || !variant) return 0;
  if (!lthd) lthd = HTThreadCtx_current();
  int error = 0;
  HTCFsOps_LookupVariant(cacheOf(lthd), url, dimensionName(dimension).c_str(), variant, &error);
  // The variant counts as present when the lookup reports no error, so any lookup failure reads as
  // absent.
  return error == 0 ? 1 : 0;
}

int HTVariant_insert(const char* url, char* dimension, const char* variant, const char* contentPath, LTHD* lthd) {
  if (!url || !dimension || !variant || !contentPath) return 1;
  if (!lthd) lthd = HTThreadCtx_current();
  // This is set before the checks below, so the thread keeps the new cache name even when the
  // insert is refused.
  lthd->HTCacheName = HTPool_strdup(url, lthd);
  VTRACE("variantIns.. dimension '%s', variant '%s' for'%s'\n", dimension, variant, url);
  // Texts that would break the stored header lines apart are refused.
  std::string dim = dimensionName(dimension);
  if (dim.empty() || hasLineBreak(dim.c_str()) || hasLineBreak(variant)) return 1;

  struct stat st {};
  if (stat(contentPath, &st) != 0) {
    VTRACE("variantIns.. bailing, stat of content file failed: errno=%d\n", errno);
    return 1;
  }
  const long long size = st.st_size;
  HTCFsHandle* cache = cacheOf(lthd);
  Insert x;
  int error = 0;
  HTCFsOps_CreateVariant(cache, &x.variant, url, dim.c_str(), variant, 1, &error);
  if (error) {
    // The create failed, so the pointer is cleared to keep the destructor from aborting a variant
    // that was never opened.
    x.variant = nullptr;
    VTRACE("variantIns.. we couldn't create new variant, error %d\n", error);
    return 1;
  }
  Fd content(open(contentPath, O_RDONLY | O_CLOEXEC));
  if (content.get() < 0) {
    VTRACE("variantIns.. we couldn't open content file '%s'\n", contentPath);
    return 1;
  }
  int varyFlag = 0, validFlag = 0;
  HTCFsOps_OpenRead(cache, &x.parent, url, 0, static_cast<uint32_t>(get_refresh_interval(url, lthd)), 0,
                    HTMyStaticConfig.cacheIoTimeout, HTC_EXP_IGNORE + HTC_EXPEXT_NO_UPDATE * 256, 0, nullptr, nullptr,
                    &varyFlag, &validFlag, &error);
  if (error || !x.parent) {
    x.parent = nullptr;
    VTRACE("variantIns.. cannot open the cache file to read\n");
    return 1;
  }
  VTRACE("Vary........ loading headers from %s\n", url);
  int status = 0;
  std::vector<std::string> lines;
  if (!parentHeaders(x.parent, varyFlag, &status, lines, lthd)) {
    // Without the parent's status line there is nothing a variant could be
    // served with.
    VTRACE("variantIns.. variant headers returned -NULL-!!!\n");
    return 1;
  }
  for (const std::string& line : lines) {
    if (nameIs(line, "Cache-Control") && noTransform(valueOf(line))) {
      VTRACE("variantIns.. got no-transform header, unable to cache.\n");
      return 1;
    }
  }
  int length = HTVariant_insMergeAndCountHeaders(lines, size, dim, variant);
  // This limit also protects the copying below: prefix, lines and blank line together fill exactly
  // length bytes of the block. It keeps the length within the four digits of the prefix as well.
  if (length > kBlock) {
    VTRACE("variantIns.. bailing, too much header data: %d bytes\n", length);
    return 1;
  }
  char block[kBlock] = {};
  // Status 200 and length 345 give "200", CR LF, "0345", CR LF. The lines follow directly after
  // this prefix.
  snprintf(block, sizeof block, "%03d\r\n%04d\r\n", status % 1000, length);
  size_t pos = HT_CACHE_BLOCK_PREFIX;
  for (const std::string& l : lines) {
    memcpy(block + pos, l.data(), l.size());
    pos += l.size();
  }
  memcpy(block + pos, "\r\n", 2);
  VTRACE("HTVariant_insert........ fdp %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(x.variant)));
  // The whole block is written, zeros after the blank line included. The length in the prefix
  // tells where the header text ends.
  HTCFsOps_WriteVariantHeaders(x.variant, block, kBlock, 1, &error);
  if (error) {
    VTRACE("variantIns.. couldn't write headers to variant cache file\n");
    return 1;
  }
  char buffer[kReadSize];
  long long copied = 0;
  for (;;) {
    ssize_t n = read(content.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both leave the loop here. The size comparison after it turns a
    // copy that stopped short into a failure.
    if (n <= 0) break;
    VTRACE("variantIns.. read  %u bytes from variant content file.\n", static_cast<unsigned>(n));
    HTCFsOps_WriteData(x.variant, buffer, static_cast<int>(n), &error);
    if (error) {
      VTRACE("variantIns.. couldn't write data to variant cache file\n");
      return 1;
    }
    VTRACE("variantIns.. wrote %u bytes to variant cache file.\n", static_cast<unsigned>(n));
    copied += n;
    // A file that grows while it is copied would give a body longer than
    // its stored Content-Length.
    if (copied > size) break;
  }
  content.close();
  if (copied != size) {
    VTRACE("variantIns.. error reading input file.\n");
    return 1;
  }
  // The parent is closed while the variant is still held, so an error here still abandons the
  // variant.
  HTCFsOps_Close(&x.parent, &error);
  x.parent = nullptr;
  if (error) {
    VTRACE("variantIns.. error closing cache file.\n");
    return 1;
  }
  HTCFsOps_Close(&x.variant, &error);
  // Cleared before the error is looked at: after a failed close the destructor must not abort a
  // descriptor that was already given up.
  x.variant = nullptr;
  if (error) {
    VTRACE("variantIns.. error closing variant file.\n");
    return 1;
  }
  return 0;
}
