/*
 * Cuts a header value into the URLs listed after each marker, and tells whether two URLs agree in
 * scheme, host and port. invalidateUrls does not look at origins, so its caller has to pass each
 * URL through sameOrigin before acting on it.
 */
#include "plugins/cacheinval/invalidate_list.h"

#include <ctype.h>
#include <string.h>

#include "corvlib/url.h"

namespace {

constexpr char kMarker[] = "Invalidate-urls=";

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
};

bool originOf(const char* url, Origin* out) {
  const char* end = strstr(url, "://");
  char host[256];
  if (!end || !HTUrl_origin(url, host, sizeof host, &out->port)) return false;
  out->scheme.assign(url, static_cast<size_t>(end - url));
  for (char& c : out->scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  out->host = host;
  return true;
}

}  // namespace

std::vector<std::string> invalidateUrls(const char* value) {
  std::vector<std::string> urls;
  const char* list = value ? strstr(value, kMarker) : nullptr;
  while (list) {
    list += strlen(kMarker);
    // Header lines joined into one value: each list runs up to the next
    // marker, and the comma that joined two lines ends an entry.
    const char* next = strstr(list, kMarker);
    const char* end = next ? next : list + strlen(list);
    while (list < end) {
      const char* blank = static_cast<const char*>(memchr(list, ' ', static_cast<size_t>(end - list)));
      const char* stop = blank ? blank : end;
      size_t length = static_cast<size_t>(stop - list);
      // When "/a, Invalidate-urls=/b" follows a marker, the entry "/a," stops one byte before end
      // and loses its comma. In the last list next is null, so a trailing comma stays part of the
      // URL.
      if (next && stop + 1 >= end && length > 0 && list[length - 1] == ',') --length;
      if (length > 0 && length <= kInvalidateUrlMax) urls.emplace_back(list, length);
      list = stop < end ? stop + 1 : end;
    }
    list = next;
  }
  return urls;
}

bool sameOrigin(const std::string& url, const char* origin) {
  Origin a, b;
  // A null origin, or a URL that originOf cannot split, counts as foreign.
  if (!origin || !originOf(url.c_str(), &a) || !originOf(origin, &b)) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}
