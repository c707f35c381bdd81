// Content types by suffix: the built-in table.
#include "corvlib/suffix.h"

#include <string.h>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"

namespace {

struct SuffixType {
  const char* suffix;
  const char* type;
  bool text;  // 8bit encoding; binary otherwise
};

constexpr SuffixType kSuffixes[] = {
    {".html", "text/html", true},
    {".htm", "text/html", true},
    {".shtml", "text/x-ssi-html", true},
    {".htmls", "text/x-ssi-html", true},
    {".txt", "text/plain", true},
    {".text", "text/plain", true},
    {".css", "text/css", true},
    {".csv", "text/csv", true},
    {".xml", "text/xml", true},
    {".js", "application/javascript", true},
    {".json", "application/json", true},
    {".gif", "image/gif", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".png", "image/png", false},
    {".ico", "image/x-icon", false},
    {".svg", "image/svg+xml", true},
    {".pdf", "application/pdf", false},
    {".zip", "application/zip", false},
    {".gz", "application/gzip", false},
    {".tar", "application/x-tar", false},
    {".mp3", "audio/mpeg", false},
    {".mp4", "video/mp4", false},
};

constexpr const char* kUnknownType = "application/octet-stream";

}  // namespace

HTToken HTSuffix_typeOf(const char* path, HTToken* encoding, HTToken* language, HTToken* charset, LTHD* lthd) {
  if (!path) return nullptr;
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const char* suffix = strrchr(name, '.');
  bool caseSense = lthd && lthd->runtimeConfig && lthd->runtimeConfig->suffixCaseSense;
  const SuffixType* found = nullptr;
  if (suffix) {
    for (const SuffixType& row : kSuffixes) {
      if ((caseSense ? strcmp(row.suffix, suffix) : strcasecomp(row.suffix, suffix)) == 0) {
        found = &row;
        break;
      }
    }
  }
  if (encoding) *encoding = HTToken_for(found && found->text ? "8bit" : "binary");
  if (language) *language = nullptr;
  if (charset) *charset = nullptr;
  return HTToken_for(found ? found->type : kUnknownType);
}
