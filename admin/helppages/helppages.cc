// helppages: the CGI program that prints the help pages of the
// administration forms. The last part of PATH_INFO names a help template of
// either form catalog; the two frame pages take the query (a help key or a
// frame target), and four pages are filled with paragraphs of catalog 1.
// It reads no configuration and changes nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/common/forms.h"

namespace {

constexpr int kMsgNoPathInfo = 6;
constexpr int kMsgFormNotFound = 9;

// The error page: a small page of its own, as no form template holds it.
void HelpErrorPage(const char* message) {
  printf(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Help</title>\n</head>\n"
      "<body>\n<p id=\"error\">%s</p>\n</body>\n</html>\n",
      FormEscapeHtml(message).c_str());
}

// Prints the template; the first "%s" line once per given value (as
// markup when the values are catalog paragraphs), later ones each once per
// value of their own list, further ones empty. False when the template
// cannot be loaded.
bool printTemplate(const std::string& form, const std::vector<std::vector<const char*>>& places, bool markup) {
  std::string name = form;
  std::unique_ptr<FormTemplate> t = FormLoadTemplate(name.data());
  if (!t) return false;
  size_t k = 0;
  for (int i = 0; i < FORM_TEMPLATE_LINES && t->line[i].text && *t->line[i].text; ++i) {
    const char* line = t->line[i].text;
    if (!FormCountPlaces(line)) {
      FormPrintMarkup(line, nullptr);
    } else if (k < places.size()) {
      for (const char* v : places[k]) markup ? FormPrintMarkup(line, v) : FormPrintLine(line, v);
      ++k;
    } else {
      FormPrintLine(line, "");
    }
  }
  return true;
}

// A frame page's query: a help key or target of letters, digits and '_'.
bool plainKey(const char* q) {
  size_t n = strlen(q);
  if (n == 0 || n > FORM_NAME_MAX) return false;
  for (const char* p = q; *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  return true;
}

void HelpFramePage(const char* form, const char* query) {
  if (!query || !plainKey(query)) {
    HelpErrorPage(FormMessageText(kMsgFormNotFound));
    return;
  }
  printTemplate(form, {{query}}, false);
}

void HelpPlainPage(const std::string& form) {
  if (!printTemplate(form, {}, false)) HelpErrorPage(FormMessageText(kMsgFormNotFound));
}

// A page with catalog paragraphs in its "%s" lines.
void HelpParagraphPage(const std::string& form, const std::vector<std::vector<int>>& messages) {
  std::vector<std::vector<const char*>> places;
  for (const auto& list : messages) {
    places.emplace_back();
    for (int n : list) places.back().push_back(FormMessageText(n));
  }
  printTemplate(form, places, true);
}

}  // namespace

int HelpPagesMain(int, char**, char**) {
  fputs("Content-type: text/html\nPragma: no-cache\n\n", stdout);
  const char* pathInfo = getenv("PATH_INFO");
  if (!pathInfo || !*pathInfo) {
    HelpErrorPage(FormMessageText(kMsgNoPathInfo));
    return 0;
  }
  const char* slash = strrchr(pathInfo, '/');
  if (!slash) slash = strrchr(pathInfo, '\\');
  if (!slash) {
    HelpErrorPage(FormMessageText(kMsgFormNotFound));
    return 0;
  }
  std::string form(slash + 1, strnlen(slash + 1, FORM_NAME_MAX));
  const char* query = getenv("QUERY_STRING");
  // The id alone decides, whichever catalog the name belongs to.
  switch (FormId(form.c_str())) {
    case 14: HelpParagraphPage(form, {{175}}); break;
    case 32: HelpFramePage("HLPFRAME", query); break;
    case 44: HelpParagraphPage(form, {{182, 183, 184}}); break;
    case 46: HelpParagraphPage(form, {{169, 170, 171, 172}, {158, 159, 160, 161}}); break;
    case 47: HelpParagraphPage(form, {{178, 179}}); break;
    case 64: HelpFramePage("HLTFRAME", query); break;
    default: HelpPlainPage(form); break;
  }
  return 0;
}

int main(int argc, char** argv, char** envp) {
  int rc = HelpPagesMain(argc, argv, envp);
  fflush(stdout);
  return rc;
}
