// CGI programs in sh, perl and python3 run through the real server: their
// environment and argument vector, request bodies, header sections,
// redirections, non-parsed-header output, time-outs and failures. After
// every test the server holds no child process (running or zombie) and its
// descriptors are back to their count.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// The scripts of the test cgi-bin: name, mode, text.
struct Script {
  const char* name;
  mode_t mode;
  const char* text;
};

// Prints its exact environment (the shell's own, as it was executed), its
// arguments, its directory and its standard input.
constexpr const char* kEnvDump =
    "#!/bin/sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "tr '\\000' '\\n' < /proc/$$/environ\n"
    "printf 'ARGV'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
    "echo \"CWD $(pwd)\"\n";

const Script kScripts[] = {
    {"env.sh", 0755, kEnvDump},
    {"env.pp", 0755, kEnvDump},
    {"echo.pl", 0755,
     "#!/usr/bin/perl\n"
     "binmode STDIN; binmode STDOUT; local $/; my $b = <STDIN>; $b = '' unless defined $b;\n"
     "print \"Content-Type: application/octet-stream\\r\\nContent-Length: \" . length($b) . \"\\r\\n\\r\\n\", $b;\n"},
    {"writefirst.py", 0755,
     "#!/usr/bin/python3\n"
     "import sys\n"
     "out = sys.stdout.buffer\n"
     "out.write(b'Content-Type: text/plain\\r\\n\\r\\n' + b'x' * 1048576)\n"
     "out.flush()\n"
     "out.write(b'\\nread %d\\n' % len(sys.stdin.buffer.read()))\n"},
    // A form program: posts the restart message to the server program.
    {"restart.py", 0755,
     "#!/usr/bin/python3\n"
     "import os, socket\n"
     "path = '%s/qelproxy-%s.win' % (os.environ['QELPROXY_RUNDIR'], os.environ['HWND_FRAME'])\n"
     "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
     "s.sendto(b'2125 0 0\\n', path)\n"
     "print('Content-Type: text/plain\\n\\nposted')\n"},
    {"status.sh", 0755,
     "#!/bin/sh\nprintf 'Status: 404   Gone Away\\r\\nContent-Type: text/plain\\r\\n\\r\\nnot here'\n"},
    {"status-bare.sh", 0755, "#!/bin/sh\nprintf 'Status: 404\\n\\nnot here'\n"},
    {"loc-rel.sh", 0755, "#!/bin/sh\nprintf 'Location: /elsewhere/x\\r\\nX-Kept: 1\\r\\n\\r\\nunread'\n"},
    {"loc-301.sh", 0755, "#!/bin/sh\nprintf 'Status: 301 Moved\\nLocation: http://other.example/\\n\\n'\n"},
    {"loc-200.sh", 0755, "#!/bin/sh\nprintf 'Status: 200 OK\\nLocation: http://other.example/\\n\\n'\n"},
    {"etag.sh", 0755, "#!/bin/sh\nprintf 'ETag: \"v1\"\\nContent-Type: text/plain\\n\\ntagged'\n"},
    {"lines.sh", 0755,
     "#!/bin/sh\nprintf 'X-Crlf: 1\\r\\nX-Lf: 2\\nX-Odd:   spaced  \\r\\nContent-Type: text/plain\\n\\nbody'\n"},
    {"long.py", 0755,
     "#!/usr/bin/python3\n"
     "import sys\n"
     "sys.stdout.write('X-Long: ' + 'a' * 2992 + '\\r\\nContent-Type: text/plain\\r\\n\\r\\nafter')\n"},
    {"many.pl", 0755,
     "#!/usr/bin/perl\n"
     "print \"X-H$_: $_\\r\\n\" for 1..120;\n"
     "print \"Status: 203 Late\\r\\nContent-Type: text/plain\\r\\n\\r\\nmany\";\n"},
    {"NPH-raw.sh", 0755, "#!/bin/sh\nprintf 'HTTP/1.0 299 Own Line\\r\\nX-Raw: 1\\r\\n\\r\\nraw body'\n"},
    {"short.sh", 0755, "#!/bin/sh\nprintf 'Content-Length: 10\\r\\n\\r\\nabcd'\n"},
    {"over.sh", 0755, "#!/bin/sh\nprintf 'Content-Length: 3\\r\\n\\r\\nabcdef'\n"},
    {"garbage.sh", 0755, "#!/bin/sh\nprintf '\\001\\002\\377 no header section'; head -c 3000 /dev/zero\n"},
    {"stderr.sh", 0755, "#!/bin/sh\necho 'a line for the CGI error log' >&2\nprintf '\\nok'\n"},
    {"dies.sh", 0755, "#!/bin/sh\nkill -9 $$\n"},
    {"noexec.sh", 0644, "#!/bin/sh\necho never\n"},
    // Its own signal state, read with built-ins only (the shell blocks its
    // signals for a moment whenever it starts a command), and the
    // descriptors open in it (looked at without opening one).
    {"state.sh", 0755,
     "#!/bin/sh\nprintf '\\n'\n"
     "while read -r name value; do case $name in SigBlk:|SigIgn:) echo \"$name $value\";; esac; done < "
     "/proc/$$/status\n"},
    {"fds.pl", 0755,
     "#!/usr/bin/perl\n"
     "print \"\\nFDS \", join(' ', grep { -e \"/proc/$$/fd/$_\" } 0..1023), \"\\n\";\n"},
    // Keeps its output open in a child that ignores SIGTERM.
    {"hang.sh", 0755,
     "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nstarted\\n'\n(trap '' TERM; sleep 60) &\nsleep 60\n"},
    // The variant table.
    {"v1.pl", 0755, "#!/bin/sh\nprintf '\\nv1.pl'\n"},
    {"v2.cgi.pl", 0755, "#!/bin/sh\nprintf '\\nappended'\n"},
    {"v2.pl", 0755, "#!/bin/sh\nprintf '\\nreplaced'\n"},
    {"v3.pl", 0755, "#!/bin/sh\nprintf '\\nreplaced'\n"},
    {"v4.pp", 0755, kEnvDump},
};

