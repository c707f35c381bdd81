// Line records: who owns them, building and linking them, and the
// primitive chain operations.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "admin/common/cfg_internal.h"
#include "admin/common/cfg_set.h"
#include "corvlib/memory.h"

namespace cfg {

namespace {

// Every record this library made, with the set that owns it (NULL: the
// caller's). Lets a copy be told from any other text and keeps a record
// from being freed twice.
struct Registry {
  // Guards owners and, with it, the owned collection of each set. Both sides change under this one
  // lock, so a record mapped to a set is also listed in that set's owned.
  std::mutex lock;
  std::unordered_map<const CfgLine*, CfgFileSet*> owners;
};

Registry& registry() {
  static Registry* r = new Registry;  // used until the process ends
  return *r;
}

// Moves a record from its present owner to another in both directions of the bookkeeping. An
// unregistered pointer changes nothing, and naming the present owner again erases and reinserts
// the same entry.
void setOwner(CfgLine* line, CfgFileSet* owner) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto found = r.owners.find(line);
  if (found == r.owners.end()) return;
  if (found->second) found->second->owned.erase(line);
  found->second = owner;
  if (owner) owner->owned.insert(line);
}

}  // namespace

CfgLine* newRecord(CfgFileSet* owner) {
  // The record comes zeroed: empty text, NULL links, no source and no CR LF mark. CfgNewLines
  // hands such records out without filling them.
  auto* line = static_cast<CfgLine*>(HT_CALLOC(1, sizeof(CfgLine)));
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.owners.emplace(line, owner);
  if (owner) owner->owned.insert(line);
  return line;
}

void freeRecord(CfgLine* line) {
  if (!line) return;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto found = r.owners.find(line);
    // The lookup compares the address alone and reads nothing from the record, so an unregistered
    // pointer is left untouched.
    if (found == r.owners.end()) return;
    if (found->second) found->second->owned.erase(line);
    // The entry must go before the memory does. Once freed, the same address may come back to
    // another thread's newRecord, whose emplace would keep the stale owner.
    r.owners.erase(found);
  }
  free(line);
}

CfgFileSet* setOf(const CfgFile* files) { return files ? files->set : nullptr; }

// Without a set the record keeps the owner it has.
void adopt(CfgFileSet* set, CfgLine* line) {
  if (set && line) setOwner(line, set);
}

// The pointer serves only as a lookup key and is not read through, so text from anywhere may be
// passed. A pointer into the middle of a record's text finds nothing.
CfgLine* recordOfText(const char* text) {
  // The text is a record's first member: the record starts where it does.
  const auto* candidate = reinterpret_cast<const CfgLine*>(text);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.owners.count(candidate) ? const_cast<CfgLine*>(candidate) : nullptr;
}

void freeSetRecords(CfgFileSet* set) {
  std::vector<CfgLine*> owned;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // The pointers are copied out first because freeRecord takes the same non-recursive mutex and
    // erases from set->owned, which would upset a loop running over it.
    owned.assign(set->owned.begin(), set->owned.end());
  }
  for (CfgLine* line : owned) freeRecord(line);
}

