// The fixture of the form post tests: a configuration file written for each
// case, configforms run as a CGI post over it, and the table of cases with
// the code, message and file each post must leave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace formsrun {

inline std::string withoutCr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

struct Case {
  const char* what;
  const char* form;
  std::string config;
  std::string body;
  const char* code;
  const char* message;  // a part of the page's message
  std::string after;    // the file after the post ("" : unchanged)
};

class BasicForms : public ::testing::Test {
 protected:
  std::string conf() const { return dir_.path() + "/etc/qelproxy.conf"; }
  Env env(const std::string& form, const std::string& body, const std::string& method = "POST") const {
    Env e = {{"SERVER_ROOT", dir_.path()},
             {"RULE_FILE", conf()},
             {"REQUEST_METHOD", method},
             {"PATH_INFO", "/" + form},
             {"REMOTE_USER", "admin"},
             {"HTTP_HOST", "127.0.0.1:8081"},
             {"HTTP_ORIGIN", "http://127.0.0.1:8081"},
             {"QELPROXY_RUNDIR", dir_.path()}};
    if (method == "POST") e["CONTENT_LENGTH"] = std::to_string(body.size());
    return e;
  }
  // Posts the body to the form over the configuration text; the page.
  FormsRun post(const std::string& config, const std::string& form, const std::string& body) {
    dir_.write("etc/qelproxy.conf", config);
    return runForms(env(form, body), body);
  }
  std::string file() const { return withoutCr(qeltest::readFile(conf())); }
  // Posts each case over its configuration and checks the page and file.
  void runCases(const std::vector<Case>& cases);
  // Gets each form's page over the file as it stands: the page shows each of
  // its texts, and never the raw text given (markup the file holds).
  struct Page {
    const char* form;
    std::vector<std::string> present;
  };
  void expectPages(const std::vector<Page>& pages, const std::string& raw);
  qeltest::TempDir dir_;
};

inline void BasicForms::runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormsRun r = post(c.config, c.form, c.body);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(codeOf(r.out), c.code) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(file(), c.after.empty() ? c.config : c.after);
    if (c.after.empty()) {
      EXPECT_EQ(qeltest::readFile(conf()), c.config) << "a refusal leaves the bytes as they were";
    }
  }
}

inline void BasicForms::expectPages(const std::vector<Page>& pages, const std::string& raw) {
  for (const Page& p : pages) {
    SCOPED_TRACE(p.form);
    FormsRun r = runForms(env(p.form, "", "GET"));
    for (const std::string& s : p.present) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(r.out.find(raw), std::string::npos);
  }
}

}  // namespace formsrun