std::string configText(const std::string& extra) {
  return BaseConfig().text() + "ScriptTimeout 2\n" + extra + "Exec /cgi-bin/* @ROOT@/cgi-bin/*\n";
}

void writeScripts(const QelServer& s) {
  std::filesystem::create_directories(s.root() + "/cgi-bin/sub");
  for (const Script& script : kScripts) {
    std::string path = s.dir().write("cgi-bin/" + std::string(script.name), script.text);
    chmod(path.c_str(), script.mode);
  }
}

int fdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Processes whose parent is pid, zombies included.
int childCount(pid_t pid) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) ++n;
  }
  if (d) closedir(d);
  return n;
}

// The name=value lines of an environment dump, up to its ARGV line.
std::vector<std::string> envLines(const std::string& body) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(body)) {
    if (line.rfind("ARGV", 0) == 0) break;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> namesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(l.substr(0, l.find('=')));
  return out;
}

std::string valueOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& l : lines) {
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  }
  return "<absent>";
}

// The lines of a dump behind SERVER_PORT: what the request added.
std::vector<std::string> requestPart(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("SERVER_PORT=", 0) == 0) return {lines.begin() + static_cast<long>(i) + 1, lines.end()};
  }
  return {};
}

std::string exchange(int port, const std::string& request) {
  RawClient c(port);
  c.send(request);
  return c.readAll(15000);
}

// One server for a suite; after every test no child of it is left and its
// descriptors are back to their count.
class CgiServer : public ::testing::Test {
 protected:
  static void start(const std::string& extraConfig, const std::vector<std::string>& env = {},
                    const std::vector<std::string>& args = {}) {
    ServerOptions o(configText(extraConfig));
    o.env = env;
    o.extraArgs = args;
    server_ = std::make_unique<QelServer>(o);
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    writeScripts(*server_);
    // A first run opens what the server opens once.
    get("/cgi-bin/env.sh");
    ASSERT_TRUE(waitFor([] { return childCount(server_->pid()) == 0; }));
    usleep(300000);
    baseline_ = fdCount(server_->pid());
  }
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override {
    if (!server_) return;
    pid_t pid = server_->pid();
    EXPECT_TRUE(waitFor([pid] { return childCount(pid) == 0; }, 15000)) << childCount(pid) << " children left";
    EXPECT_TRUE(waitFor([pid] { return fdCount(pid) <= baseline_; }, 15000))
        << fdCount(pid) << " descriptors open, " << baseline_ << " before";
  }
  static int port() { return server_->port(); }
  static CurlReply get(const std::string& path) {
    CurlRequest r;
    r.path = path;
    return curlSend(port(), r);
  }
  static CurlReply postWith(const std::string& path, const std::string& body);