bool buildable(std::string_view text) {
  if (text.size() > CFG_BUILT_LINE_MAX) return false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

CfgLine* buildLine(CfgFileSet* set, std::string_view text) {
  if (!buildable(text)) return nullptr;
  CfgLine* line = newRecord(set);
  memcpy(line->text, text.data(), text.size());
  // At the limit of 1022 bytes the LF lands at index 1022 and the NUL at 1023, inside the 1028
  // bytes of text.
  line->text[text.size()] = '\n';
  line->text[text.size() + 1] = '\0';
  return line;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up ap, so the writing pass needs its own copy of the arguments.
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The NUL goes onto the string's own terminator, hence size plus one. A failed or empty format
  // gives an empty string.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

bool Chain::valid() const {
  for (const std::string& t : texts_) {
    if (!buildable(t)) return false;
  }
  return true;
}

void ChainBuilder::add(CfgLine* line) {
  // Old links are dropped, so a line taken from another chain does not bring its neighbours along.
  // The line must not be NULL.
  line->next = line->previous = nullptr;
  if (last_) {
    last_->next = line;
    line->previous = last_;
  } else {
    first_ = line;
  }
  last_ = line;
}

CfgLine* Chain::build() const {
  // All texts are checked before the first record is made. So buildLine cannot return NULL in the
  // loop, and a bad text leaves no half-built chain in the set.
  if (texts_.empty() || !valid()) return nullptr;
  ChainBuilder chain;
  for (const std::string& t : texts_) chain.add(buildLine(set_, t));
  return chain.first();
}

bool blockValue(const char* value, bool quoted) {
  if (!value) return true;
  for (const char* p = value; *p; ++p) {
    // Braces are refused everywhere, a double quote only where the value will stand in quotes: a"b
    // passes unquoted and fails quoted. A NULL value passes.
    if (*p == '{' || *p == '}' || (quoted && *p == '"')) return false;
  }
  return true;
}

CfgLine* lastLine(const CfgFile* file) { return file ? lastRecord(file->first) : nullptr; }

CfgLine* lastRecord(CfgLine* chain) {
  while (chain && chain->next) chain = chain->next;
  return chain;
}

namespace {

// Links chain between a and b (either may be NULL); a copy that joins a file
// becomes a line of it and forgets its source.
void linkBetween(CfgLine* a, CfgLine* chain, CfgLine* b) {
  // The chain must be non-empty and end in NULL; its tail is found before any link changes.
  CfgLine* tail = lastRecord(chain);
  // A file's last line without a line end gets one when lines follow it,
  // or the two would be written as one.
  size_t n = a && !b ? strlen(a->text) : 0;
  // A last line "Port 80" becomes "Port 80\n" here. An empty record has n of 0 and stays empty,
  // and the size test leaves room for both the LF and the NUL.
  if (n > 0 && a->text[n - 1] != '\n' && n + 1 < sizeof a->text) {
    a->text[n] = '\n';
    a->text[n + 1] = '\0';
  }
  for (CfgLine* l = chain; l; l = l->next) l->source = nullptr;
  chain->previous = a;
  tail->next = b;
  if (a) a->next = chain;
  if (b) b->previous = tail;
}

}  // namespace

// With after NULL the chain goes to the start of the file, which also covers an empty file. That
// is the one case in which file->first moves.
void insertAfter(CfgFile* file, CfgLine* after, CfgLine* chain) {
  if (!chain) return;
  if (after) {
    linkBetween(after, chain, after->next);
  } else {
    CfgLine* first = file->first;
    linkBetween(nullptr, chain, first);
    file->first = chain;
  }
}

void insertBefore(CfgFile* file, CfgLine* before, CfgLine* chain) {
  if (!chain) return;
  if (!before || before == file->first) {
    insertAfter(file, nullptr, chain);
  } else {
    insertAfter(file, before->previous, chain);
  }
}

// Unlinks first through last, both included; a NULL last means one line. The lines are handed to
// the set instead of being freed, so pointers to them stay usable until the set is released.
void removeRange(CfgFile* file, CfgLine* first, CfgLine* last) {
  if (!first) return;
  if (!last) last = first;
  CfgLine* before = first->previous;
  CfgLine* after = last->next;
  if (before) {
    before->next = after;
  } else if (file && file->first == first) {
    file->first = after;
  }
  if (after) after->previous = before;
  CfgFileSet* set = setOf(file);
  for (CfgLine* l = first; l;) {
    // The successor is read before the links are cleared, and the walk stops at last, whose next
    // still leads to a line that stays in the file.
    CfgLine* next = l == last ? nullptr : l->next;
    l->next = l->previous = nullptr;
    adopt(set, l);
    l = next;
  }
}

CfgFile* fileOf(CfgFile* files, const CfgLine* line) {
  for (CfgFile* f = files; f; f = f->next) {
    for (CfgLine* l = f->first; l; l = l->next) {
      if (l == line) return f;
    }
  }
  return nullptr;
}

// The result is a snapshot of pointers, so a caller can relink lines while going through it.
std::vector<CfgLine*> allLines(CfgFile* files) {
  std::vector<CfgLine*> out;
  for (CfgFile* f = files; f; f = f->next) {
    for (CfgLine* l = f->first; l; l = l->next) out.push_back(l);
  }
  return out;
}

CfgLine* copyOf(const CfgLine* line) {
  CfgLine* copy = newRecord(nullptr);
  CfgCopyLine(copy, line);
  return copy;
}

char* heapCopy(std::string_view text) {
  auto* out = static_cast<char*>(HT_MALLOC(text.size() + 1));
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char* heapCopyOrNull(const char* text) { return text ? heapCopy(text) : nullptr; }

bool empty(const char* text) { return !text || !*text; }

std::string diskText(const CfgLine* line) {
  std::string text = line->text;
  // "a\n" with the mark becomes "a\r\n". Text that does not end in LF is returned as it is, even
  // when marked.
  if (line->crlf && !text.empty() && text.back() == '\n') {
    text.back() = '\r';
    text.push_back('\n');
  }
  return text;
}

}  // namespace cfg

using namespace cfg;

CfgLine* CfgNewLines(int n) {
  ChainBuilder chain;
  for (int i = 0; i < n; ++i) chain.add(newRecord(nullptr));
  return chain.first();
}

void CfgFreeLines(CfgLine* first) {
  if (!first) return;
  if (first->previous) first->previous->next = nullptr;
  first->previous = nullptr;
  while (first) {
    CfgLine* next = first->next;
    // This also takes the record out of the set that owns it, so freeSetRecords will not meet it
    // again.
    freeRecord(first);
    first = next;
  }
}

// Plain linking: unlike insertAfter, it adds no missing line end, keeps each copy's source and
// leaves ownership alone.
CfgLine* CfgLinkAfter(CfgLine* line, CfgLine* chain) {
  if (!line) return nullptr;
  CfgLine* old = line->next;
  if (!chain) return old;
  CfgLine* tail = lastRecord(chain);
  chain->previous = line;
  line->next = chain;
  tail->next = old;
  if (old) old->previous = tail;
  return old;
}

CfgLine* CfgLinkFirst(CfgFile* file, CfgLine* chain) {
  if (!file || !chain) return nullptr;
  CfgLine* old = file->first;
  CfgLine* tail = lastRecord(chain);
  chain->previous = nullptr;
  tail->next = old;
  if (old) old->previous = tail;
  file->first = chain;
  return old;
}

CfgLine* CfgUnlinkLine(CfgLine* line) {
  if (!line) return nullptr;
  if (line->previous) line->previous->next = line->next;
  if (line->next) line->next->previous = line->previous;
  line->next = line->previous = nullptr;
  return line;
}

void CfgCopyLine(CfgLine* destination, const CfgLine* source) {
  if (!destination || !source) return;
  memcpy(destination->text, source->text, sizeof destination->text);
  destination->text[sizeof destination->text - 1] = '\0';
  destination->crlf = source->crlf;
  // A copy of a copy points at the original: with B made from A and C from B, C's source is A. One
  // step is therefore enough for anchorOf.
  destination->source = source->source ? source->source : const_cast<CfgLine*>(source);
  destination->next = destination->previous = nullptr;
}

CfgLine* CfgCloneLines(const CfgLine* first) {
  ChainBuilder chain;
  for (const CfgLine* l = first; l; l = l->next) chain.add(copyOf(l));
  return chain.first();
}

namespace {

// The line of the set that `match` stands for: the line whose text it is,
// or the line a copy with that text was made of.
CfgLine* anchorOf(CfgFile* files, const char* match) {
  std::vector<CfgLine*> lines = allLines(files);
  for (CfgLine* l : lines) {
    // Addresses are compared, not contents, so of two lines with equal text the one the caller
    // means is found.
    if (l->text == match) return l;
  }
  CfgLine* copy = recordOfText(match);
  if (!copy || !copy->source) return nullptr;
  for (CfgLine* l : lines) {
    // The source is only compared with lines still linked in the files and is not read, since it
    // may have been unlinked or released since the copy was made.
    if (l == copy->source) return l;
  }
  return nullptr;
}

}  // namespace

CfgLine* CfgInsertLine(const char* match, CfgFile* files, const char* text, int mode) {
  if (!files || !text) return nullptr;
  std::string_view body = text;
  // One final LF is accepted. Any further CR or LF, as in "x\r\n", stays in body and makes
  // buildLine refuse it.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  CfgLine* line = buildLine(setOf(files), body);
  if (!line) return nullptr;
  CfgLine* anchor = match ? anchorOf(files, match) : nullptr;
  if (match && !anchor) {
    for (CfgLine* l : allLines(files)) {
      // The compare covers the whole record with its line end: "port 80\n" finds "Port 80\n",
      // "port 80" does not.
      if (strcasecmp(l->text, match) == 0) {
        anchor = l;
        break;
      }
    }
  }
  if (!anchor) {
    CfgFile* last = files;
    while (last->next) last = last->next;
    insertAfter(last, lastLine(last), line);
    return line;
  }
  CfgFile* file = fileOf(files, anchor);
  // For any other mode the line is returned unlinked but still belongs to the set.
  if (mode == 2) {
    insertAfter(file, anchor, line);
  } else if (mode == 1) {
    insertBefore(file, anchor, line);
  }
  return line;
}
