// The request's junction state and the junction prefix of reverse-proxy
// rules.
#include <string.h>
#include <strings.h>

#include <string_view>

#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/mod_rewrite/junction_state.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/utils/thread_component.h"

namespace {

constexpr HTTraceComponent kTracePrefix = HT_TRACE_DOTDOT;

using Component = HTThreadComponent<HTPerRequest<ModRewriteState>>;

}  // namespace

// Until this has run, the setters below do nothing and the getters answer NULL or 0, since each of
// them checks the state pointer first.
void ModRewrite_registerContext(void) { Component::registerOnce("HTModRewrite"); }

ModRewriteState* ModRewrite_state(LTHD* lthd) { return Component::requestOf(lthd); }

void ModRewrite_reset(LTHD* lthd) {
  // Assigning a fresh value also clears doubleByte and trailPending, so the content type has to be
  // set again after a reset.
  if (ModRewriteState* s = ModRewrite_state(lthd)) *s = ModRewriteState{};
}

void ModRewrite_setPrefix(const char* prefix, LTHD* lthd) {
  ModRewriteState* s = ModRewrite_state(lthd);
  if (!s) return;
  // The copy lives in the request pool, so the caller may reuse its own string, but the stored
  // pointer must not outlast the request.
  s->prefix = prefix ? HTPool_strdup(prefix, lthd) : nullptr;
}

const char* ModRewrite_getPrefix(LTHD* lthd) {
  ModRewriteState* s = ModRewrite_state(lthd);
  return s ? s->prefix : nullptr;
}

void ModRewrite_setFlag(int value, LTHD* lthd) {
  if (ModRewriteState* s = ModRewrite_state(lthd)) s->flag = value;
}

int ModRewrite_getFlag(LTHD* lthd) {
  ModRewriteState* s = ModRewrite_state(lthd);
  return s ? s->flag : 0;
}

const char* ModRewrite_tagBuffer(LTHD* lthd, unsigned* length) {
  ModRewriteState* s = ModRewrite_state(lthd);
  if (length) *length = s ? s->tagLength : 0;
  // Points into the state itself: the next rewriteplug_consume may overwrite or extend the text.
  return s && s->tagLength ? s->tagBuf : nullptr;
}

int ModRewrite_isDoubleByte(const char* contentType) {
  if (!contentType) return 0;
  const char* at = nullptr;
  for (const char* p = contentType; *p; ++p) {
    // Only the first "charset" in the text counts, in any letter case; if no "=" follows it, the
    // answer is 0.
    if (strncasecmp(p, "charset", 7) == 0) {
      at = p + 7;
      break;
    }
  }
  if (!at) return 0;
  while (*at == ' ' || *at == '\t') ++at;
  if (*at != '=') return 0;
  ++at;
  while (*at == ' ' || *at == '\t' || *at == '"') ++at;
  // For text/html; charset="Shift_JIS" the view covers the 9 characters Shift_JIS. It is not
  // NUL-terminated there, so the comparison below must be bounded by its size.
  std::string_view name(at, strcspn(at, "\"; \t"));
  static const char* const kDoubleByte[] = {"shift_jis", "shift-jis", "sjis",   "x-sjis",     "windows-31j", "cp932",
                                            "euc-jp",    "x-euc-jp",  "euc-kr", "cp949",      "uhc",         "gbk",
                                            "gb2312",    "cp936",     "big5",   "big5-hkscs", "cp950"};
  for (const char* known : kDoubleByte) {
    // Equal sizes are required first, otherwise "big5" would also match as the start of
    // "big5-hkscs".
    if (name.size() == strlen(known) && strncasecmp(name.data(), known, name.size()) == 0) return 1;
  }
  return 0;
}

void ModRewrite_setContentType(const char* contentType, LTHD* lthd) {
  if (ModRewriteState* s = ModRewrite_state(lthd)) s->doubleByte = ModRewrite_isDoubleByte(contentType);
}

char* setprefix(const char* pattern, const char* target, LTHD*) {
  if (!pattern || !target) return nullptr;
  const char* scheme = strstr(target, "://");
  if (!scheme) {
    HTTRACE(kTracePrefix, "ModRewrite setprefix: <(fail)No scheme in origin endpoint \n");
    return nullptr;
  }
  // The search starts behind "://", so it finds the slash that ends the server name.
  const char* path = strchr(scheme + 3, '/');
  if (!path) {
    HTTRACE(kTracePrefix, "ModRewrite setprefix: <(fail) No server in origin endpoint \n");
    return nullptr;
  }
  if (strcmp(pattern, path) == 0) {
    HTTRACE(kTracePrefix, "ModRewrite setprefix: (fail) Rule target / endpoint prefix identical\n");
    return nullptr;
  }
  if (strcmp(path, "/*") != 0) {
    HTTRACE(kTracePrefix, "ModRewrite setprefix: <(fail) target incorrect no trailing slash\n");
    return nullptr;
  }
  const char* cut = strstr(pattern, "/*");
  if (!cut) {
    HTTRACE(kTracePrefix, "ModRewrite setprefix: <(fail) Proxy rule incorrect for junction\n");
    return nullptr;
  }
  char* prefix = strndup(pattern, static_cast<size_t>(cut - pattern));
  if (!prefix) return nullptr;
  HTTRACE(kTracePrefix, "ModRewrite setprefix: <Setting prefix to %s\n", prefix);
  return prefix;
}
