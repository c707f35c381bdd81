// Shared pieces of the configuration-file library's modules: record
// ownership, built lines, the walk over the top-level lines of a set, and
// small text helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/common/cfgfile.h"

namespace cfg {

// ---- Records ----

// A zeroed record owned by the set (or by the caller for a NULL set).
CfgLine* newRecord(CfgFileSet* owner);
// Frees a record this library made; anything else is left alone.
void freeRecord(CfgLine* line);
// The set of a file list, NULL for a list the library did not read.
CfgFileSet* setOf(const CfgFile* files);
// The set takes an unlinked record (it lives until the set is released).
void adopt(CfgFileSet* set, CfgLine* line);
// A copy of the line (the caller's) that remembers it.
CfgLine* copyOf(const CfgLine* line);
// The record whose text is `text`, when this library made one there.
CfgLine* recordOfText(const char* text);

// ---- Built lines ----

// True when text (without its LF) can be one line of the file: at most
// CFG_BUILT_LINE_MAX bytes and no CR, LF or NUL.
bool buildable(std::string_view text);
// A record holding text and an LF, owned by the set; NULL when the text is
// not buildable.
CfgLine* buildLine(CfgFileSet* set, std::string_view text);
// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Links records one after the other into a chain.
class ChainBuilder {
 public:
  void add(CfgLine* line);
  CfgLine* first() const { return first_; }

 private:
  CfgLine* first_ = nullptr;
  CfgLine* last_ = nullptr;
};

// Lines to link as one chain: built all at once (nothing is built when any
// line is not buildable).
class Chain {
 public:
  explicit Chain(CfgFileSet* set) : set_(set) {}
  void add(std::string text) { texts_.push_back(std::move(text)); }
  bool empty() const { return texts_.empty(); }
  // True when every line is buildable.
  bool valid() const;
  // The records, linked to each other; NULL when empty or not valid.
  CfgLine* build() const;

 private:
  CfgFileSet* set_;
  std::vector<std::string> texts_;
};

// A value a block writer puts on a line: no brace, and no double quote when
// it is written between quotes. NULL and "" are valid (not written).
bool blockValue(const char* value, bool quoted);

// ---- Linking in files ----

CfgLine* lastLine(const CfgFile* file);
CfgLine* lastRecord(CfgLine* chain);
// Links the chain after `after` in the file, or at the head of the file when
// `after` is NULL.
void insertAfter(CfgFile* file, CfgLine* after, CfgLine* chain);
// Links the chain right before `before` (the file's first line when NULL).
void insertBefore(CfgFile* file, CfgLine* before, CfgLine* chain);
// Unlinks first..last (one file's lines, in order) and gives them to the set.
void removeRange(CfgFile* file, CfgLine* first, CfgLine* last);
// The file of the set that holds the line, NULL when none does.
CfgFile* fileOf(CfgFile* files, const CfgLine* line);
// Every line of the set, in order.
std::vector<CfgLine*> allLines(CfgFile* files);

// ---- Top-level lines ----

// A line of a file as the engine sees it: the start of a directive line, a
// line inside a block, or a piece of a line too long for the engine.
enum class Kind { Top, Interior, Piece };

// Follows the blocks of one file, logical line by logical line.
class BlockTracker {
 public:
  // The kind of the logical line whose joined text and raw length (bytes
  // on disk with the line end) are given; `pieces` is its record count.
  Kind next(std::string_view text, size_t rawLength, size_t pieces);

 private:
  enum class State { None, Brace, Pics, Module };
  State state_ = State::None;
};

// The joined text of the logical line that starts at `line` and the record
// after it; rawLength gets the bytes it takes on disk.
std::string logicalLine(const CfgLine* line, const CfgLine** after, size_t* rawLength, size_t* pieces);

struct TopLine {
  CfgFile* file;
  CfgLine* line;
};
// Calls fn for each logical line of the file: its first record, its joined
// text and its kind.
void forEachLogicalLine(CfgFile* file, const std::function<void(CfgLine*, const std::string&, Kind)>& fn);
// The top-level lines of the set (of the first file alone when firstOnly).
std::vector<TopLine> topLines(CfgFile* files, bool firstOnly);
// The top-level lines of the set that belong to the directive.
std::vector<TopLine> directiveLines(CfgFile* files, int id, bool firstOnly);
// 1 when the line belongs to the directive named (a keyword, or any other
// directive name compared as the engine compares names).
bool lineOfName(const CfgLine* line, const char* name);

// ---- Text helpers ----

bool isBlank(char c);  // blank or TAB
// The text without the comment (the engine's rule) and without the
// white space around it.
std::string cleaned(std::string_view text);
std::string trim(std::string_view text);
// The first word of a text (blank, TAB, CR, LF and '#' end it).
std::string firstWord(std::string_view text);
// 1 when the first word equals the name as the engine compares names.
bool firstWordIs(std::string_view text, const char* name);
// The tokens of a text (blank, TAB, CR, LF separated).
std::vector<std::string> tokens(std::string_view text);
char* heapCopy(std::string_view text);
char* heapCopyOrNull(const char* text);
bool empty(const char* text);
// The byte-for-byte text of a record with its CR LF restored (what the
// writer puts on disk).
std::string diskText(const CfgLine* line);

}  // namespace cfg
