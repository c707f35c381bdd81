// The installer's configuration-rule exports: each reads the file set of the
// configuration file it is given, edits one directive's lines in memory and
// writes the whole set back through the configuration-file library.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "admin/common/cfgfile.h"
#include "install/setuphelp/setup_args.h"
#include "install/setuphelp/setuphelp.h"

namespace {

using setuphelp::giveText;
using setuphelp::splitArgs;

// A file set read for one export and released at the end of its scope.
class FileSet {
 public:
  explicit FileSet(const std::string& path) : files_(CfgReadFiles(path.c_str())) {}
  ~FileSet() {
    if (files_) CfgFreeFiles(files_, 0);
  }
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  CfgFile* get() const { return files_; }
  // Writes every file of the set and releases it: 1 when all were written
  // (a failure before the first rename leaves every file as it was).
  int save() {
    CfgFile* files = files_;
    files_ = nullptr;
    return CfgFreeFiles(files, 1) == 0 ? 1 : 0;
  }

 private:
  CfgFile* files_;
};

// The line list of the directive, freed at the end of its scope unless an
// edit took it.
class Lines {
 public:
  Lines(CfgFile* files, int id) : first_(CfgGetLines(files, id)) {}
  ~Lines() {
    if (first_) CfgFreeLines(first_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  CfgLine* first() const { return first_; }
  // The list, now the edit's.
  CfgLine* release() {
    CfgLine* first = first_;
    first_ = nullptr;
    return first;
  }

 private:
  CfgLine* first_;
};

// A one-line chain holding the text, or NULL when it does not fit a record.
CfgLine* newLine(const std::string& text) {
  if (text.size() >= CFG_LINE_SIZE) return nullptr;
  CfgLine* line = CfgNewLines(1);
  memcpy(line->text, text.c_str(), text.size() + 1);
  return line;
}

std::string token(const char* text, int n) {
  char* t = CfgNthToken(text, n);
  std::string out = t ? t : "";
  free(t);
  return out;
}

// What follows the last '/' of the word (the whole word without one).
std::string lastComponent(const std::string& word) {
  size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The first line of the list that is the rule of the template: its second
// word equals the template exactly (or, byComponent, the last "/"
// component of its second word does), so that a template never finds the
// rule of a longer template that merely holds it.
CfgLine* findRule(CfgLine* lines, const std::string& templ, bool byComponent) {
  for (CfgLine* l = lines; l; l = l->next) {
    std::string word = token(l->text, 2);
    if (byComponent) word = lastComponent(word);
    if (!word.empty() && word == templ) return l;
  }
  return nullptr;
}

// The keyword id of the directive argument, -1 for a name that is no
// keyword.
int keywordOf(const std::string& directive) { return CfgKeywordId(directive.c_str()); }

// Writes the mapping-style rule `text` for the template of `directive`: in
// place of the directive's rule for the template, else before its first
// line, else after the last line of the last file.
int writeRule(const std::string& file, const std::string& directive, const std::string& templ, bool byComponent,
              const std::string& text) {
  int id = keywordOf(directive);
  if (id < 0) return 0;
  FileSet set(file);
  if (!set.get()) return 0;
  Lines lines(set.get(), id);
  if (CfgLine* rule = findRule(lines.first(), templ, byComponent)) {
    if (text.size() >= sizeof rule->text) return 0;
    // The changed copy replaces its line where it stands; the other copies
    // equal their lines, which stay.
    memcpy(rule->text, text.c_str(), text.size() + 1);
    CfgLine* given = lines.release();
    if (CfgReplaceLines(set.get(), id, given, 1) != 0) {
      CfgFreeLines(given);
      return 0;
    }
  } else if (!CfgInsertLine(lines.first() ? lines.first()->text : nullptr, set.get(), text.c_str(), 1)) {
    return 0;
  }
  return set.save();
}

// The line "directive value" (file+directive+value) handed to the edit of
// the directive's lines, then the set written.
template <typename Edit>
int writeLine(const std::vector<std::string>& a, Edit edit) {
  if (a.size() < 3) return 0;
  int id = keywordOf(a[1]);
  if (id < 0) return 0;
  FileSet set(a[0]);
  if (!set.get()) return 0;
  CfgLine* line = newLine(a[1] + " " + a[2] + "\n");
  if (!line) return 0;
  if (edit(set.get(), id, line) != 0) {
    CfgFreeLines(line);  // an edit that fails leaves its lines the caller's
    return 0;
  }
  return set.save();
}

// The protection exports: a record for the template with the setup name
// ("(null)" for none) and, when given, its sub-keys, written in place of
// the directive's rule for the template when there is one, else after the
// default position.
int writeProtection(const std::vector<std::string>& a, bool subKeys) {
  if (a.size() < (subKeys ? 11u : 4u)) return 0;
  int id = keywordOf(a[1]);
  if (id < 0) return 0;
  std::vector<std::string> v(a.begin(), a.begin() + (subKeys ? 11 : 4));
  FileSet set(v[0]);
  if (!set.get()) return 0;
  bool exists;
  {
    Lines lines(set.get(), id);
    exists = findRule(lines.first(), v[3], false) != nullptr;
  }
  CfgProtection record{};
  record.directive = v[1].data();
  record.templ = v[3].data();
  record.setupName = v[2] == "(null)" ? nullptr : v[2].data();
  if (subKeys) {
    record.ServerID = v[4].data();
    record.AuthType = v[5].data();
    record.GetMask = v[6].data();
    record.PutMask = v[7].data();
    record.PostMask = v[8].data();
    record.Mask = v[9].data();
    record.PasswdFile = v[10].data();
  }
  if (CfgWriteProtection(set.get(), &record, v[3].c_str(), exists ? 3 : 2) != 1) return 0;
  return set.save();
}

}  // namespace

int ConfigGetRule(void*, int* n, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.size() < 2) return 0;
  int id = keywordOf(a[1]);
  if (id < 0) return 0;
  FileSet set(a[0]);
  if (!set.get()) return 0;
  Lines lines(set.get(), id);
  if (!lines.first()) return 0;
  int which = n ? *n : 0;
  return giveText(args, which > 0 ? token(lines.first()->text, which) : std::string(lines.first()->text));
}

int ConfigWriteRule(void*, int*, char* args) {
  return writeLine(splitArgs(args),
                   [](CfgFile* files, int id, CfgLine* line) { return CfgReplaceLines(files, id, line, 0); });
}

int ConfigAddRule(void*, int*, char* args) { return writeLine(splitArgs(args), CfgAppendLines); }

int ConfigWriteExecPassRule(void*, int*, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.size() < 4) return 0;
  return writeRule(a[0], a[1], a[2], false, a[1] + "  " + a[2] + "  " + a[3] + "\n");
}

int ConfigWriteCacheRule(void*, int*, char* args) {
  std::vector<std::string> a = splitArgs(args);
  if (a.size() < 4) return 0;
  const std::string& name = a.size() > 4 ? a[4] : a[3];
  return writeRule(a[0], a[1], a[3], true, a[1] + "  " + a[2] + "/" + name + "\n");
}

int ConfigWritePassAdminRule(void*, int*, char* args) { return writeProtection(splitArgs(args), false); }

int ConfigWriteProtectRule(void*, int*, char* args) { return writeProtection(splitArgs(args), true); }
