// The ApplicationProxy module section of the first file: the section
// itself, its application blocks and its module keys.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "admin/common/cfg_internal.h"
#include "corvlib/memory.h"

namespace {

using namespace cfg;

// A section starts at a ModuleBegin line whose text holds "ApplicationProxy" anywhere and in
// exactly this case, so the begin lines of other modules do not match.
bool moduleStart(const CfgLine* l) {
  return CfgIsDirective(l, CFG_KW_MODULEBEGIN) && strstr(l->text, "ApplicationProxy");
}
// The end line is matched without a module name, so a scan from a section start has to stop at the
// first one it meets.
bool moduleEnd(const CfgLine* l) { return CfgIsDirective(l, CFG_KW_MODULEEND) != 0; }
bool applicationHead(const CfgLine* l) { return CfgIsDirective(l, CFG_KW_APPLICATION) != 0; }

CfgLine* firstModuleStart(CfgFile* files) {
  for (CfgLine* l = files ? files->first : nullptr; l; l = l->next) {
    if (moduleStart(l)) return l;
  }
  return nullptr;
}

CfgLine* endAfter(CfgLine* start) {
  for (CfgLine* l = start ? start->next : nullptr; l; l = l->next) {
    if (moduleEnd(l)) return l;
  }
  return nullptr;
}

// The n-th application head (from 0), or NULL.
CfgLine* nthApplication(CfgFile* files, int n, int* malformed) {
  // Walks head by head, so n = 2 takes three calls of CfgNextApplication. Each call resets the
  // flag, so *malformed tells about the last step made. A negative n yields NULL, but the first
  // step still runs and sets the flag.
  int flag = 0;
  CfgLine* head = CfgNextApplication(files, nullptr, &flag);
  for (int i = 0; head && i < n; ++i) head = CfgNextApplication(files, head, &flag);
  if (malformed) *malformed = flag;
  return n >= 0 ? head : nullptr;
}

// The line that closes an application block: the first from its head that
// holds '}'.
CfgLine* applicationEnd(CfgLine* head) {
  for (CfgLine* l = head; l; l = l->next) {
    if (strchr(l->text, '}')) return l;
  }
  return nullptr;
}

// The value of a module or application line: the first word after its key.
std::string lineValue(const char* text) {
  char* word = CfgFirstWord(CfgSecondWord(text));
  std::string value = word ? word : "";
  free(word);
  return value;
}

// A value of an application body line: one word without braces.
bool bodyValue(const char* value) {
  if (empty(value)) return true;
  // The cast keeps bytes from 0x80 up out of the control character test where char is signed.
  // Blanks and braces are refused because they would split the value or change where the block
  // ends. An empty value passes, since the writer leaves its line out.
  for (const char* p = value; *p; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == '{' || *p == '}') return false;
  }
  return true;
}

// Ties a directive id to the line written for it. The format needs exactly one %ld, because setKey
// passes it one long.
struct ModuleKey {
  int id;
  const char* format;
};

// The result tells whether a closed section was found, not whether the key was. Without the key
// *number stays as it was, so the caller has to preset it. The first line of the key decides.
int getKey(CfgFile* files, const ModuleKey& key, long* number) {
  int malformed = 0;
  CfgLine* start = CfgFindAppProxyModule(files, &malformed);
  if (!start || malformed || !number) return 0;
  for (CfgLine* l = start->next; l && !moduleEnd(l); l = l->next) {
    if (CfgIsDirective(l, key.id)) {
      *number = atol(lineValue(l->text).c_str());
      break;
    }
  }
  return 1;
}

int setKey(CfgFile* files, const ModuleKey& key, long number) {
  int malformed = 0;
  CfgLine* start = CfgFindAppProxyModule(files, &malformed);
  if (!start || malformed) return 0;
  CfgLine* line = buildLine(setOf(files), format(key.format, number));
  for (CfgLine* l = start->next; l && !moduleEnd(l); l = l->next) {
    if (CfgIsDirective(l, key.id)) {
      // The line leaves the list here, so the loop must not step on from it.
      removeRange(files, l, l);
      break;
    }
  }
  // The new line goes to the top of the section, so getKey meets it before a later line of the
  // same key.
  insertAfter(files, start, line);
  return 1;
}

const ModuleKey kAdminPort = {CFG_KW_APPSTEERADMINPORT, "\t\tAppSteerAdminPort %ld"};
const ModuleKey kLocalDnxPort = {CFG_KW_APPSTEERLOCALDNXPORT, "\t\tAppSteerLocalDNXPort %ld"};
const ModuleKey kInterval = {CFG_KW_APPSTEERRETRYINTERVAL, "\t\tAppsteerRetryInterval %ld"};

}  // namespace

// Gives 1 only when a ModuleEnd comes after the first start and before another ApplicationProxy
// start.
int CfgHasAppProxyModule(CfgFile* files) {
  CfgLine* start = firstModuleStart(files);
  if (!start) return 0;
  for (CfgLine* l = start->next; l; l = l->next) {
    if (moduleStart(l)) return 0;
    if (moduleEnd(l)) return 1;
  }
  return 0;
}