  static std::unique_ptr<QelServer> server_;
  static int baseline_;
};
std::unique_ptr<QelServer> CgiServer::server_;
int CgiServer::baseline_ = 0;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CurlReply CgiServer::postWith(const std::string& path, const std::string& body) {
  CurlReply reply;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port()) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

// ---- The environment ----

// Only PATH and FOO inherited: the whole environment is the table's.
class CgiEnvironment : public CgiServer {
 protected:
  static void SetUpTestSuite() {
    start(
        "InheritEnv PATH\nInheritEnv FOO=bar\nInheritEnv TEMPX\nDisInheritEnv TEMP\n"
        "Protection scripts {\n"
        "  AuthType Basic\n"
        "  PasswdFile @ROOT@/etc/cgi.passwd\n"
        "  Mask All\n"
        "}\n"
        "Protect /cgi-bin/env.sh/guarded* scripts\n",
        {"TEMPX=1"});
    // bob's password is "bob-pw".
    server_->dir().write("etc/cgi.passwd",
                         "bob:$6$p1SI2KF5ZjhzAtRp$5W6TM4qXXNWdz2JtDxnsRu2gKqPGl/"
                         "U8G.97G4aklQSkHbJX5WD7F3EFfZejr44Kc6uv1AjlPccTAsqXTdoj9/\n");
  }
};

