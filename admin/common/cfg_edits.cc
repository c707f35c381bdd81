// The line sets of a directive: getting copies of them, deleting,
// appending and replacing lines of a directive.
#include <string.h>
#include <strings.h>

#include <unordered_map>
#include <unordered_set>

#include "admin/common/cfg_internal.h"

namespace {

using namespace cfg;

// Copies of lines, as one chain.
class ListBuilder {
 public:
  void add(const CfgLine* line) { chain_.add(copyOf(line)); }
  CfgLine* first() const { return chain_.first(); }

 private:
  ChainBuilder chain_;
};

// Words of a line as the by-count edits count them: one per word up to the
// line end or a '#'.
int wordCount(const char* text) {
  int n = 0;
  // The '#' test is made only where CfgNextWord stops, and the directive's own name counts as the
  // first word.
  for (const char* p = text; *p && *p != '\n' && *p != '#'; p = CfgNextWord(p)) ++n;
  return n;
}

// Takes the given lines out of their chain, each ending in LF; false when
// any of them is not one buildable line (then nothing has changed).
bool takeGiven(CfgLine* lines, std::vector<CfgLine*>* out) {
  // The first pass only checks and the second changes, so a bad third line leaves the first two as
  // they were.
  for (CfgLine* l = lines; l; l = l->next) {
    std::string_view body = l->text;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!buildable(body)) return false;
  }
  for (CfgLine* l = lines; l;) {
    CfgLine* next = l->next;
    size_t n = strlen(l->text);
    // A line without its LF grows by one byte here, so its buffer must have room for n + 2 bytes,
    // LF and NUL included.
    if (n == 0 || l->text[n - 1] != '\n') {
      l->text[n] = '\n';
      l->text[n + 1] = '\0';
    }
    // The callers insert or adopt the lines one by one, so the old links must go; next was saved
    // before this.
    l->next = l->previous = nullptr;
    out->push_back(l);
    l = next;
  }
  return true;
}

// Links the lines to one chain, in order; NULL for none.
CfgLine* chainOf(const std::vector<CfgLine*>& lines) {
  ChainBuilder chain;
  for (CfgLine* l : lines) chain.add(l);
  return chain.first();
}

// Adds the given lines the directive does not hold yet after its last line
// (after the first file's last line when it has none).
void appendGiven(CfgFile* files, int id, std::vector<CfgLine*> given) {
  CfgFileSet* set = setOf(files);
  std::vector<TopLine> lines = directiveLines(files, id, false);
  // Each held line uses up at most one given line: with "A" held once and given twice, one copy is
  // adopted and the other is appended. The break also matters because erase invalidates g.
  for (const TopLine& t : lines) {
    for (auto g = given.begin(); g != given.end(); ++g) {
      if (CfgSameLine(t.line->text, (*g)->text)) {
        adopt(set, *g);
        given.erase(g);
        break;
      }
    }
  }
  if (given.empty()) return;
  if (lines.empty()) {
    insertAfter(files, lastLine(files), chainOf(given));
  } else {
    insertAfter(lines.back().file, lines.back().line, chainOf(given));
  }
}

// The replace walk over the directive's lines (those with exactly `count`
// words when count >= 0); see CfgReplaceLines.
int replaceLines(CfgFile* files, int id, int count, CfgLine* lines, int allFiles) {
  if (!files) return -1;
  std::vector<CfgLine*> given;
  if (!takeGiven(lines, &given)) return -1;
  CfgFileSet* set = setOf(files);

  std::vector<CfgFile*> order;
  std::unordered_map<CfgFile*, std::vector<CfgLine*>> perFile;
  std::unordered_set<const CfgLine*> live;
  for (CfgFile* f = files; f; f = f->next) order.push_back(f);
  // The lines are collected before the first edit, so lines the walk puts in are not visited by
  // it. Lines of another word count stay out of perFile and live, and the walk leaves them alone.
  for (const TopLine& t : directiveLines(files, id, false)) {
    if (count >= 0 && wordCount(t.line->text) != count) continue;
    perFile[t.file].push_back(t.line);
    live.insert(t.line);
  }
  // A given copy whose line is one of these stands for that line.
  std::unordered_map<const CfgLine*, size_t> anchorOf;
  std::vector<bool> anchored(given.size(), false);
  for (size_t i = 0; i < given.size(); ++i) {
    // The source pointer serves only as a lookup key. The first given copy of a line gets the
    // anchor; a second copy of it has to match by text or count as new.
    const CfgLine* source = given[i]->source;
    if (source && live.count(source) && !anchorOf.count(source)) {
      anchorOf[source] = i;
      anchored[i] = true;
    }
  }
  std::vector<bool> taken(given.size(), false);
  // The place where unmatched given lines go in at the end. The walk runs backwards, so this ends
  // up at the earliest change it made.
  CfgFile* pointFile = nullptr;
  CfgLine* pointLine = nullptr;

  bool stop = false;
  for (auto f = order.rbegin(); f != order.rend() && !stop; ++f) {
    CfgFile* file = *f;
    auto& fileLines = perFile[file];
    bool seen = false;
    for (auto l = fileLines.rbegin(); l != fileLines.rend(); ++l) {
      CfgLine* line = *l;
      seen = true;
      auto a = anchorOf.find(line);
      if (a != anchorOf.end() && !taken[a->second]) {
        CfgLine* g = given[a->second];
        taken[a->second] = true;
        if (CfgSameLine(g->text, line->text)) {
          adopt(set, g);
        } else {
          // The chosen row changes in place.
          insertAfter(file, line, g);
          // The old line is removed only after the insert, which needs it in the chain to mark the
          // place.
          removeRange(file, line, line);
          pointFile = file;
          pointLine = g;
        }
        continue;
      }
      bool kept = false;
      for (size_t i = 0; i < given.size() && !kept; ++i) {
        // Anchored copies are passed over because they are reserved for their own source line.
        if (taken[i] || anchored[i] || !CfgSameLine(given[i]->text, line->text)) continue;
        taken[i] = true;
        adopt(set, given[i]);
        kept = true;
      }
      if (kept) continue;
      // Both values must be read before removeRange unlinks the line. With no line before it, the
      // file's new first line becomes the insertion point.
      const bool wasFirst = file->first == line;
      CfgLine* before = line->previous;
      removeRange(file, line, line);
      pointFile = file;
      pointLine = wasFirst ? file->first : before;
      if (wasFirst && !allFiles) {
        stop = true;
        break;
      }
    }
    // Without allFiles only the last file with selected lines is edited: if A and B of A, B, C
    // hold some, C is passed over, B is edited and A keeps its lines.
    if (!allFiles && seen) break;
  }
  std::vector<CfgLine*> rest;
  for (size_t i = 0; i < given.size(); ++i) {
    if (!taken[i]) rest.push_back(given[i]);
  }
  if (rest.empty()) return 0;
  // With no point set, appendGiven compares the rest with all lines of the directive, including
  // those the count or allFiles left out. Given "X" twice with "X" held once, the spare copy is
  // therefore not added.
  if (pointLine) {
    insertAfter(pointFile, pointLine, chainOf(rest));
  } else if (files->first) {
    appendGiven(files, id, rest);
  } else {
    for (CfgLine* l : rest) adopt(set, l);
  }
  return 0;
}

