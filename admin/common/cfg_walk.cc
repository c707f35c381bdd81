// The lines of a set as the engine reads them: logical lines, the blocks
// that hide their lines from the top level, and small text helpers.
#include <string.h>

#include "admin/common/cfg_internal.h"
#include "corvlib/htfields.h"
#include "corvlib/htstring.h"

namespace cfg {

namespace {

// The engine takes a line of this many bytes with its line end, and
// ignores a longer one.
constexpr size_t kEngineLineMax = 1023;

bool wordEnd(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The head of a block that runs to the first line holding '}' when its own
// line opens one: the text (comment cut) holds '{' and no '}' after it.
bool opensBraceBlock(std::string_view text) {
  std::string c = cleaned(text);
  size_t open = c.find('{');
  if (open == std::string::npos || c.find('}', open) != std::string::npos) return false;
  if (firstWordIs(c, "member")) {
    // "Member {" has no name: the engine reads no block after it.
    std::vector<std::string> t = tokens(c);
    return t.size() > 1 && t[1][0] != '{';
  }
  return true;
}

}  // namespace

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string cleaned(std::string_view text) {
  std::string copy(text);
  HTStr_cleanLine(copy.data());
  return trim(copy.c_str());
}

std::string firstWord(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && (isBlank(text[b]) || text[b] == '\r' || text[b] == '\n')) ++b;
  size_t e = b;
  while (e < text.size() && !wordEnd(text[e])) ++e;
  return std::string(text.substr(b, e - b));
}

bool firstWordIs(std::string_view text, const char* name) {
  std::string w = firstWord(text);
  return !w.empty() && HTKeyword_compareDirective(w.c_str(), name) == 0;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && wordEnd(text[i]) && text[i] != '\0') ++i;
    if (i >= text.size() || text[i] == '\0') break;
    size_t b = i;
    while (i < text.size() && !wordEnd(text[i])) ++i;
    out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

Kind BlockTracker::next(std::string_view text, size_t rawLength, size_t pieces) {
  const bool whole = pieces == 1 && rawLength <= kEngineLineMax;
  switch (state_) {
    case State::None:
      if (!whole) return Kind::Piece;
      if ((firstWordIs(text, "protection") || firstWordIs(text, "protect") || firstWordIs(text, "defprot") ||
           firstWordIs(text, "ldapinfo") || firstWordIs(text, "member")) &&
          opensBraceBlock(text)) {
        state_ = State::Brace;
      } else if (firstWordIs(text, "definepicsrule")) {
        state_ = State::Pics;
      } else if (firstWordIs(text, "<modulebegin>")) {
        state_ = State::Module;
      }
      return Kind::Top;
    case State::Brace:
      if (text.find('}') != std::string_view::npos) state_ = State::None;
      break;
    case State::Pics:
      if (whole && firstWord(text) == "}") state_ = State::None;
      break;
    case State::Module:
      if (whole && firstWordIs(text, "<moduleend>")) state_ = State::None;
      break;
  }
  return Kind::Interior;
}

std::string logicalLine(const CfgLine* line, const CfgLine** after, size_t* rawLength, size_t* pieces) {
  std::string text;
  size_t n = 0;
  const CfgLine* last = line;
  for (const CfgLine* l = line; l; l = l->next) {
    text += l->text;
    ++n;
    last = l;
    // An empty record (the end of a file that ended with LF, now followed
    // by added lines) is a line of its own that writes nothing.
    if (text.empty() || text.back() == '\n') break;
  }
  if (after) *after = last ? last->next : nullptr;
  if (pieces) *pieces = n;
  if (rawLength) *rawLength = text.size() + (last && last->crlf && !text.empty() && text.back() == '\n' ? 1 : 0);
  return text;
}

void forEachLogicalLine(CfgFile* file, const std::function<void(CfgLine*, const std::string&, Kind)>& fn) {
  BlockTracker tracker;
  for (const CfgLine* l = file->first; l;) {
    const CfgLine* after = nullptr;
    size_t raw = 0;
    size_t pieces = 0;
    std::string text = logicalLine(l, &after, &raw, &pieces);
    fn(const_cast<CfgLine*>(l), text, tracker.next(text, raw, pieces));
    l = after;
  }
}

std::vector<TopLine> topLines(CfgFile* files, bool firstOnly) {
  std::vector<TopLine> out;
  for (CfgFile* f = files; f; f = firstOnly ? nullptr : f->next) {
    forEachLogicalLine(f, [&](CfgLine* line, const std::string&, Kind kind) {
      if (kind == Kind::Top) out.push_back({f, line});
    });
  }
  return out;
}

std::vector<TopLine> directiveLines(CfgFile* files, int id, bool firstOnly) {
  std::vector<TopLine> out;
  for (const TopLine& t : topLines(files, firstOnly)) {
    if (CfgIsDirective(t.line, id)) out.push_back(t);
  }
  return out;
}

bool lineOfName(const CfgLine* line, const char* name) {
  if (!line || !name) return false;
  int id = CfgKeywordId(name);
  return id >= 0 ? CfgIsDirective(line, id) != 0 : firstWordIs(line->text, name);
}

}  // namespace cfg
