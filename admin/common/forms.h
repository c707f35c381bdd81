// The form toolkit of the administration programs: the table of forms and
// their templates, the status block every page shows, the posted form body
// with the table of fields and their checks, and the request checks a form
// program makes before it lets a post change anything.
//
// Output
//  - Template lines are printed through a substitution printer: "%s" (or
//    "%1$s") takes the value, "%%" prints "%", nothing else converts. Every
//    value put into a page is HTML-escaped (& < > " ') where it is inserted;
//    markup the code builds goes in through FormPrintMarkup.
//  - The status block's message is page-ready text: catalog texts as they
//    stand, with any argument formatted into them escaped (FormSetMessage).
//
// Input
//  - Every field value, whatever the row's routine, is refused when it holds
//    a control byte (0-31 but TAB, or 127) or is longer than
//    FORM_VALUE_MAX bytes. A body longer than FORM_BODY_MAX, or shorter
//    than its announced length, is refused before any processor runs.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

// Lines of a template, and entries of its array (the last one stays the end).
#define FORM_TEMPLATE_LINES 499
#define FORM_TEMPLATE_ENTRIES 500
// The longest field value accepted, and the longest body read.
#define FORM_VALUE_MAX 1000
#define FORM_BODY_MAX (1024 * 1024)
// Form names are cut to this many bytes before they are formatted anywhere.
#define FORM_NAME_MAX 64

// ---- Forms and templates ----

struct FormNameRow {
  const char* name;  // upper case
  int catalog;       // 2 basic forms, 3 advanced forms
  int id;            // the message set of the form's template
  int placeholders;  // the "%s" lines its template holds (-1: not yet shipped)
};
extern const FormNameRow FormNames[];
extern const int FormNamesCount;

struct FormTemplateLine {
  int spare;
  const char* text;  // belongs to the catalog
};
struct FormTemplate {
  FormTemplateLine line[FORM_TEMPLATE_ENTRIES];
};

// Row index of the form (compared in upper case), -1 when unknown.
int FormFindForm(const char* name);
// The form's id, -1 when unknown.
int FormId(const char* name);
// The form's catalog, -1 when unknown.
int FormCatalog(const char* name);
// The template of the form (the name is upper-cased in place), or null when
// the form is unknown, its catalog cannot be opened or a line is missing.
std::unique_ptr<FormTemplate> FormLoadTemplate(char* name);

// HTML-escapes & < > " and '.
std::string FormEscapeHtml(const char* text);
// Prints one template line and a line end, the value (escaped) in place of
// its "%s"; a null line prints nothing. Always 0.
int FormPrintLine(const char* line, const char* value);
// The same with markup the code built, inserted as it is.
int FormPrintMarkup(const char* line, const char* markup);
// The line with the value substituted, without printing (no escaping).
std::string FormSubstitute(const char* line, const char* inserted);
// The number of "%s" (or "%1$s") places of a line.
int FormCountPlaces(const char* line);

// ---- The status block ----

struct FormStatus {
  int status = 1;          // 1 while the request succeeds
  std::string fieldError;  // the first rejected field's error text
  std::string message;     // page-ready text
  std::string code = "0";  // "0" nothing done, "1" changed, "3" error
  const char* helpKey = nullptr;
  const char* helpTarget = nullptr;
  int taskFlag = 0;
  std::string taskList;  // shown when not empty
};

// Sets the catalogs' locale (localeGetCurrent) and catalog 1's built-in
// texts; called by every operation that reads a catalog.
void FormCatalogSetup(void);
// The status block as a request starts: status 1, message 11 ("Ready").
void FormStatusInit(FormStatus* st);
// Catalog 1, set 2, message n without built-in text (null when missing).
const char* FormMessage(int n);
// Catalog 1, set 2, message n, with its built-in text as the fallback.
const char* FormMessageText(int n);
// The same as a string, empty when the catalog has neither.
inline std::string FormMessageString(int n) {
  const char* t = FormMessageText(n);
  return t ? t : "";
}
// Sets the message to set-2 message n, formatted with the argument (escaped,
// cut to FORM_NAME_MAX bytes) when one is given.
void FormSetMessage(FormStatus* st, int n, const char* argument = nullptr);
// The same with several arguments: each "%s" or "%d" of the text takes the
// next one (escaped and cut as above), "%%" prints "%".
void FormSetMessageArgs(FormStatus* st, int n, const std::vector<std::string>& arguments);
// Prints the line holding "%s" with the status block in its place (the
// HAPARMS template, or JHAPARMS for the advanced forms). Always 0.
int FormPrintStatus(const char* line, const FormStatus* st, const char* layout = "HAPARMS");

// ---- The form body and field checks ----

struct FormPostField {
  char* name;   // as posted, not decoded
  char* value;  // decoded; null when the piece had no '='
  FormPostField* next;
};
void FormFreePostFields(FormPostField* list);

// Reads exactly n bytes of standard input and splits them into fields;
// null when n <= 0, the body holds no field or it cannot be read whole
// (see FormReadBody for the reason).
FormPostField* FormReadPostBody(long n);
enum FormBodyResult { FORM_BODY_OK, FORM_BODY_EMPTY, FORM_BODY_TOO_LONG, FORM_BODY_SHORT };
// The same, saying why a body gave no fields.
FormPostField* FormReadBody(long n, FormBodyResult* result);
// Splits a body held in memory.
FormPostField* FormParseBody(const char* body, size_t n);

// 0 when CONTENT_LENGTH is a positive number (and the method, when given,
// equals REQUEST_METHOD in any case); 1 when the method differs; 2 when the
// length is missing or not positive. The length is stored (0 when missing).
int FormCheckContentLength(long* length, const char* method);

struct FormFieldRow {
  const char* name;
  int id;
  int routine;  // index into the checking routines (form_fields.def)
  int bound1;
  int bound2;
  int message;  // catalog 1, set 1
};
extern const FormFieldRow FormFields[];
extern const int FormFieldsCount;

int FormFindField(const char* name);
int FormFieldId(const char* name);
// Null when accepted, else an allocated error text the caller frees.
char* FormCheckField(const char* name, const char* value);
// Message 13 of set 2 formatted with message n of set 1; allocated.
char* FormFieldErrorText(int n);

// The checking routines: non-zero when the value is accepted.
int FormCheckAny(const char* value);
int FormCheckIntRange(const char* value, int low, int high);
int FormCheckPortList(const char* value, int commas);
int FormCheckExtension(const char* value);
int FormCheckExceptionCodes(const char* value);
int FormCheckUserNameOE(const char* value);
int FormCheckName(const char* value, int email, int punctuation);
int FormCheckDirectory(const char* value, int wildcards, int driveRequired);
int FormCheckFilePath(const char* value, int wildcards, int driveRequired);
int FormCheckUrl(const char* value, int wildcards, int schemeOptional);
int FormCheckFileOrUrl(const char* value, int wildcards, int schemeOptional);
int FormCheckHostTemplate(const char* value, int wildcards);

// ---- Request checks ----

enum FormRequestResult {
  FORM_REQUEST_OK,
  FORM_REQUEST_NOT_POST,
  FORM_REQUEST_NO_USER,
  FORM_REQUEST_FOREIGN,  // Origin (or Referer) names no host of this request
};
// Whether this request may change anything: a POST carrying an
// engine-checked REMOTE_USER whose Origin (HTTP_ORIGIN), or without one its
// Referer (REFERER_URL), names the request's own host (HTTP_HOST).
FormRequestResult FormCheckRequest(void);
// The set-2 message that reports a refusal.
int FormRequestMessage(FormRequestResult r);
