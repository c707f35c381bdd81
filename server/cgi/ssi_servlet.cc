// Servlet tags in include pages: '<servlet name=... code=... attr=...>'
// with '<param name=... value=...>' tags up to '</servlet>'. The tag's
// fields go into the request's include context, where the servlet plug-in
// reads them, and the servlet runs through the EXEC path on the servlet
// path (the servlet URL prefix, then the name, or the code and "*").
#include <ctype.h>
#include <string.h>

#include <mutex>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "server/cgi/ssi_stream.h"
#include "server/utils/log.h"

namespace {

constexpr const char* kTagError = "[an error occurred while processing this servlet tag]";
constexpr const char* kTokenEnd = " >\n\r\t";
constexpr const char* kNameEnd = " =>\n\r\t";

std::mutex g_servletLock;
std::string g_prefix;
bool g_hasPrefix = false;
SSIInvokeFn g_invoke = nullptr;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips blanks; false at the end of the text or when the blanks reach the
// limit.
bool SSI_skipBlanks(const char** cursor, const char* limit) {
  while (*cursor < limit && **cursor && isBlank(**cursor)) ++*cursor;
  return *cursor < limit && **cursor;
}

int SSI_compareCaseN(const char* a, const char* b, size_t n) {
  if (strnlen(a, n) < n || strnlen(b, n) < n) return -1;
  return strncasecomp(a, b, n);
}

// Finds the attribute name followed by blanks and '=' at a word boundary
// (so "codename=" is not "name="); the cursor then stands after the '='.
bool SSI_findAttr(const char* name, const char** cursor, const char* limit) {
  size_t n = strlen(name);
  for (const char* p = *cursor; p + n <= limit && *p; ++p) {
    if (SSI_compareCaseN(p, name, n) != 0) continue;
    if (p > *cursor && !isBlank(p[-1])) continue;
    const char* q = p + n;
    while (q < limit && isBlank(*q)) ++q;
    if (q < limit && *q == '=') {
      *cursor = q + 1;
      return true;
    }
  }
  return false;
}

// Moves the cursor to the next '>' outside double quotes (a backslash makes
// the next character ordinary); false when the end comes first.
bool SSI_findTagEnd(const char** cursor, const char* end) {
  bool quoted = false;
  for (const char* p = *cursor; p < end && *p; ++p) {
    if (*p == '\\') {
      if (++p >= end) break;
      continue;
    }
    if (*p == '"') {
      quoted = !quoted;
    } else if (*p == '>' && !quoted) {
      *cursor = p;
      return true;
    }
  }
  return false;
}

// Reads a quoted or unquoted value after blanks into out (without its
// backslashes); with escapes false a backslash, or a blank inside quotes,
// makes it fail. False when the blanks reach the limit.
bool SSI_copyToken(const char** cursor, std::string* out, const char* delimiters, const char* limit, bool escapes) {
  if (!SSI_skipBlanks(cursor, limit)) return false;
  const char* p = *cursor;
  std::string value;
  if (*p == '"') {
    for (++p; p < limit && *p && *p != '"'; ++p) {
      if (*p == '\\') {
        if (!escapes || ++p >= limit || !*p) return false;
      } else if (!escapes && isBlank(*p)) {
        return false;
      }
      value += *p;
    }
    if (p >= limit || *p != '"') return false;
    ++p;
  } else {
    for (; p < limit && *p && !strchr(delimiters, *p); ++p) {
      if (*p == '\\') {
        if (!escapes || ++p >= limit || !*p) return false;
      }
      value += *p;
    }
  }
  *cursor = p;
  if (out) *out = value;
  return true;
}

void SSI_skipWord(const char** cursor, const char* limit) {
  while (*cursor < limit && (isalnum(static_cast<unsigned char>(**cursor)))) ++*cursor;
}

char* copy(const std::string& text, LTHD* l) { return HTPool_strdup(text.c_str(), l); }

int malformed(HTSSIStream* s, const char* message) {
  s->message = HTPool_strdup(message, s->lthd);
  return 992;
}

// The other attributes of the opening tag, as name TAB value pairs.
void readAttributes(HTSSIRequest* c, const char* from, const char* tagEnd, LTHD* l) {
  const char* p = from;
  if (!SSI_skipBlanks(&p, tagEnd)) return;
  std::string pairs;
  while (p < tagEnd) {
    const char* start = p;
    std::string name, value;
    bool ok = SSI_copyToken(&p, &name, kNameEnd, tagEnd, false) && SSI_skipBlanks(&p, tagEnd) && *p == '=';
    if (ok) {
      ++p;
      ok = SSI_copyToken(&p, &value, kTokenEnd, tagEnd, true);
    }
    if (!ok || name.empty()) {
      p = start;
      SSI_skipBlanks(&p, tagEnd);
      const char* before = p;
      SSI_skipWord(&p, tagEnd);
      if (p == before) ++p;
      continue;
    }
    if (!pairs.empty()) pairs += '\t';
    pairs += name + '\t' + value;
    if (!SSI_skipBlanks(&p, tagEnd)) break;
  }
  c->servletAttributes = copy(pairs, l);
}

}  // namespace