// Appends an empty section to the first file without looking for an existing one. Ask
// CfgHasAppProxyModule first: with two sections CfgNextApplication reports the file as malformed.
int CfgAddAppProxyModule(CfgFile* files) {
  if (!files || !files->first) return 0;
  Chain chain(setOf(files));
  chain.add("<ModuleBegin> ApplicationProxy");
  chain.add("<ModuleEnd>");
  insertAfter(files, lastLine(files), chain.build());
  return 1;
}

CfgLine* CfgFindAppProxyModule(CfgFile* files, int* malformed) {
  if (malformed) *malformed = 0;
  for (CfgLine* l = files ? files->first : nullptr; l; l = l->next) {
    // A start on the file's last line is passed over as if it were not there, which leaves
    // *malformed at 0. A start with lines after it but no ModuleEnd is still returned, with
    // *malformed set to 1.
    if (!moduleStart(l) || !l->next) continue;
    if (malformed) *malformed = endAfter(l) ? 0 : 1;
    return l;
  }
  return nullptr;
}

// With a NULL head the search begins at the section start, else behind the given head. NULL with
// *malformed 0 means that there are no more blocks; NULL with *malformed 1 means that the
// structure is broken. Callers need the flag to tell the two apart.
CfgLine* CfgNextApplication(CfgFile* files, CfgLine* head, int* malformed) {
  int unused = 0;
  if (!malformed) malformed = &unused;
  *malformed = 0;
  CfgLine* start = nullptr;
  if (head) {
    // A given head must lie below a section start; walking back to it proves that without
    // rescanning the file from its top.
    for (CfgLine* l = head; l && !start; l = l->previous) {
      if (moduleStart(l)) start = l;
    }
    if (!start) {
      *malformed = 1;
      return nullptr;
    }
  } else {
    start = firstModuleStart(files);
    if (!start) return nullptr;
    // A second section makes the whole walk malformed. This is checked on the first call only;
    // later calls rely on it.
    for (CfgLine* l = start->next; l; l = l->next) {
      if (moduleStart(l)) {
        *malformed = 1;
        return nullptr;
      }
    }
    // A section without an end gives NULL but leaves the flag at 0, so CfgCountApplications
    // answers 0 here and not -1.
    if (!endAfter(start)) return nullptr;
  }
  for (CfgLine* l = (head ? head : start)->next; l; l = l->next) {
    if (moduleStart(l) || moduleEnd(l)) return nullptr;
    if (!applicationHead(l)) continue;
    bool open = false;
    // A head counts only if a '{' on it or on a later line is followed by a line with '}' before
    // the module ends. Otherwise the walk stops with the flag set instead of skipping to the next
    // head.
    for (CfgLine* b = l; b; b = b->next) {
      if (b != l && moduleEnd(b)) break;
      if (strchr(b->text, '{')) {
        open = true;
      } else if (strchr(b->text, '}')) {
        if (open) return l;
        break;
      }
    }
    *malformed = 1;
    return nullptr;
  }
  return nullptr;
}

// A break in the structure discards the count: two good blocks followed by an unclosed one give
// -1, not 2.
int CfgCountApplications(CfgFile* files) {
  int malformed = 0;
  int n = 0;
  for (CfgLine* h = CfgNextApplication(files, nullptr, &malformed); h; h = CfgNextApplication(files, h, &malformed)) {
    ++n;
  }
  return malformed ? -1 : n;
}

CfgApplication* CfgReadApplication(CfgFile* files, int n, int* malformed) {
  CfgLine* head = nthApplication(files, n, malformed);
  if (!head) return nullptr;
  // The zeroed record leaves unset pointers NULL, so CfgFreeApplication can release it however few
  // keys were found.
  auto* r = static_cast<CfgApplication*>(HT_CALLOC(1, sizeof(CfgApplication)));
  int roots = 0;
  int uris = 0;
  // The head's own text after its '{' counts as a body line.
  const char* brace = strchr(head->text, '{');
  const std::string first = brace ? brace + 1 : "";
  for (CfgLine* l = head; l; l = l->next) {
    // On later lines a '}' ends the block before the line is read. On the head the text behind '{'
    // is read first, and the check at the loop's end stops afterwards.
    const std::string text = l == head ? first : std::string(l->text);
    if (l != head && text.find('}') != std::string::npos) break;
    const char* t = text.c_str();
    std::string value = lineValue(t);
    if (CfgSameWord(t, "EarName")) {
      free(r->EarName);
      r->EarName = heapCopy(value);
    } else if (CfgSameWord(t, "DistributionType") && !value.empty()) {
      // Only the first nine letters count, in any case: "PreLoaded" sets preloaded, any other word
      // sets CDSManaged. Without this line both stay 0, which CfgWriteApplication writes as
      // CDSManaged.
      r->preloaded = strncasecmp(value.c_str(), "preloaded", 9) == 0;
      r->CDSManaged = !r->preloaded;
    } else if (CfgSameWord(t, "Enable")) {
      r->enable = strncasecmp(value.c_str(), "yes", 3) == 0;
    } else if (CfgSameWord(t, "Context-root") && roots < 3) {
      r->contextRoots[roots++] = heapCopy(value);
    } else if (CfgSameWord(t, "NonQuillonableURI") && uris < 4) {
      r->nonOffloadedURIs[uris++] = heapCopy(value);
    } else if (CfgSameWord(t, "HTTPFailoverStatusCodes")) {
      free(r->HTTPFailoverStatusCodes);
      r->HTTPFailoverStatusCodes = heapCopy(value);
    }
    if (l == head && first.find('}') != std::string::npos) break;
  }
  return r;
}

