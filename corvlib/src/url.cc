// URL parts and name matchers.
#include "corvlib/url.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/template.h"
#include "fetch_private.h"

namespace {

// Length of a "scheme:" at the start of the text, 0 when there is none.
size_t schemeLength(const char* u) {
  size_t i = 0;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  while (u[i] && ok(u[i], i == 0)) ++i;
  return i > 0 && u[i] == ':' ? i : 0;
}

}  // namespace

int HTUrl_origin(const char* url, char* host, size_t hostSize, int* port) {
  corv_fetch::FetchUrl u;
  if (!corv_fetch::parseUrl(url, &u)) return 0;
  if (host && hostSize) snprintf(host, hostSize, "%s", u.host.c_str());
  if (port) *port = u.port;
  return 1;
}

char* HTUrl_partOf(const char* url, int parts, LTHD* lthd) {
  if (!url) return HTPool_strdup("", lthd);
  const char* p = url;
  std::string scheme, host, path, anchor;
  if (size_t n = schemeLength(p)) {
    scheme.assign(p, n);
    p += n + 1;
  }
  const char* hash = strchr(p, '#');
  std::string rest = hash ? std::string(p, hash) : std::string(p);
  if (hash) anchor = hash + 1;
  if (rest.compare(0, 2, "//") == 0) {
    size_t end = rest.find_first_of("/?", 2);
    host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  path = rest;
  bool punct = parts & HT_URL_PUNCTUATION;
  std::string out;
  if ((parts & HT_URL_ACCESS) && !scheme.empty()) {
    out += scheme;
    if (punct) out += ':';
  }
  if ((parts & HT_URL_HOST) && !host.empty()) {
    if (punct) out += "//";
    out += host;
  }
  if (parts & HT_URL_PATH) {
    if (path.empty() && !host.empty()) path = "/";
    out += path;
  }
  if ((parts & HT_URL_ANCHOR) && !anchor.empty()) {
    if (punct) out += '#';
    out += anchor;
  }
  return HTPool_strdup(out.c_str(), lthd);
}

int HTLib_matchString(const char* tmpl, const char* name) {
  if (!tmpl || !name) return 0;
  HTTemplate* t = HTTemplate_compile(tmpl);
  int hit = HTTemplate_match(t, nullptr, name, HT_MATCH_CASE, nullptr) != nullptr;
  HTTemplate_free(t);
  return hit;
}

int HTLib_matchValue(int method, const HTList* names) {
  const char* name = HTMethodTab_name(method);
  int position = 0;
  for (const HTList* node = names ? names->next : nullptr; node; node = node->next, ++position) {
    const char* item = static_cast<const char*>(node->object);
    if (!item) continue;
    if (strcmp(item, "*") == 0 || (name && strcasecomp(item, name) == 0)) return position;
  }
  return -1;
}
