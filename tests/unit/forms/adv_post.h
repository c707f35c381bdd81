// Posts to advancedforms as a logged-in administrator's browser sends them
// from the server's own page, and reads the status block of the page.
#pragma once

#include <ctype.h>

#include <string>
#include <utility>
#include <vector>

#include "forms_run.h"

namespace formsrun {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields as a form body, every value percent-encoded (blanks as '+').
inline std::string formBody(const Fields& fields) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string b;
  for (const auto& [k, v] : fields) {
    b += (b.empty() ? "" : "&") + k + "=";
    for (unsigned char c : v) {
      if (isalnum(c) || c == '.' || c == '-' || c == '_') {
        b += static_cast<char>(c);
      } else if (c == ' ') {
        b += '+';
      } else {
        b += '%';
        b += kHex[c >> 4];
        b += kHex[c & 15];
      }
    }
  }
  return b;
}

// Runs advancedforms on a post of the fields to the form.
inline FormsRun advPost(const std::string& serverRoot, const std::string& ruleFile, const std::string& form,
                        const Fields& fields) {
  std::string b = formBody(fields);
  Env env = {{"SERVER_ROOT", serverRoot},     {"RULE_FILE", ruleFile},
             {"REQUEST_METHOD", "POST"},      {"CONTENT_LENGTH", std::to_string(b.size())},
             {"PATH_INFO", "/x/" + form},     {"REMOTE_USER", "admin"},
             {"HTTP_HOST", "127.0.0.1:8081"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"}};
  return runForms(env, b, QEL_ADVANCEDFORMS);
}

// The status block's message.
inline std::string statusMessage(const std::string& page) {
  const std::string open = "id=\"message\">";
  size_t p = page.find(open);
  if (p == std::string::npos) return "";
  p += open.size();
  return page.substr(p, page.find("</p>", p) - p);
}

}  // namespace formsrun