TEST_F(CgiEnvironment, VariablesComeInTheirOrder) {
  std::string reply = exchange(port(),
                               "POST /cgi-bin/env.sh/more/path?a+b%21 HTTP/1.1\r\n"
                               "Host: h.example\r\n"
                               "X-One: 1\r\n"
                               "X_Under: 2\r\n"
                               "Proxy: http://evil.example/\r\n"
                               "Authorization: Basic dXNlcjpwdw==\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 4\r\n"
                               "Connection: close\r\n\r\nbody");
  HttpResponse r = parseResponse(reply);
  ASSERT_EQ(r.status, 200) << reply;
  std::vector<std::string> lines = envLines(r.body);
  const std::vector<std::string> expected = {"PATH",           "FOO",
                                             "SERVER_ROOT",    "SERVER_SOFTWARE",
                                             "SERVER_NAME",    "SERVER_PORT",
                                             "HWND_FRAME",     "QELPROXY_RUNDIR",
                                             "RULE_FILE",      "SERVER_PROTOCOL",
                                             "REQUEST_METHOD", "GATEWAY_INTERFACE",
                                             "PATH_INFO",      "PATH_TRANSLATED",
                                             "QUERY_STRING",   "SERVER_ADDR",
                                             "SCRIPT_NAME",    "REMOTE_ADDR",
                                             "AUTH_TYPE",      "REMOTE_USER",
                                             "CONTENT_TYPE",   "CONTENT_LENGTH",
                                             "REFERER_URL",    "DOCUMENT_ROOT",
                                             "DOCUMENT_URI",   "DOCUMENT_NAME"};
  std::vector<std::string> names = namesOf(lines);
  ASSERT_GE(names.size(), expected.size()) << r.body;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(expected.size())), expected)
      << r.body;
  // Behind them only HTTP_ variables, none from "_" names or "Proxy".
  std::vector<std::string> http(names.begin() + static_cast<long>(expected.size()), names.end());
  for (const std::string& n : http) EXPECT_EQ(n.rfind("HTTP_", 0), 0u) << n;
  EXPECT_NE(std::find(http.begin(), http.end(), "HTTP_X_ONE"), http.end());
  EXPECT_NE(std::find(http.begin(), http.end(), "HTTP_HOST"), http.end());
  EXPECT_EQ(std::find(http.begin(), http.end(), "HTTP_X_UNDER"), http.end());
  EXPECT_EQ(std::find(http.begin(), http.end(), "HTTP_PROXY"), http.end());

  const std::vector<std::pair<std::string, std::string>> values = {
      {"PATH", getenv("PATH")},
      {"FOO", "bar"},
      {"SERVER_ROOT", server_->root()},
      {"SERVER_PORT", std::to_string(port())},
      {"HWND_FRAME", std::to_string(server_->pid())},
      {"QELPROXY_RUNDIR", server_->root() + "/run"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"PATH_INFO", "/more/path"},
      {"QUERY_STRING", "a+b%21"},
      {"SCRIPT_NAME", "/cgi-bin/env.sh"},
      {"REMOTE_ADDR", "127.0.0.1"},
      // The server did not check these credentials: no user is named.
      {"AUTH_TYPE", ""},
      {"REMOTE_USER", ""},
      {"CONTENT_TYPE", "text/plain; charset=utf-8"},
      {"CONTENT_LENGTH", "4"},
      {"DOCUMENT_NAME", server_->root() + "/cgi-bin/env.sh"},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(valueOf(lines, name), value) << name;
  // The script's file name first, then the query's words, no shell between.
  EXPECT_NE(r.body.find("ARGV [env.sh] [a] [b!]\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("CWD " + server_->root() + "/cgi-bin\n"), std::string::npos) << r.body;
}

// Credentials name a user only where the server checked them; elsewhere
// they are the script's to check.
TEST_F(CgiEnvironment, OnlyCheckedCredentialsNameAUser) {
  const std::string basic = "Authorization: Basic Ym9iOmJvYi1wdw==\r\n";  // bob:bob-pw
  struct Case {
    const char* path;
    const char* authType;
    const char* user;
    const char* authorization;
  } cases[] = {
      {"/cgi-bin/env.sh/guarded", "Basic", "bob", "<absent>"},
      {"/cgi-bin/env.sh/open", "", "", "Basic Ym9iOmJvYi1wdw=="},
  };
  for (const Case& c : cases) {
    HttpResponse r = parseResponse(exchange(port(), "GET " + std::string(c.path) + " HTTP/1.0\r\n" + basic + "\r\n"));
    ASSERT_EQ(r.status, 200) << c.path;
    std::vector<std::string> lines = envLines(r.body);
    EXPECT_EQ(valueOf(lines, "AUTH_TYPE"), c.authType) << c.path;
    EXPECT_EQ(valueOf(lines, "REMOTE_USER"), c.user) << c.path;
    EXPECT_EQ(valueOf(lines, "HTTP_AUTHORIZATION"), c.authorization) << c.path;
  }
}

TEST_F(CgiEnvironment, ContentLengthByMethodAndBody) {
  struct Case {
    const char* head;
    const char* contentLength;
    const char* contentType;
  } cases[] = {
      {"GET /cgi-bin/env.sh HTTP/1.0\r\n\r\n", "<absent>", "<absent>"},
      {"POST /cgi-bin/env.sh HTTP/1.0\r\n\r\n", "0", "<absent>"},
      {"POST /cgi-bin/env.sh HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "0", "<absent>"},
      {"POST /cgi-bin/env.sh HTTP/1.0\r\nContent-Type: a/b\r\nContent-Length: 0\r\n\r\n", "0", "a/b"},
      {"POST /cgi-bin/env.sh HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "3", "<absent>"},
  };
  for (const Case& c : cases) {
    HttpResponse r = parseResponse(exchange(port(), c.head));
    std::vector<std::string> lines = envLines(r.body);
    EXPECT_EQ(valueOf(lines, "CONTENT_LENGTH"), c.contentLength) << c.head;
    EXPECT_EQ(valueOf(lines, "CONTENT_TYPE"), c.contentType) << c.head;
  }
}

TEST_F(CgiEnvironment, PreParsedScriptsGetNoHeaderVariables) {
  HttpResponse r = parseResponse(exchange(port(), "GET /cgi-bin/env.pp HTTP/1.0\r\nX-One: 1\r\n\r\n"));
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines = envLines(r.body);
  EXPECT_EQ(valueOf(lines, "GATEWAY_INTERFACE"), "CERN-PreParsed");
  for (const std::string& n : namesOf(lines)) EXPECT_NE(n.rfind("HTTP_", 0), 0u) << n;
}

// The argument vector by scheme and query; the words reach the program as
// they are, since no shell reads them.
TEST_F(CgiEnvironment, ArgumentsFollowTheSchemeAndTheQuery) {
  struct Case {
    const char* path;
    const char* argv;
  } cases[] = {
      {"/cgi-bin/env.sh", "ARGV [env.sh]"},
      {"/cgi-bin/env.sh?x=1", "ARGV [env.sh]"},
      {"/cgi-bin/env.sh?a%26b+%3Cc%3E+%25%5E%7C", "ARGV [env.sh] [a&b] [<c>] [%^|]"},
      {"/cgi-bin/env.pp/info", "ARGV [env.pp] [/info]"},
      {"/cgi-bin/env.pp?w1+w2", "ARGV [env.pp] [] [w1] [w2]"},
      {"/cgi-bin/env.pp?n=a+b&m=2", "ARGV [env.pp] [] [n=] [a b] [m=] [2]"},
  };
  for (const Case& c : cases) {
    HttpResponse r = parseResponse(exchange(port(), "GET " + std::string(c.path) + " HTTP/1.0\r\n\r\n"));
    EXPECT_NE(r.body.find("\n" + std::string(c.argv) + "\n"), std::string::npos) << c.path << "\n" << r.body;
  }
}

TEST_F(CgiEnvironment, AtMostAHundredVariablesFollowTheServerPart) {
  std::string head = "GET /cgi-bin/env.sh HTTP/1.0\r\n";
  for (int i = 0; i < 120; ++i)
    head += "X-Many" + std::string(1, 'a' + i / 26) + std::string(1, 'a' + i % 26) + ": v\r\n";
  HttpResponse r = parseResponse(exchange(port(), head + "\r\n"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(requestPart(envLines(r.body)).size(), 100u) << r.body;
}

// Without InheritEnv: everything but the reserved names and the
// DisInheritEnv prefixes, QELPROXY_RUNDIR once. Scripts are traced.
class CgiInherited : public CgiServer {
 protected:
  static void SetUpTestSuite() {
    start("DisInheritEnv TEMP\n", {"SERVER_NAMEX=1", "server_name=low", "TEMP=1", "TEMPDIR=1", "KEEPME=yes"},
          {"-debug", "script"});
  }
};

TEST_F(CgiInherited, ReservedNamesAndPrefixesAreNotInherited) {
  std::vector<std::string> lines = envLines(get("/cgi-bin/env.sh").body);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"SERVER_NAMEX", "<absent>"},
      {"server_name", "low"},
      {"TEMP", "<absent>"},
      {"TEMPDIR", "<absent>"},
      {"KEEPME", "yes"},
      {"SERVER_NAME", "127.0.0.1"},
      {"FOO", "<absent>"},
      {"QELPROXY_RUNDIR", server_->root() + "/run"},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(valueOf(lines, name), value) << name;
  std::vector<std::string> names = namesOf(lines);
  EXPECT_EQ(std::count(names.begin(), names.end(), "QELPROXY_RUNDIR"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SERVER_NAME"), 1);
}

TEST_F(CgiInherited, TheTraceHidesCredentialsAndCookies) {
  HttpResponse r = parseResponse(exchange(port(),
                                          "GET /cgi-bin/env.sh HTTP/1.0\r\n"
                                          "Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n"
                                          "Cookie: session=cookie-secret\r\n"
                                          "X-Shown: visible-value\r\n\r\n"));
  std::vector<std::string> lines = envLines(r.body);
  EXPECT_EQ(valueOf(lines, "HTTP_COOKIE"), "session=cookie-secret");
  EXPECT_EQ(valueOf(lines, "HTTP_AUTHORIZATION"), "Basic c2VjcmV0OnNlY3JldA==");
  std::string trace;
  ASSERT_TRUE(waitFor([&] {
    trace = server_->stderrText();
    return trace.find("Environ..... HTTP_X_SHOWN=visible-value") != std::string::npos;
  })) << trace.substr(0, 2000);
  EXPECT_NE(trace.find("Environ..... HTTP_COOKIE=(hidden)"), std::string::npos);
  EXPECT_NE(trace.find("Environ..... HTTP_AUTHORIZATION=(hidden)"), std::string::npos);
  EXPECT_EQ(trace.find("cookie-secret"), std::string::npos);
  EXPECT_EQ(trace.find("c2VjcmV0OnNlY3JldA=="), std::string::npos);
}

// ---- Running scripts ----

class Cgi : public CgiServer {
 protected:
  static void SetUpTestSuite() { start("CgiErrorLog var/log/cgi.log\n"); }
};

TEST_F(Cgi, StandardErrorGoesToTheCgiErrorLog) {
  CurlReply r = get("/cgi-bin/stderr.sh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_TRUE(waitFor(
      [] { return server_->logText("var/log/cgi.log").find("a line for the CGI error log\n") != std::string::npos; }));
  EXPECT_EQ(server_->stderrText().find("a line for the CGI error log"), std::string::npos);
}

TEST_F(Cgi, BodiesReachTheScriptWhole) {
  for (size_t size : {size_t(0), size_t(10), size_t(1) << 20}) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    CurlReply r = postWith("/cgi-bin/echo.pl", body);
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_TRUE(r.body == body) << size << " bytes sent, " << r.body.size() << " echoed";
  }
}

TEST_F(Cgi, AScriptThatAnswersBeforeReadingItsInputEnds) {
  CurlReply r = postWith("/cgi-bin/writefirst.py", std::string(1 << 20, 'b'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), (1u << 20) + strlen("\nread 1048576\n"));
  EXPECT_NE(r.body.find("\nread 1048576\n"), std::string::npos);
}

TEST_F(Cgi, FiftyScriptsAtOnceEachSeeOnlyTheirOwnBody) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([i, &good] {
      std::string body =
          "body of request " + std::to_string(i) + std::string(static_cast<size_t>(i) * 997, 'a' + i % 26);
      CurlReply r = postWith("/cgi-bin/echo.pl", body);
      if (r.status == 200 && r.body == body) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 50);
}

TEST_F(Cgi, ScriptsStartWithDefaultSignalsAndOnlyTheirThreeDescriptors) {
  CurlReply state = get("/cgi-bin/state.sh");
  ASSERT_EQ(state.status, 200);
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(sscanf(state.body.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << state.body;
  EXPECT_EQ(blocked, 0u) << state.body;
  // Signals 32 and 33 are the C library's own: its posix_spawn leaves them
  // ignored in every child, and no program can use them.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << state.body;
  CurlReply fds = get("/cgi-bin/fds.pl");
  EXPECT_EQ(fds.body, "FDS 0 1 2\n");
}

TEST_F(Cgi, TheVariantTableFindsScripts) {
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/cgi-bin/v1", 200, "v1.pl"},
      {"/cgi-bin/v2.cgi", 200, "appended"},
      {"/cgi-bin/v3.cgi", 200, "replaced"},
      {"/cgi-bin/v4", 200, "GATEWAY_INTERFACE=CERN-PreParsed"},
      {"/cgi-bin/missing.pp", 500, "Bad preparse script request"},
      // A directory below the Exec rule is refused by the translation.
      {"/cgi-bin/sub/", 403, "Forbidden - by rule"},
      {"/cgi-bin/nothing", 500, "no variation of &#39;/cgi-bin/nothing&#39; is executable"},
      {"/cgi-bin/noexec.sh", 500, "Starting the CGI program failed, errno: 13, errmsg: Permission denied"},
  };
  for (const Case& c : cases) {
    CurlReply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
  }
}

TEST_F(Cgi, HeaderLinesShapeTheReply) {
  HttpResponse status = parseResponse(exchange(port(), "GET /cgi-bin/status.sh HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(status.status, 404);
  EXPECT_EQ(status.reason, "Gone Away");
  EXPECT_EQ(status.body, "not here");
  HttpResponse bare = parseResponse(exchange(port(), "GET /cgi-bin/status-bare.sh HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.reason, "Not found");  // the catalog's reason of the status

  HttpResponse lines = parseResponse(exchange(port(), "GET /cgi-bin/lines.sh HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(lines.header("X-Crlf"), "1");
  EXPECT_EQ(lines.header("X-Lf"), "2");
  EXPECT_EQ(lines.header("Content-Type"), "text/plain");
  EXPECT_EQ(lines.body, "body");

  // More than 100 lines: the first 100 pass, a recognised line after them
  // still acts.
  HttpResponse many = parseResponse(exchange(port(), "GET /cgi-bin/many.pl HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(many.status, 203);
  EXPECT_EQ(many.header("X-H100"), "100");
  EXPECT_EQ(many.count("X-H101"), 0);
  EXPECT_EQ(many.body, "many");
}

TEST_F(Cgi, ALineLongerThanTheBufferPassesInThreePieces) {
  std::string reply = exchange(port(), "GET /cgi-bin/long.py HTTP/1.0\r\n\r\n");
  std::string first = "X-Long: " + std::string(1016, 'a');
  EXPECT_NE(reply.find("\r\n" + first + "\r\n" + std::string(1024, 'a') + "\r\n" + std::string(952, 'a') + "\r\n"),
            std::string::npos)
      << reply.substr(0, 300);
  EXPECT_NE(reply.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 5), "after");
}

TEST_F(Cgi, LocationRedirects) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  HttpResponse rel = parseResponse(exchange(port(), "GET /cgi-bin/loc-rel.sh HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(rel.status, 302);
  EXPECT_EQ(rel.reason, "Found");
  EXPECT_EQ(rel.header("Location"), self + "/elsewhere/x");
  EXPECT_EQ(rel.header("X-Kept"), "1");
  EXPECT_NE(rel.body.find(self + "/elsewhere/x"), std::string::npos) << rel.body;
  EXPECT_EQ(rel.body.find("unread"), std::string::npos);

  std::string head = exchange(port(), "HEAD /cgi-bin/loc-rel.sh HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parseResponse(head, true).status, 302) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;

  std::string old = exchange(port(), "GET /cgi-bin/loc-rel.sh\r\n");
  EXPECT_EQ(old.find("HTTP/"), std::string::npos) << old;
  EXPECT_NE(old.find(self + "/elsewhere/x"), std::string::npos) << old;

  EXPECT_EQ(parseResponse(exchange(port(), "GET /cgi-bin/loc-301.sh HTTP/1.0\r\n\r\n")).status, 301);
  EXPECT_EQ(parseResponse(exchange(port(), "GET /cgi-bin/loc-200.sh HTTP/1.0\r\n\r\n")).status, 302);
}

TEST_F(Cgi, TheScriptsETagAnswersPreconditions) {
  HttpResponse plain = parseResponse(exchange(port(), "GET /cgi-bin/etag.sh HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("ETag"), "\"v1\"");
  EXPECT_EQ(plain.body, "tagged");
  std::string notModified = exchange(port(), "GET /cgi-bin/etag.sh HTTP/1.0\r\nIf-None-Match: \"v1\"\r\n\r\n");
  EXPECT_EQ(parseResponse(notModified, true).status, 304) << notModified;
  EXPECT_EQ(notModified.find("tagged"), std::string::npos);
  std::string headNotModified =
      exchange(port(), "HEAD /cgi-bin/etag.sh HTTP/1.0\r\nIf-None-Match: \"v0\", \"v1\"\r\n\r\n");
  EXPECT_EQ(parseResponse(headNotModified, true).status, 304) << headNotModified;
  std::string head = exchange(port(), "HEAD /cgi-bin/etag.sh HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parseResponse(head, true).status, 200) << head;
  EXPECT_EQ(head.find("tagged"), std::string::npos) << head;
  HttpResponse failed = parseResponse(exchange(port(), "GET /cgi-bin/etag.sh HTTP/1.0\r\nIf-Match: \"v2\"\r\n\r\n"));
  EXPECT_EQ(failed.status, 412);
  EXPECT_NE(failed.body.find("Precondition failed: Could not match entity tags"), std::string::npos) << failed.body;
}

TEST_F(Cgi, NonParsedHeaderOutputGoesOutAsItIs) {
  RawClient c(port());
  c.send("GET /cgi-bin/NPH-raw.sh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readAll(10000), "HTTP/1.0 299 Own Line\r\nX-Raw: 1\r\n\r\nraw body");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Cgi, ADeclaredContentLengthBoundsTheBody) {
  for (const char* script : {"short.sh", "over.sh"}) {
    RawClient c(port());
    c.send("GET /cgi-bin/" + std::string(script) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readAll(10000);
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string(script) == "short.sh" ? "abcd" : "abc") << reply;
    EXPECT_TRUE(c.closedByPeer()) << script;
  }
}

TEST_F(Cgi, ScriptsThatFailGetAnErrorReply) {
  for (const char* script : {"garbage.sh", "dies.sh"}) {
    CurlReply r = get("/cgi-bin/" + std::string(script));
    EXPECT_EQ(r.status, 500) << script;
    EXPECT_NE(r.body.find("The CGI program ended before the end of its header section."), std::string::npos)
        << script << ": " << r.body;
  }
}

TEST_F(Cgi, TheScriptTimerEndsTheWholeGroup) {
  auto started = std::chrono::steady_clock::now();
  CurlReply r = get("/cgi-bin/hang.sh");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "started\n");
  // ScriptTimeout 2, then the grace before SIGKILL: far below the minute
  // the script and its child would run.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(Cgi, AFormProgramRestartsTheServer) {
  CurlReply r = get("/cgi-bin/restart.py");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "posted\n");
  EXPECT_TRUE(server_->waitMessage(2035, 10000));
  EXPECT_TRUE(waitFor([] { return get("/cgi-bin/env.sh").status == 200; }));
}

}  // namespace
