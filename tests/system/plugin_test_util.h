// Helpers of the plug-in system tests: configurations naming the test
// plug-ins, requests with libcurl, and the steps log the plug-ins write.
#pragma once
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

namespace qeltest {
namespace plugintest {

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A configuration with "@PLUG@" standing for the test plug-ins' folder.
inline std::string withPlugins(std::string config) {
  replaceAll(config, "@PLUG@", QEL_TEST_PLUGIN_DIR);
  return BaseConfig::rootOnly().text() + config;
}

inline ServerOptions options(const std::string& config) {
  ServerOptions o;
  o.config = config;
  return o;
}

struct Reply {
  long status = 0;
  std::string headers;
  std::string body;
  bool has(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

inline size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl; headers as "Name: value" lines; a body makes
// it a POST unless another method is given.
inline Reply fetch(int port, const std::string& path, const std::vector<std::string>& headers = {},
                   const std::string* body = nullptr, const char* method = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (method && strcmp(method, "HEAD") == 0) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// The steps log lines of the server that have the prefix, waiting a moment
// for lines written after the reply (log, postexit, asynchronous work).
inline std::vector<std::string> logLines(const QelServer& s, const std::string& prefix, size_t atLeast = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    out.clear();
    std::istringstream in(slurpFile(s.root() + "/steps.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    if (out.size() >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace plugintest
}  // namespace qeltest
