// Helpers of the content-distribution tests.
#pragma once
#include <string>
#include <vector>

#include "server/cache/uri_ids.h"
#include "server/cdist/cdist_mapping.h"

// The cache store's file id of a URL, as its delete notices give it: the
// digest of the normalised URL and its NUL.

struct StoreDigest {
  unsigned char b[20];
};

inline StoreDigest storeDigest(const std::string& url) {
  std::vector<char> name(url.size() + 1);
  int n = HTCFsOps_UriCopy(name.data(), url.c_str(), static_cast<int>(name.size()));
  StoreDigest d;
  HTCFsOps_HashUri(name.data(), n, d.b, nullptr);
  return d;
}

// The URLs of a (CDN, file) pair, read under a cursor.
inline std::vector<std::string> urlsOf(const char* cdn, const char* file) {
  std::vector<std::string> out;
  UrlListNode* list = getFileUrlMapping(cdn, file);
  for (UrlListNode* u = list; u; u = u->next) out.push_back(u->url);
  if (list) dropFileUrlMappingCursor(cdn, file);
  return out;
}