void SSI_setServlet(const char* prefix, SSIInvokeFn invoke) {
  std::lock_guard<std::mutex> hold(g_servletLock);
  if (prefix) {
    g_prefix = prefix;
    // The template's final '*' is where the servlet's name goes.
    if (!g_prefix.empty() && g_prefix.back() == '*') g_prefix.pop_back();
    g_hasPrefix = true;
  }
  if (invoke) g_invoke = invoke;
}

void SSI_clearServlet(void) {
  std::lock_guard<std::mutex> hold(g_servletLock);
  g_prefix.clear();
  g_hasPrefix = false;
  g_invoke = nullptr;
}

SSIInvokeFn SSI_invokeFunction(void) {
  std::lock_guard<std::mutex> hold(g_servletLock);
  return g_invoke;
}

int SSI_servletTag(HTSSIStream* s, const char* body, const char* text, int* status, char** reason) {
  LTHD* l = s->lthd;
  HTSSIRequest* c = HTSSI_request(l);
  if (!c || !body) return 12;
  const char* end = body + strlen(body);
  c->servletName = nullptr;
  const char* tagEnd = body;
  if (!SSI_findTagEnd(&tagEnd, end)) return malformed(s, "500: End of tag character, \">\", not found.");
  const char* after = body;
  std::string value;
  const char* p = body;
  if (SSI_findAttr("name", &p, tagEnd) && SSI_copyToken(&p, &value, kTokenEnd, tagEnd, false)) {
    c->servletName = copy(value, l);
    after = p;
  }
  c->servletCode = nullptr;
  p = body;
  if (SSI_findAttr("code", &p, tagEnd) && SSI_copyToken(&p, &value, kTokenEnd, tagEnd, false)) {
    if (value.size() >= 6 && strcasecomp(value.c_str() + value.size() - 6, ".class") == 0)
      value.resize(value.size() - 6);
    c->servletCode = copy(value, l);
    if (p > after) after = p;
  }
  if (!c->servletName && !c->servletCode) {
    return malformed(s, "500: Neither name nor code parameter were specified on servlet tag.");
  }
  readAttributes(c, after, tagEnd, l);
  // The param tags after the opening tag.
  c->servletParameters = nullptr;
  std::string params;
  for (const char* lt = strchr(tagEnd + 1, '<'); lt; lt = strchr(lt + 1, '<')) {
    const char* close = lt;
    if (!SSI_findTagEnd(&close, end)) {
      return malformed(s, "500: End of tag character \">\", not found on &lt;param&gt; tag.");
    }
    if (SSI_compareCaseN(lt + 1, "param", 5) == 0) {
      const char* n = lt + 6;
      const char* v = lt + 6;
      std::string name, val;
      if (SSI_findAttr("name", &n, close) && SSI_findAttr("value", &v, close) &&
          SSI_copyToken(&n, &name, kNameEnd, close, false) && SSI_copyToken(&v, &val, kTokenEnd, close, true)) {
        if (!params.empty()) params += '&';
        params += name + '=' + val;
      }
    }
    lt = close;
  }
  if (l->HTReqQuery && *l->HTReqQuery) params += (params.empty() ? "" : "&") + std::string(l->HTReqQuery);
  c->servletParameters = copy(params, l);
  std::string path;
  {
    std::lock_guard<std::mutex> hold(g_servletLock);
    if (!g_hasPrefix) return 12;
    path = g_prefix;
  }
  path += c->servletName ? std::string(c->servletName) : std::string(c->servletCode) + "*";
  s->kind = SSI_EXEC;
  s->execKind = 'G';
  s->directiveName = HTPool_strdup("EXEC", l);
  *status = 0;
  *reason = nullptr;
  int rc = process_directive(s, SSI_EXEC, path.c_str(), text, status, reason, 1);
  if (*status == 200) return rc;
  const char* name = c->servletName ? c->servletName : "-unknown-";
  const char* code = c->servletCode ? c->servletCode : "-unknown-";
  // A failing servlet's own report is the page's comment below, or for 500
  // the error log alone: no report of the exec goes into the page.
  s->showInPre = 0;
  if (*status == 500) {
    HTLog_error("%s Name=\"%s\" Code=\"%s\" 500: %s", l, kTagError, name, code,
                *reason ? *reason : "No details available");
    return 12;
  }
  std::string message = std::to_string(*status) + ": " + (*reason ? *reason : " ");
  s->message = copy(message, l);
  return 991;
}