const char* const kMethods[] = {"get", "head", "post", "put", "delete", "options", "trace", "connect"};

}  // namespace

CfgLine* CfgGetLines(CfgFile* files, int id) {
  ListBuilder list;
  for (const TopLine& t : directiveLines(files, id, false)) list.add(t.line);
  return list.first();
}

// The ids end with a 0. Copies come in the order of topLines, not of ids, and the break keeps a
// repeated id from adding a line twice.
CfgLine* CfgGetLinesOfAny(CfgFile* files, const int* ids) {
  ListBuilder list;
  if (!ids) return nullptr;
  for (const TopLine& t : topLines(files, false)) {
    for (const int* id = ids; *id; ++id) {
      if (CfgIsDirective(t.line, *id)) {
        list.add(t.line);
        break;
      }
    }
  }
  return list.first();
}

// An empty substring is found in every line, while NULL gives no lines.
CfgLine* CfgGetLinesWith(CfgFile* files, int id, const char* substring) {
  ListBuilder list;
  if (!substring) return nullptr;
  for (const TopLine& t : directiveLines(files, id, true)) {
    if (strstr(t.line->text, substring)) list.add(t.line);
  }
  return list.first();
}

CfgLine* CfgGetLinesByCount(CfgFile* files, int id, int n) {
  ListBuilder list;
  for (const TopLine& t : directiveLines(files, id, false)) {
    if (wordCount(t.line->text) == n) list.add(t.line);
  }
  return list.first();
}

// Lines without a second word are left out, as are those whose second word is one of kMethods.
CfgLine* CfgGetUserMethodLines(CfgFile* files, int id) {
  ListBuilder list;
  for (const TopLine& t : directiveLines(files, id, true)) {
    const char* second = CfgSecondWord(t.line->text);
    if (!second) continue;
    bool method = false;
    for (const char* m : kMethods) method = method || CfgSameWord(second, m);
    if (!method) list.add(t.line);
  }
  return list.first();
}

// A copy with a live source deletes just that line, even if the copy's text was changed. Otherwise
// every line with the same text goes. The given chain is not consumed and is returned as it came.
CfgLine* CfgDeleteLines(CfgFile* files, int id, CfgLine* lines) {
  std::vector<TopLine> existing = directiveLines(files, id, false);
  std::unordered_set<const CfgLine*> live;
  for (const TopLine& t : existing) live.insert(t.line);
  std::unordered_set<const CfgLine*> doomed;
  for (const CfgLine* g = lines; g; g = g->next) {
    if (g->source && live.count(g->source)) {
      doomed.insert(g->source);
      continue;
    }
    for (const TopLine& t : existing) {
      if (CfgSameLine(t.line->text, g->text)) doomed.insert(t.line);
    }
  }
  for (const TopLine& t : existing) {
    if (doomed.count(t.line)) removeRange(t.file, t.line, t.line);
  }
  return lines;
}

int CfgAppendLines(CfgFile* files, int id, CfgLine* lines) {
  if (!files || !files->first || !lines) return 0;
  std::vector<CfgLine*> given;
  if (!takeGiven(lines, &given)) return -1;
  appendGiven(files, id, given);
  return 0;
}

// The count of -1 turns the word filter off. With NULL lines nothing can match, so the walk
// removes each line it visits.
int CfgReplaceLines(CfgFile* files, int id, CfgLine* lines, int allFiles) {
  return replaceLines(files, id, -1, lines, allFiles);
}

int CfgReplaceLinesByCount(CfgFile* files, int id, int n, CfgLine* lines, int allFiles) {
  // A negative n becomes 0, since replaceLines would take it as "any count" and select all lines
  // of the directive.
  return replaceLines(files, id, n < 0 ? 0 : n, lines, allFiles);
}