void CfgFreeApplication(CfgApplication* record) {
  if (!record) return;
  free(record->EarName);
  for (char* t : record->contextRoots) free(t);
  for (char* t : record->nonOffloadedURIs) free(t);
  free(record->HTTPFailoverStatusCodes);
  free(record);
}

int CfgDeleteApplication(CfgFile* files, int n) {
  CfgLine* head = nthApplication(files, n, nullptr);
  CfgLine* end = head ? applicationEnd(head) : nullptr;
  if (!end) return 0;
  removeRange(files, head, end);
  return 1;
}

int CfgWriteApplication(CfgFile* files, int n, const CfgApplication* record) {
  if (!record) return 0;
  CfgLine* head = nthApplication(files, n, nullptr);
  CfgLine* end = head ? applicationEnd(head) : nullptr;
  // The body is replaced between two lines that stay, so the closing brace must stand on a line of
  // its own.
  if (!end || end == head) return 0;
  Chain chain(setOf(files));
  bool valid = bodyValue(record->EarName) && bodyValue(record->HTTPFailoverStatusCodes);
  if (!empty(record->EarName)) chain.add(format("\t\tEarName %s", record->EarName));
  chain.add(format("\t\tDistributionType %s", record->preloaded ? "PreLoaded" : "CDSManaged"));
  chain.add(format("\t\tEnable %s", record->enable ? "yes" : "no"));
  for (const char* root : record->contextRoots) {
    valid = valid && bodyValue(root);
    if (!empty(root)) chain.add(format("\t\tContext-root %s", root));
  }
  for (const char* uri : record->nonOffloadedURIs) {
    valid = valid && bodyValue(uri);
    if (!empty(uri)) chain.add(format("\t\tNonQuillonableURI %s", uri));
  }
  if (!empty(record->HTTPFailoverStatusCodes)) {
    chain.add(format("\t\tHTTPFailoverStatusCodes %s", record->HTTPFailoverStatusCodes));
  }
  // The file has not been touched up to here, so a refused value leaves the old body whole.
  if (!valid || !chain.valid()) return 0;
  // With an empty body head->next is end and end->previous is head, which is no range to remove.
  if (head->next != end) removeRange(files, head->next, end->previous);
  insertAfter(files, head, chain.build());
  return 1;
}

// Adds an empty block beside the n-th one. With two blocks, n = 1 and before = 0 appends a third,
// while n = 2 is refused.
int CfgInsertApplication(CfgFile* files, int n, int before) {
  Chain chain(setOf(files));
  chain.add("\t\t<Application> {");
  chain.add("\t\t}");
  int malformed = 0;
  CfgLine* head = nthApplication(files, n, &malformed);
  if (head) {
    if (before) {
      insertBefore(files, head, chain.build());
      return 1;
    }
    CfgLine* end = applicationEnd(head);
    if (!end) return 0;
    insertAfter(files, end, chain.build());
    return 1;
  }
  // Without a block to stand beside, only n = 0 with before = 0 is accepted, for the first block
  // of a section that has none.
  if (n != 0 || before || malformed || CfgNextApplication(files, nullptr, &malformed)) return 0;
  CfgLine* start = firstModuleStart(files);
  // The end has to be checked again, because CfgNextApplication does not flag a section that lacks
  // it.
  if (!start || !endAfter(start)) return 0;
  insertAfter(files, start, chain.build());
  return 1;
}

// These calls do not create the section: they return 0 without one, so CfgAddAppProxyModule has to
// come first.
int CfgGetAppSteerAdminPort(CfgFile* files, long* number) { return getKey(files, kAdminPort, number); }
int CfgSetAppSteerAdminPort(CfgFile* files, long number) { return setKey(files, kAdminPort, number); }
int CfgGetAppSteerLocalDnxPort(CfgFile* files, long* number) { return getKey(files, kLocalDnxPort, number); }
int CfgSetAppSteerLocalDnxPort(CfgFile* files, long number) { return setKey(files, kLocalDnxPort, number); }
int CfgGetAppSteerInterval(CfgFile* files, long* number) { return getKey(files, kInterval, number); }
int CfgSetAppSteerInterval(CfgFile* files, long number) { return setKey(files, kInterval, number); }
