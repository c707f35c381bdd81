// The document, directory and type forms: suffix encodings and types, error
// pages, welcome pages, directory listings and their icons.
//
// The engine splits a directive's line at blanks, takes a double-quoted
// text as one word and ends the line at a '#' outside quotes. A value these
// forms write into one word's place may therefore hold a blank, '#' or a
// double quote only when the whole value stands in double quotes; any other
// such value is refused like a failed field check.
#include "admin/configforms/doc_forms.h"

#include <string.h>

#include <string>
#include <vector>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

enum : int {
  kMsgRequired = 2,
  kMsgLineTooLong = 905,
  kCheckOneWord = 910,  // set 1
};

// Whether the value takes one word's place in a line as the engine reads it.
bool oneWord(const std::string& value) {
  std::string v = FormTrim(value);
  if (v.find_first_of(" \t#\"") == std::string::npos) return true;
  return v.size() >= 2 && v.front() == '"' && v.back() == '"' && v.find('"', 1) == v.size() - 1;
}

// False (the status failed as for a refused field) when a value is no word.
bool allOneWord(const std::vector<std::string>& values, FormStatus* st) {
  for (const std::string& v : values) {
    if (!oneWord(v)) {
      FormRefuse(st, kCheckOneWord);
      return false;
    }
  }
  return true;
}

// The line a format gives for the values, without blanks at its end (a
// value left empty adds none).
std::string lineOf(const std::string& head, const std::vector<std::string>& values, const char* separator) {
  std::string line = head;
  for (size_t i = 0; i < values.size(); ++i) line += (i ? separator : "") + FormTrim(values[i]);
  return FormTrim(line);
}

// The row editor's posted action and row.
struct RowPost {
  int action = 0;
  long row = 0;
  bool take(const std::string& name, const std::string& value) {
    if (name == "ACTION")
      action = static_cast<int>(FormRowNumber(value));
    else if (name == "LIST")
      row = FormRowNumber(value);
    else
      return false;
    return true;
  }
  bool adds() const { return action == 1 || action == 2; }
};

// One row edit of the directive's rows; ready says whether the posted line
// may be written.
bool editRows(CfgFile* files, int directive, const RowPost& post, const std::string& text, bool ready, FormStatus* st) {
  FormLines rows(CfgGetLines(files, directive));
  return FormEditRow(files, directive, rows.first, post.action, post.row, text, ready, st);
}

// ---- SuffixCaseSense ----

// The directives whose first line makes the engine refuse a later
// SuffixCaseSense.
bool suffixLine(const char* text) {
  static const char* const kWords[] = {"addtype", "suffix", "addencoding", "addlang", "addcharset"};
  for (const char* w : kWords)
    if (CfgSameWord(text, w)) return true;
  return false;
}

// Sets SuffixCaseSense to the value, or removes it for an empty one. The
// engine reads it only before the first suffix line of the set, so it is
// written there; a line standing later is moved there.
bool setSuffixCaseSense(CfgFile* files, const std::string& value, FormStatus* st) {
  if (FormTrim(value).empty()) {
    FormRemoveDirective(files, CFG_KW_SUFFIXCASESENSE);
    return true;
  }
  std::string text = "SuffixCaseSense       " + FormTrim(value);
  CfgLine* firstSuffix = nullptr;
  bool late = false, any = false;
  for (CfgFile* f = files; f; f = f->next) {
    for (CfgLine* l = f->first; l; l = l->next) {
      if (CfgSameWord(l->text, "suffixcasesense")) {
        any = true;
        if (firstSuffix) late = true;
      } else if (!firstSuffix && suffixLine(l->text)) {
        firstSuffix = l;
      }
    }
  }
  if (!firstSuffix || (any && !late)) return FormSetDirective(files, CFG_KW_SUFFIXCASESENSE, {text}, st);
  if (text.size() > CFG_BUILT_LINE_MAX) {
    FormFail(st, kMsgLineTooLong);
    return false;
  }
  FormRemoveDirective(files, CFG_KW_SUFFIXCASESENSE);
  CfgInsertLine(firstSuffix->text, files, (text + "\n").c_str(), 1);
  return true;
}

void pageSuffixRows(FormTemplate* t, FormStatus* st, CfgFile* files, int directive, int columns) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_SUFFIXCASESENSE, 0, 0, files); break;
      case 1: FormPutChecked(line, CFG_KW_SUFFIXCASESENSE, 1, 0, files); break;
      case 2: rows = FormPutDirectiveRows(line, directive, columns, 1, files); break;
      case 3: FormPutNumberOptions(line, 1, rows, 1); break;
      case 4: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// The page of a row list: rows, row selector, status block.
void pageRows(FormTemplate* t, FormStatus* st, CfgFile* files, int directive, int columns) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutDirectiveRows(line, directive, columns, 1, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

}  // namespace

// ---- ADDENCOD ----

void FormPage_ADDENCOD(FormTemplate* t, FormStatus* st, CfgFile* files) {
  pageSuffixRows(t, st, files, CFG_KW_ADDENCODING, 3);
}

