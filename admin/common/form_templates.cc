// Form templates and the status block: the table of forms, the template
// loader, the substitution printer and the status block's layout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "admin/common/form_lookup.h"
#include "admin/common/forms.h"
#include "corvlib/catalog.h"
#include "corvlib/htstring.h"
#include "server/runtime/locale_info.h"

// Loads form templates from the message catalogs and prints them with values put into their
// places, together with the status block pages show. A form name is looked up in the table here,
// whose row gives the catalog and message set, and the template is read from that set line by
// line. Printing runs through one substitution routine: values are escaped before they reach it,
// markup goes in as it is. Every function here that reads a catalog runs the one-time setup first,
// so callers need no order of their own.
const FormNameRow FormNames[] = {
#define FORM_NAME(name, catalog, id, places) {#name, catalog, id, places},
#include "catalogs/form_names.def"
#undef FORM_NAME
};
const int FormNamesCount = sizeof FormNames / sizeof FormNames[0];

namespace {

const HTCatalogEntry kCatalog1[] = {
#define QEL_MSG(set, number, name, text) {set, number, text},
#include "catalogs/cat1.def"
#undef QEL_MSG
};

}  // namespace

// The catalogs are read in the locale the runtime names, and catalog 1's
// table is the built-in text of the messages that have one.
void FormCatalogSetup() {
  // The flag is set before the work, so the locale is chosen and the built-ins registered once per
  // process, however many operations call in.
  static bool done = false;
  if (done) return;
  done = true;
  HTCatalog_setLocale(localeGetCurrent());
  HTCatalog_registerBuiltins(1, kCatalog1, static_cast<int>(sizeof kCatalog1 / sizeof kCatalog1[0]));
}

namespace {

// Length of the place at p ("%s" or "%1$s"), 0 when none starts there.
size_t placeAt(const char* p) {
  if (p[0] != '%') return 0;
  if (p[1] == 's') return 2;
  if (p[1] == '1' && p[2] == '$' && p[3] == 's') return 4;
  return 0;
}

// The first place of a line, skipping doubled percent signs; null when none.
const char* firstPlace(const char* line) {
  for (const char* p = line; p && *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      // Steps over the second percent sign, so that "%%s" is a literal percent and an s, not a
      // place.
      ++p;
      continue;
    }
    if (placeAt(p)) return p;
  }
  return nullptr;
}

}  // namespace

// The search is binary, so the rows of form_names.def must stay sorted by name in byte order; a
// row out of order may not be found.
int FormFindForm(const char* name) { return FormLookupRow(FormNames, FormNamesCount, name); }

int FormId(const char* name) {
  int row = FormFindForm(name);
  return row < 0 ? -1 : FormNames[row].id;
}

int FormCatalog(const char* name) {
  int row = FormFindForm(name);
  return row < 0 ? -1 : FormNames[row].catalog;
}

std::unique_ptr<FormTemplate> FormLoadTemplate(char* name) {
  if (!name) return nullptr;
  for (char* p = name; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  int row = FormFindForm(name);
  if (row < 0) return nullptr;
  FormCatalogSetup();
  int catalog = FormNames[row].catalog;
  if (!HTCatalog_open(catalog, 0)) return nullptr;
  auto t = std::make_unique<FormTemplate>();
  // Zeroing leaves a null text after the last line read, which ends a walk over the array; entry
  // 500 is never filled, so even 499 full lines have an end.
  memset(t.get(), 0, sizeof *t);
  for (int n = 1; n <= FORM_TEMPLATE_LINES; ++n) {
    const char* text = HTCatalog_text(catalog, FormNames[row].id, n, nullptr);
    // A missing line voids the whole template, while an empty one is the normal end: texts 1 to 3
    // followed by an empty text 4 give three lines.
    if (!text) return nullptr;
    t->line[n - 1].text = text;
    if (!*text) break;
  }
  return t;
}

std::string FormEscapeHtml(const char* text) {
  char* escaped = HTStr_escapeHtml(text);
  std::string out = escaped ? escaped : "";
  free(escaped);
  return out;
}

int FormCountPlaces(const char* line) {
  int n = 0;
  for (const char* p = line; p && *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      ++p;
      continue;
    }
    size_t k = placeAt(p);
    if (k) {
      ++n;
      // Moves to the last byte of the place, and the loop's own step does the rest: for "%1$s"
      // that is 3 plus 1.
      p += k - 1;
    }
  }
  return n;
}

