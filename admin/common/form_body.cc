// The posted form body, the table of form fields with their checks, and
// the checks of the request a form program answers.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "admin/common/form_lookup.h"
#include "admin/common/forms.h"
#include "corvlib/catalog.h"
#include "corvlib/htstring.h"

namespace {

// Parses a posted body into a linked list of names and values, checks single values against a
// table of fields, and judges the request by the CGI environment. Reading goes from FormReadBody,
// which collects the announced number of bytes from stdin, to FormParseBody, which splits them.
// Checking goes from FormCheckField to the table row, and through callRoutine to the routine that
// the row names. The table is generated from form_fields.def, so a routine used there must also
// have a constant in this enum.
enum Routine {
#define FORM_ROUTINE(name) R_##name,
  FORM_ROUTINE(FormCheckAny) FORM_ROUTINE(FormCheckIntRange) FORM_ROUTINE(FormCheckPortList)
      FORM_ROUTINE(FormCheckExtension) FORM_ROUTINE(FormCheckExceptionCodes) FORM_ROUTINE(FormCheckUserNameOE)
          FORM_ROUTINE(FormCheckName) FORM_ROUTINE(FormCheckDirectory) FORM_ROUTINE(FormCheckFilePath)
              FORM_ROUTINE(FormCheckUrl) FORM_ROUTINE(FormCheckFileOrUrl) FORM_ROUTINE(FormCheckHostTemplate)
#undef FORM_ROUTINE
};

// Our own set-1 texts: values no field accepts.
constexpr int kMsgControlByte = 900;
constexpr int kMsgTooLong = 901;
constexpr int kMsgUnknownField = 116;

// The two bounds mean whatever the routine makes of them: a lowest and highest number for the
// integer range, on or off flags for wildcards in the path and URL checks. A routine added to the
// enum needs a case here, since without one its fields refuse each value.
int callRoutine(const FormFieldRow& row, const char* v) {
  switch (row.routine) {
    case R_FormCheckAny: return FormCheckAny(v);
    case R_FormCheckIntRange: return FormCheckIntRange(v, row.bound1, row.bound2);
    case R_FormCheckPortList: return FormCheckPortList(v, row.bound1);
    case R_FormCheckExtension: return FormCheckExtension(v);
    case R_FormCheckExceptionCodes: return FormCheckExceptionCodes(v);
    case R_FormCheckUserNameOE: return FormCheckUserNameOE(v);
    case R_FormCheckName: return FormCheckName(v, row.bound1, row.bound2);
    case R_FormCheckDirectory: return FormCheckDirectory(v, row.bound1, row.bound2);
    case R_FormCheckFilePath: return FormCheckFilePath(v, row.bound1, row.bound2);
    case R_FormCheckUrl: return FormCheckUrl(v, row.bound1, row.bound2);
    case R_FormCheckFileOrUrl: return FormCheckFileOrUrl(v, row.bound1, row.bound2);
    case R_FormCheckHostTemplate: return FormCheckHostTemplate(v, row.bound1);
  }
  return 0;
}

bool hasControlByte(const char* v) {
  // Bytes are read as unsigned, or those of UTF-8 text would be negative where char is signed and
  // count as control bytes. CR and LF are refused; TAB passes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p)
    if ((*p < 32 && *p != '\t') || *p == 127) return true;
  return false;
}

// The authority ("host[:port]") of an absolute http or https URL, or "".
std::string authorityOf(const char* url) {
  const char* p = strstr(url, "://");
  if (!p) return "";
  std::string scheme(url, static_cast<size_t>(p - url));
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) return "";
  p += 3;
  size_t n = strcspn(p, "/?#");
  std::string a(p, n);
  if (a.find('@') != std::string::npos) return "";  // user information is no part of a page's origin
  return a;
}

}  // namespace

const FormFieldRow FormFields[] = {
#define FORM_FIELD(name, id, routine, b1, b2, msg) {#name, id, R_##routine, b1, b2, msg},
#include "admin/common/form_fields.def"
#undef FORM_FIELD
};
const int FormFieldsCount = sizeof FormFields / sizeof FormFields[0];

void FormFreePostFields(FormPostField* list) {
  while (list) {
    FormPostField* next = list->next;
    free(list->name);
    free(list->value);
    delete list;
    list = next;
  }
}

// Fields keep the order of the body, and repeated names stay separate entries. "a=1&&b&c=" gives
// three: a with "1", b with a null value, c with an empty one. Null is returned for no fields and
// also when memory runs out.
FormPostField* FormParseBody(const char* body, size_t n) {
  FormPostField* head = nullptr;
  FormPostField** tail = &head;
  size_t i = 0;
  while (i < n) {
    size_t end = i;
    while (end < n && body[end] != '&') ++end;
    if (end > i) {
      std::string piece(body + i, end - i);
      piece.resize(strlen(piece.c_str()));  // a NUL byte ends the piece
      auto* f = new FormPostField{nullptr, nullptr, nullptr};
      size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        f->name = strdup(piece.c_str());
      } else {
        f->name = strndup(piece.data(), eq);
        f->value = strdup(piece.c_str() + eq + 1);
        // Plus signs go first: an escaped one (%2B) must come out as a real '+', which the reverse
        // order would turn into a blank.
        HTPlusToSpace(f->value);
        HTUnescapeInPlace(f->value);
      }
      if (!f->name || (eq != std::string::npos && !f->value)) {
        FormFreePostFields(f);
        FormFreePostFields(head);
        return nullptr;
      }
      *tail = f;
      tail = &f->next;
    }
    i = end + 1;
  }
  return head;
}

