// Entity-tag preconditions.
#include "server/proxy/precondition.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "corvlib/file.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/request.h"
#include "corvlib/trace.h"
#include "server/proxy/sthd.h"

namespace {

constexpr size_t kMetaLine = 1000;  // longest metafile line read

bool holds(HTList* list, const char* text) { return list && HTList_findString(list, text, 1) != nullptr; }

// The document's tag from its metafile: the first counting line that begins
// with "ETag" (any case) gives the text from its first double quote (from
// the "W/" before it for a weak tag) to the end of the line. A line counts
// when it has a character other than blank and tab before its first CR or
// LF. False when there is no tag (no metafile, no such line, or one
// without a quote).
bool metafileTag(const char* path, std::string* tag) {
  if (!path || !HTFile_isRegular(path)) return false;
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  char buffer[kMetaLine + 1];
  bool found = false;
  while (fgets(buffer, sizeof buffer, file)) {
    size_t n = strlen(buffer);
    bool whole = n > 0 && buffer[n - 1] == '\n';
    buffer[strcspn(buffer, "\r\n")] = '\0';
    // The rest of an over-long line is not a line of its own.
    if (!whole && !feof(file)) {
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
    }
    if (buffer[strspn(buffer, " \t")] == '\0') continue;
    if (strncasecomp(buffer, "ETag", 4) != 0) continue;
    const char* quote = strchr(buffer, '"');
    if (quote) {
      const char* start = quote - buffer >= 2 && (quote[-2] == 'W') ? quote - 2 : quote;
      *tag = start;
      while (!tag->empty() && (tag->back() == ' ' || tag->back() == '\t')) tag->pop_back();
      found = true;
    }
    break;
  }
  fclose(file);
  return found;
}

}  // namespace

int HTPrecond_check(HTRqstObj* request, LTHD* lthd) {
  if (!lthd) return 0;
  int status = lthd->HTOut.status;
  STHD* sthd = HTSthd(lthd);
  if (!sthd) return status;
  HTList* ifMatch = sthd->rq.ifMatch;
  HTList* ifNoneMatch = sthd->rq.ifNoneMatch;
  const char* path = lthd->HTReqTranslated ? lthd->HTReqTranslated : lthd->HTScriptName;
  bool getOrHead = request && (request->method == HT_METHOD_GET || request->method == HT_METHOD_HEAD);
  int result = status;

  if (holds(ifMatch, "*")) {
    if (HTFile_stat(path, nullptr) != 0) result = 412;
  } else if (holds(ifNoneMatch, "*")) {
    if (HTFile_stat(path, nullptr) == 0) result = getOrHead ? 304 : 412;
  } else {
    std::string tag;
    if (metafileTag(lthd->HTMetaFile, &tag)) {
      if (ifMatch && !holds(ifMatch, tag.c_str())) {
        result = 412;
      } else if (holds(ifNoneMatch, tag.c_str())) {
        result = getOrHead ? 304 : 412;
      }
    } else if (ifMatch && !HTList_isEmpty(ifMatch)) {
      // A document without a tag matches no tag of the list.
      result = 412;
    }
  }
  if (result == status && ifNoneMatch && lthd->HTIfModifiedSince) {
    HTTRACE(HT_TRACE_AUTHENTICATE, "Precond..... If-None-Match overrides If-Modified-Since.\n");
    lthd->HTIfModifiedSince = 0;
    lthd->HTIfModifiedSinceSet = 0;
  }
  return result;
}

int HTPrecond_etagMatches(const char* tag, LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  if (!sthd) return 1;
  HTList* ifMatch = sthd->rq.ifMatch;
  HTList* ifNoneMatch = sthd->rq.ifNoneMatch;
  if (!tag) return ifMatch && !HTList_isEmpty(ifMatch) && !holds(ifMatch, "*") ? 0 : 1;
  if (ifMatch && !holds(ifMatch, "*") && !holds(ifMatch, tag)) return 0;
  if (ifNoneMatch && (holds(ifNoneMatch, "*") || holds(ifNoneMatch, tag))) return 0;
  return 1;
}
