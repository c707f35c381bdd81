// One request with libcurl, for a local URL of a server or through it as
// a proxy, with Basic credentials sent at once.
#pragma once
#include <curl/curl.h>

#include <string>
#include <vector>

namespace qeltest {

struct CurlReply {
  long status = 0;  // 0 when no reply came
  std::string headers;
  std::string body;
};

struct CurlRequest {
  std::string method = "GET";
  std::string path;
  std::string credentials;              // "user:password", sent at once
  std::string body;                     // sent for PUT and POST
  std::vector<std::string> headers;     // further request header lines
  bool viaProxy = false;                // path is an absolute URL sent to the server as a proxy
  std::string proxyHost = "127.0.0.1";  // the address of the server as a proxy
};

inline size_t curlCollect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline CurlReply curlSend(int port, const CurlRequest& r) {
  CURL* c = curl_easy_init();
  CurlReply reply;
  std::string url = r.viaProxy ? r.path : "http://127.0.0.1:" + std::to_string(port) + r.path;
  std::string proxy = "http://" + r.proxyHost + ":" + std::to_string(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlCollect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curlCollect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (r.viaProxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!r.credentials.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, r.credentials.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!r.credentials.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERPWD, r.credentials.c_str());
    }
  }
  if (r.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  struct curl_slist* extra = nullptr;
  for (const std::string& h : r.headers) extra = curl_slist_append(extra, h.c_str());
  if (extra) curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
  if (r.method == "PUT" || r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(extra);
  return reply;
}

}  // namespace qeltest