std::string FormSubstitute(const char* line, const char* inserted) {
  std::string out;
  if (!line) return out;
  for (const char* p = line; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    size_t k = placeAt(p);
    if (k) {
      // Null drops the place, so the same routine also serves plain lines that only need "%%"
      // turned into "%".
      if (inserted) out += inserted;
      p += k - 1;
      continue;
    }
    out += *p;
  }
  return out;
}

int FormPrintMarkup(const char* line, const char* markup) {
  if (!line) return 0;
  std::string out = FormSubstitute(line, markup);
  out += '\n';
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int FormPrintLine(const char* line, const char* value) {
  if (!line) return 0;
  std::string escaped = FormEscapeHtml(value);
  return FormPrintMarkup(line, escaped.c_str());
}

void FormStatusInit(FormStatus* st) {
  *st = FormStatus();
  st->message = FormMessageText(11);
}

const char* FormMessage(int n) {
  FormCatalogSetup();
  return HTCatalog_text(1, 2, n, nullptr);
}

const char* FormMessageText(int n) {
  FormCatalogSetup();
  return HTCatalog_text(1, 2, n, HTCatalog_builtin(1, 2, n));
}

void FormSetMessage(FormStatus* st, int n, const char* argument) {
  const char* text = FormMessageText(n);
  if (!text) text = "";
  if (!argument) {
    st->message = FormSubstitute(text, nullptr);
    return;
  }
  // Cut first and escaped second, so the cut cannot fall inside an entity and the limit counts the
  // bytes given.
  std::string cut(argument, strnlen(argument, FORM_NAME_MAX));
  std::string escaped = FormEscapeHtml(cut.c_str());
  // A text without a place for the argument shows it after a colon.
  st->message =
      FormCountPlaces(text) ? FormSubstitute(text, escaped.c_str()) : FormSubstitute(text, nullptr) + ": " + escaped;
}

void FormSetMessageArgs(FormStatus* st, int n, const std::vector<std::string>& arguments) {
  const char* text = FormMessageText(n);
  std::string out;
  size_t next = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
      if (next < arguments.size()) {
        const std::string& a = arguments[next++];
        out += FormEscapeHtml(a.substr(0, strnlen(a.c_str(), FORM_NAME_MAX)).c_str());
      }
      ++p;
    } else {
      out += *p;
    }
  }
  st->message = out;
}

int FormPrintStatus(const char* line, const FormStatus* st, const char* layout) {
  char name[32];
  snprintf(name, sizeof name, "%s", layout ? layout : "HAPARMS");
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name);
  if (!t) return FormPrintLine(line, "");
  const char* place = firstPlace(line);
  // The status line is split at its place: the text before it, the layout's lines and the text
  // after it are each printed with their own line end.
  if (place && place > line) FormPrintMarkup(std::string(line, static_cast<size_t>(place - line)).c_str(), nullptr);
  int k = 0;
  for (int i = 0; i < FORM_TEMPLATE_LINES && t->line[i].text && *t->line[i].text; ++i) {
    const char* text = t->line[i].text;
    if (!FormCountPlaces(text)) {
      FormPrintMarkup(text, nullptr);
      continue;
    }
    // Only lines with a place are counted, and the count moves on even when a line is left out for
    // lack of a value, so later lines keep their meaning.
    switch (++k) {
      // The message is already escaped page text; escaping it again would show the entities to the
      // reader.
      case 1: FormPrintMarkup(text, st->message.c_str()); break;
      case 2: FormPrintLine(text, st->code.c_str()); break;
      case 3:
        if (st->helpKey) FormPrintLine(text, st->helpKey);
        break;
      case 4:
        if (st->helpTarget) FormPrintLine(text, st->helpTarget);
        break;
      case 5:
        if (!st->taskList.empty()) FormPrintLine(text, st->taskList.c_str());
        break;
      case 6: FormPrintLine(text, st->taskFlag ? "true" : "false"); break;
      default: FormPrintLine(text, ""); break;
    }
  }
  if (place && place[placeAt(place)]) FormPrintMarkup(place + placeAt(place), nullptr);
  return 0;
}