FormPostField* FormReadBody(long n, FormBodyResult* result) {
  FormBodyResult ignored;
  if (!result) result = &ignored;
  *result = FORM_BODY_EMPTY;
  if (n <= 0) return nullptr;
  if (n > FORM_BODY_MAX) {
    *result = FORM_BODY_TOO_LONG;
    return nullptr;
  }
  std::string body(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < body.size()) {
    size_t k = fread(&body[got], 1, body.size() - got, stdin);
    if (k == 0) break;
    got += k;
  }
  if (got < body.size()) {
    *result = FORM_BODY_SHORT;
    return nullptr;
  }
  FormPostField* fields = FormParseBody(body.data(), body.size());
  // A body made of '&' alone gives no fields and keeps the result FORM_BODY_EMPTY.
  if (fields) *result = FORM_BODY_OK;
  return fields;
}

FormPostField* FormReadPostBody(long n) { return FormReadBody(n, nullptr); }

// Returns 0 when all is well, 2 for a length that is missing, no number or not positive, and 1 for
// a different method. The length is tested first, so a GET request without one gives 2. A null
// method skips the method test.
int FormCheckContentLength(long* length, const char* method) {
  *length = 0;
  const char* cl = getenv("CONTENT_LENGTH");
  if (!cl || !*cl) return 2;
  errno = 0;
  char* end = nullptr;
  long v = strtol(cl, &end, 10);
  if (errno || end == cl || *end) return 2;
  *length = v;
  if (v <= 0) return 2;
  if (method) {
    const char* m = getenv("REQUEST_METHOD");
    if (!m || strcasecmp(m, method) != 0) return 1;
  }
  return 0;
}

int FormFindField(const char* name) { return FormLookupRow(FormFields, FormFieldsCount, name); }

int FormFieldId(const char* name) {
  int row = FormFindField(name);
  return row < 0 ? -1 : FormFields[row].id;
}

// Puts text n of set 1 into the frame, text 13 of set 2. With either missing the result is an
// empty string; null would read as acceptance in FormCheckField.
char* FormFieldErrorText(int n) {
  FormCatalogSetup();
  const char* frame = HTCatalog_text(1, 2, 13, nullptr);
  const char* text = HTCatalog_text(1, 1, n, nullptr);
  if (!frame || !text) return strdup("");
  return strdup(FormSubstitute(frame, text).c_str());
}

// Returns null when the value is accepted, else an error text for the caller to free. A null value
// is checked as an empty one.
char* FormCheckField(const char* name, const char* value) {
  int row = FormFindField(name);
  if (row < 0) {
    char* format = FormFieldErrorText(kMsgUnknownField);
    // An unknown name can be any text, so it is cut to a fixed length and escaped before it enters
    // the message.
    std::string cut(name ? name : "", name ? strnlen(name, FORM_NAME_MAX) : 0);
    std::string text = FormSubstitute(format, FormEscapeHtml(cut.c_str()).c_str());
    free(format);
    if (text.size() > 2047) text.resize(2047);
    return strdup(text.c_str());
  }
  const char* v = value ? value : "";
  if (hasControlByte(v)) return FormFieldErrorText(kMsgControlByte);
  if (strlen(v) > FORM_VALUE_MAX) return FormFieldErrorText(kMsgTooLong);
  if (callRoutine(FormFields[row], v)) return nullptr;
  return FormFieldErrorText(FormFields[row].message);
}

FormRequestResult FormCheckRequest(void) {
  const char* method = getenv("REQUEST_METHOD");
  if (!method || strcasecmp(method, "POST") != 0) return FORM_REQUEST_NOT_POST;
  const char* user = getenv("REMOTE_USER");
  if (!user || !*user) return FORM_REQUEST_NO_USER;
  const char* host = getenv("HTTP_HOST");
  const char* origin = getenv("HTTP_ORIGIN");
  if (!origin || !*origin) origin = getenv("REFERER_URL");
  if (!host || !*host || !origin || !*origin) return FORM_REQUEST_FOREIGN;
  // Host and port must both agree, in any case of letters. An origin that is no http or https URL,
  // such as "null", yields an empty authority, which cannot equal the non-empty host.
  if (strcasecmp(authorityOf(origin).c_str(), host) != 0) return FORM_REQUEST_FOREIGN;
  return FORM_REQUEST_OK;
}

int FormRequestMessage(FormRequestResult r) {
  switch (r) {
    case FORM_REQUEST_NOT_POST: return 900;
    case FORM_REQUEST_NO_USER: return 901;
    case FORM_REQUEST_FOREIGN: return 902;
    case FORM_REQUEST_OK: break;
  }
  return 11;
}