void FormPost_ADDENCOD(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  RowPost post;
  std::string extension, encoding, quality;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (post.take(name, v)) return;
    if (name == "SUFFIXCASESENSE" && !FormTrim(v).empty()) setSuffixCaseSense(files, v, st);
    if (name == "ADDEXTENSION") extension = FormTrim(v);
    if (name == "ADDENCODING") encoding = FormTrim(v);
    if (name == "QUALITY") quality = FormTrim(v);
  });
  if (!ok || st->status != 1) return;
  if (post.adds() || post.action == 3) {
    // An add without its extension does nothing; a change needs a row too.
    if (post.adds() && extension.empty()) return;
    if (post.action == 3 && (extension.empty() || post.row == 0 || !FormHasDirective(files, CFG_KW_ADDENCODING))) {
      FormFail(st, kMsgRequired);
      return;
    }
    // The engine reads the words by position: without an encoding the
    // quality would be taken for one.
    if (encoding.empty()) {
      FormFail(st, kMsgRequired);
      return;
    }
    if (!allOneWord({extension, encoding, quality}, st)) return;
  }
  editRows(files, CFG_KW_ADDENCODING, post, lineOf("AddEncoding       ", {extension, encoding, quality}, "  "), true,
           st);
}

// ---- ADDTYPE ----

void FormPage_ADDTYPE(FormTemplate* t, FormStatus* st, CfgFile* files) {
  pageSuffixRows(t, st, files, CFG_KW_ADDTYPE, 5);
}

void FormPost_ADDTYPE(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  RowPost post;
  std::string word[5];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (post.take(name, v)) return;
    if (name == "SUFFIXCASESENSE") setSuffixCaseSense(files, v, st);
    static const char* const kFields[] = {"ADDTYPEA", "ADDTYPEB", "ADDTYPEC", "ADDTYPED", "ADDTYPEE"};
    for (int i = 0; i < 5; ++i)
      if (name == kFields[i]) word[i] = FormTrim(v);
  });
  if (!ok || st->status != 1) return;
  if (post.adds() || post.action == 3) {
    // Suffix, type, encoding and quality are read by position: an add and
    // a change both need all four.
    for (int i = 0; i < 4; ++i) {
      if (word[i].empty()) {
        FormFail(st, kMsgRequired);
        return;
      }
    }
    if (!allOneWord({word[0], word[1], word[2], word[3], word[4]}, st)) return;
  }
  std::vector<std::string> values(word, word + (word[4].empty() ? 4 : 5));
  editRows(files, CFG_KW_ADDTYPE, post, lineOf("AddType        ", values, "  "), true, st);
}

// ---- ERRCUST ----

void FormPage_ERRCUST(FormTemplate* t, FormStatus* st, CfgFile* files) { pageRows(t, st, files, CFG_KW_ERRORPAGE, 2); }

void FormPost_ERRCUST(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  RowPost post;
  std::string error, page;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (post.take(name, FormValue(f))) return;
    if (name == "ERRORPAGEA") error = FormTrim(FormValue(f));
    if (name == "ERRORPAGEB") page = FormTrim(FormValue(f));
  });
  if (!ok) return;
  if (post.adds() || post.action == 3) {
    if (error.empty() || page.empty()) {
      FormFail(st, kMsgRequired);
      return;
    }
    if (!allOneWord({error, page}, st)) return;
  }
  editRows(files, CFG_KW_ERRORPAGE, post, lineOf("ErrorPage        ", {error, page}, " "), true, st);
}

// ---- INITPAGE ----

void FormPage_INITPAGE(FormTemplate* t, FormStatus* st, CfgFile* files) { pageRows(t, st, files, CFG_KW_WELCOME, 2); }

void FormPost_INITPAGE(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  RowPost post;
  std::string file, address;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (post.take(name, FormValue(f))) return;
    if (name == "WELCOME") file = FormTrim(FormValue(f));
    if (name == "IPADDRESS") address = FormTrim(FormValue(f));
  });
  if (!ok) return;
  // Without its file name an add or change does nothing.
  if ((post.adds() || post.action == 3) && !file.empty() && !allOneWord({file, address}, st)) return;
  editRows(files, CFG_KW_WELCOME, post, lineOf("Welcome    ", {file, address}, " "), !file.empty(), st);
}

// ---- LISTCNTS ----

namespace {

// The listing switches and numbers of the page, with what the page shows
// where the set has no line.
struct ListingField {
  const char* field;
  int directive;
  const char* absent;
  bool number;
};
const ListingField kListing[] = {
    {"DIRSHOWDATE", CFG_KW_DIRSHOWDATE, "on", false},
    {"DIRSHOWCASE", CFG_KW_DIRSHOWCASE, "on", false},
    {"DIRSHOWSIZE", CFG_KW_DIRSHOWSIZE, "on", false},
    {"DIRSHOWBYTES", CFG_KW_DIRSHOWBYTES, "off", false},
    {"DIRSHOWHIDDEN", CFG_KW_DIRSHOWHIDDEN, "on", false},
    {"DIRSHOWDESCRIPTION", CFG_KW_DIRSHOWDESCRIPTION, "on", false},
    {"DIRSHOWMAXDESCRLENGTH", CFG_KW_DIRSHOWMAXDESCRLENGTH, "25", true},
    {"DIRSHOWMINLENGTH", CFG_KW_DIRSHOWMINLENGTH, "15", true},
    {"DIRSHOWMAXLENGTH", CFG_KW_DIRSHOWMAXLENGTH, "25", true},
};

}  // namespace

void FormPage_LISTCNTS(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 9) {
      const ListingField& l = kListing[k];
      if (l.number)
        FormPutDirectiveWord(line, l.directive, 2, 0, l.absent, files);
      else
        FormPutChecked(line, l.directive, 1, strcmp(l.absent, "on") == 0, files);
    } else if (k == 9) {
      FormPrintStatus(line, st);
    } else {
      FormPrintLine(line, "");
    }
  });
}

void FormPost_LISTCNTS(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    for (const ListingField& l : kListing)
      if (name == l.field) FormGenericLine(files, f, st, l.absent);
  });
}

// ---- DIRICONS ----

namespace {

// One of the four icons of a kind: its fields, its directive and line, and
// what the page shows where the set has no line.
struct KindIcon {
  const char* urlField;
  const char* textField;
  int directive;
  const char* name;
  const char* absentUrl;
  const char* absentText;
  bool textMayBeEmpty;
};
const KindIcon kKindIcons[] = {
    {"ADDDIRICONA", "ADDDIRICON", CFG_KW_ADDDIRICON, "AddDirIcon", "dir.gif", "<DIR>", false},
    {"ADDPARENTICONA", "ADDPARENTICON", CFG_KW_ADDPARENTICON, "AddParentIcon", "dir-up.gif", "UP", false},
    {"ADDUNKNOWNICONA", "ADDUNKNOWNICON", CFG_KW_ADDUNKNOWNICON, "AddUnknownIcon", "unknown.gif", "???", false},
    {"ADDBLANKICONA", "ADDBLANKICON", CFG_KW_ADDBLANKICON, "AddBlankIcon", "blank.gif", "", true},
};

struct IconPost {
  std::string url, text;
  bool textPosted = false;
};

}  // namespace

void FormPage_DIRICONS(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k == 0) {
      FormPutChecked(line, CFG_KW_DIRSHOWICONS, 1, 1, files);
    } else if (k <= 12) {
      const KindIcon& icon = kKindIcons[(k - 1) / 3];
      switch ((k - 1) % 3) {
        case 0: FormPutDirectiveWord(line, icon.directive, 2, 0, icon.absentUrl, files); break;
        case 1: FormPutDirectiveWord(line, icon.directive, 3, 0, icon.absentText, files); break;
        default: FormPutIconRows(line, icon.directive, 2, files); break;
      }
    } else if (k == 13) {
      rows = FormPutDirectiveRows(line, CFG_KW_ADDICON, 3, 1, files);
    } else if (k == 14) {
      FormPutNumberOptions(line, 1, rows, 1);
    } else if (k == 15) {
      FormPrintStatus(line, st);
    } else {
      FormPrintLine(line, "");
    }
  });
}

void FormPost_DIRICONS(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  RowPost post;
  IconPost kinds[4];
  std::string url, text, types;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    if (post.take(name, v)) return;
    if (name == "DIRSHOWICONS") FormGenericLine(files, f, st, "on");
    for (int i = 0; i < 4; ++i) {
      if (name == kKindIcons[i].urlField) kinds[i].url = v;
      if (name == kKindIcons[i].textField) {
        kinds[i].text = v;
        kinds[i].textPosted = true;
      }
    }
    if (name == "ADDICONURL") url = v;
    if (name == "ADDICONTEXT") text = v;
    if (name == "ADDICONTYPE") types = v;
  });
  if (!ok || st->status != 1) return;
  for (int i = 0; i < 4; ++i) {
    const KindIcon& icon = kKindIcons[i];
    const IconPost& p = kinds[i];
    if (p.url.empty() || (icon.textMayBeEmpty ? !p.textPosted : p.text.empty())) continue;
    if (!allOneWord({p.url, p.text}, st)) return;
    // The icon the page shows where the set has none adds no line.
    if (p.url == icon.absentUrl && p.text == icon.absentText && !FormHasDirective(files, icon.directive)) continue;
    if (!FormSetDirective(files, icon.directive, {lineOf(std::string(icon.name) + "       ", {p.url, p.text}, " ")},
                          st))
      return;
  }
  if (post.adds() || post.action == 3) {
    int filled = !url.empty() + !text.empty() + !types.empty();
    if (filled == 0) return;
    if (filled < 3) {
      FormFail(st, kMsgRequired);
      return;
    }
    if (!allOneWord({url, text}, st)) return;
  }
  editRows(files, CFG_KW_ADDICON, post, lineOf("AddIcon       ", {url, text, types}, " "), true, st);
}
