// Per-client transforms end to end, with the curl program as the client and
// nginx as the origin: byte ranges cut by the proxy from whole responses
// (nginx with ranges off behind it, nginx with ranges on as the oracle),
// gzip compression by type and agent, and conditional requests. Where the
// proxy and nginx are meant to differ, the difference is a row of the table
// in the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gunzip.h"
#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kProxyBase = BaseConfig().eventLog("var/log/event.log").caching("on").text() +
                               "ReadTimeout 5\n"
                               "Protection loopback {\n"
                               "  Mask Anybody@127.*\n"
                               "}\n"
                               "Protect http://* loopback\n"
                               "Proxy http://* http://*\n";

// The documents: a text file, an HTML page, a PNG-typed file and a PDF,
// each with bytes that differ from position to position.
std::map<std::string, std::string> documents() {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of the text file\n";
  text.resize(200000);
  std::string html = "<html><body>\n";
  for (int i = 0; i < 3000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>\n";
  html += "</body></html>\n";
  std::string binary(50000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  return {{"text.txt", text}, {"page.html", html}, {"image.png", binary}, {"doc.pdf", text.substr(0, 30000)}};
}

// nginx serves the documents twice: under /full/ with ranges off (the
// proxy's origin: it always answers with the whole body), and at the root
// as usual (the oracle).
const char* kNginxDirectives =
    "    types { text/plain txt; text/html html; image/png png; application/pdf pdf; }\n"
    "    etag on;\n"
    "    if_modified_since exact;\n"
    "    location /full/ { max_ranges 0; }\n"
    "    location /cached/ { expires 1h; }\n"
    "    location /stale/ { expires 2s; if_modified_since before; }\n";

struct Origin {
  Origin() : nginx("", kNginxDirectives) {
    for (const auto& [name, content] : documents()) {
      for (const char* dir : {"", "full/", "cached/", "stale/"}) nginx.put(std::string(dir) + name, content);
    }
  }
  Nginx nginx;
};

// One curl run: the status, the headers of the last response, the body.
struct CurlReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the curl program with the given words; through the proxy when
// proxyPort is not 0.
CurlReply curl(int proxyPort, const std::vector<std::string>& words) {
  TempDir dir;
  std::string head = dir.path() + "/head";
  std::string body = dir.path() + "/body";
  std::string cmd = "curl -s -S --max-time 30 -D " + quote(head) + " -o " + quote(body) + " -w '%{http_code}'";
  if (proxyPort) cmd += " -x http://127.0.0.1:" + std::to_string(proxyPort);
  for (const std::string& w : words) cmd += " " + quote(w);
  CurlReply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char code[16] = "";
  size_t n = fread(code, 1, sizeof code - 1, p);
  code[n] = '\0';
  pclose(p);
  r.status = atoi(code);
  std::istringstream lines(readFile(head));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.headers.clear();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.body = readFile(body);
  return r;
}

// The parts of a multipart/byteranges body: Content-Range and bytes each.
std::vector<std::pair<std::string, std::string>> parts(const CurlReply& r) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string type = r.header("Content-Type");
  size_t b = type.find("boundary=");
  if (b == std::string::npos) return out;
  std::string delimiter = "--" + type.substr(b + 9);
  size_t at = r.body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (r.body.compare(at, 2, "--") == 0) break;
    size_t end = r.body.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string headers = r.body.substr(at, end - at);
    size_t cr = headers.find("Content-Range: ");
    std::string range = cr == std::string::npos ? "" : headers.substr(cr + 15, headers.find("\r\n", cr) - cr - 15);
    size_t next = r.body.find("\r\n" + delimiter, end + 4);
    if (next == std::string::npos) break;
    out.emplace_back(range, r.body.substr(end + 4, next - end - 4));
    at = next + 2;
  }
  return out;
}

std::string proxyConfig(const std::string& extra = "") { return std::string(kProxyBase) + extra; }

// ---- Ranges ----

TEST(TransformsRanges, CutByTheProxyAsNginxCutsThem) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  const std::string text = origin.nginx.file("text.txt");

  // Known differences from nginx, one per row that has one:
  enum Difference {
    kSame,        // status, Content-Range, Content-Length and body (or every part) agree
    kMerged,      // the proxy joins ranges that overlap or touch into one part
    kByPosition,  // the proxy serves parts in body order, nginx in the order asked
    k416Body,     // the 416 bodies differ (nginx sends a page, the proxy none)
  };
  struct Row {
    const char* range;
    const char* file;
    Difference difference;
    std::vector<std::pair<int64_t, int64_t>> proxyParts;  // for the differences: what the proxy serves
  };
  std::vector<Row> rows = {
      {"0-99", "text.txt", kSame, {}},
      {"199990-", "text.txt", kSame, {}},
      {"-500", "text.txt", kSame, {}},
      {"-500000", "text.txt", kSame, {}},
      {"150000-999999", "text.txt", kSame, {}},
      {"0-0", "image.png", kSame, {}},
      {"10-19,100-199,5000-5099", "text.txt", kSame, {}},
      {"0-9,5-19", "text.txt", kMerged, {{0, 19}}},
      {"0-9,10-19,30-39", "text.txt", kMerged, {{0, 19}, {30, 39}}},
      {"500-599,0-99", "text.txt", kByPosition, {{0, 99}, {500, 599}}},
      {"0-9,10-19", "doc.pdf", kSame, {}},  // PDF ranges are never joined
      {"300000-", "text.txt", k416Body, {}},
      {"200000-200010", "text.txt", k416Body, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " bytes=" + row.range);
    const std::string file = origin.nginx.file(row.file);
    CurlReply mine = curl(proxy.port(), {"-r", row.range, origin.nginx.url(std::string("/full/") + row.file)});
    CurlReply oracle = curl(0, {"-r", row.range, origin.nginx.url(std::string("/") + row.file)});
    ASSERT_EQ(oracle.status == 206 || oracle.status == 416, true) << oracle.status;
    if (row.difference == k416Body) {
      EXPECT_EQ(mine.status, 416);
      EXPECT_EQ(oracle.status, 416);
      EXPECT_EQ(mine.header("Content-Range"), oracle.header("Content-Range"));
      EXPECT_EQ(mine.body, "");
      continue;
    }
    EXPECT_EQ(mine.status, 206);
    auto expectPartsOf = [&](const CurlReply& r, const std::vector<std::pair<int64_t, int64_t>>& want) {
      if (want.size() == 1) {
        auto [a, b] = want[0];
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(file.size()));
        EXPECT_TRUE(r.body == file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
        return;
      }
      auto got = parts(r);
      ASSERT_EQ(got.size(), want.size()) << r.header("Content-Type");
      for (size_t i = 0; i < want.size(); ++i) {
        auto [a, b] = want[i];
        EXPECT_EQ(got[i].first,
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(file.size()));
        EXPECT_TRUE(got[i].second == file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
      }
    };
    if (row.difference != kSame) {
      expectPartsOf(mine, row.proxyParts);
      continue;
    }
    EXPECT_EQ(mine.header("Content-Range"), oracle.header("Content-Range"));
    if (!oracle.has("Content-Range")) {
      // Several parts: compared part by part (the boundaries are random).
      auto a = parts(mine);
      auto b = parts(oracle);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_GE(a.size(), 2u);
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_TRUE(a[i].second == b[i].second);
      }
      std::string type = mine.header("Content-Type");
      EXPECT_EQ(
          type.rfind(strstr(row.file, ".pdf") ? "multipart/x-byteranges; boundary=" : "multipart/byteranges; boundary=",
                     0),
          0u)
          << type;
      continue;
    }
    EXPECT_EQ(mine.header("Content-Length"), oracle.header("Content-Length"));
    EXPECT_TRUE(mine.body == oracle.body);
  }

  // Two multipart replies in a row get different boundaries.
  CurlReply a = curl(proxy.port(), {"-r", "0-1,5-6", origin.nginx.url("/full/text.txt")});
  CurlReply b = curl(proxy.port(), {"-r", "0-1,5-6", origin.nginx.url("/full/text.txt")});
  EXPECT_NE(a.header("Content-Type"), b.header("Content-Type"));
  // A range the origin answers itself passes as the origin cut it.
  CurlReply direct = curl(proxy.port(), {"-r", "10-19", origin.nginx.url("/text.txt")});
  EXPECT_EQ(direct.status, 206);
  EXPECT_EQ(direct.header("Content-Range"), "bytes 10-19/200000");
  EXPECT_TRUE(direct.body == text.substr(10, 10));
}

// Local documents are cut the same way.
TEST(TransformsRanges, LocalDocuments) {
  QelServer server(ServerOptions{proxyConfig("Pass /docs/* @ROOT@/docs/*\n")});
  ASSERT_TRUE(server.ready()) << server.stderrText();
  const std::string text = documents()["text.txt"];
  server.dir().write("docs/text.txt", text);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/docs/text.txt";
  CurlReply one = curl(0, {"-r", "100-109", url});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 100-109/200000");
  EXPECT_TRUE(one.body == text.substr(100, 10));
  CurlReply two = curl(0, {"-r", "0-4,-5", url});
  EXPECT_EQ(two.status, 206);
  auto p = parts(two);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].second == text.substr(0, 5) && p[1].second == text.substr(199995));
  CurlReply none = curl(0, {"-r", "200000-", url});
  EXPECT_EQ(none.status, 416);
}

// ---- Compression ----

const char* kCompression =
    "CompressionFilterEnable libz.so.1\n"
    "CompressionFilterAddContentType text/html,text/plain\n"
    "CompressionFilterAddExcludeUAPattern *Crawler*\n"
    "CompressionFilterAddHtmlTxtOnlyUAPattern Lynx*\n";

TEST(TransformsCompression, GzipByTypeAndAgent) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  QelServer proxy(ServerOptions{proxyConfig(kCompression)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  struct Row {
    const char* what;
    const char* file;
    std::vector<std::string> words;
    bool compressed;
  };
  std::vector<Row> rows = {
      {"text, --compressed", "text.txt", {"--compressed"}, true},
      {"html, --compressed", "page.html", {"--compressed"}, true},
      {"png type", "image.png", {"--compressed"}, false},
      {"no Accept-Encoding", "page.html", {}, false},
      {"gzip;q=0", "page.html", {"-H", "Accept-Encoding: gzip;q=0, deflate"}, false},
      {"excluded agent", "page.html", {"--compressed", "-A", "WebCrawler/1.0"}, false},
      {"html-only agent, text", "text.txt", {"--compressed", "-A", "Lynx/2.9"}, false},
      {"html-only agent, html", "page.html", {"--compressed", "-A", "Lynx/2.9"}, true},
      {"Mozilla/4.07", "page.html", {"--compressed", "-A", "Mozilla/4.07 [en] (X11)"}, false},
      {"Mozilla/4.5, html", "page.html", {"--compressed", "-A", "Mozilla/4.5 [en] (X11)"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = origin.nginx.file(row.file);
    std::vector<std::string> words = row.words;
    words.push_back(origin.nginx.url(std::string("/") + row.file));
    CurlReply r = curl(proxy.port(), words);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == file) << r.body.size() << " bytes";  // curl decodes what it asked for
    EXPECT_EQ(r.header("Content-Encoding") == "gzip", row.compressed);
    if (row.compressed) {
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding, User-Agent");
      EXPECT_EQ(r.header("ETag").rfind("W/\"", 0), 0u) << r.header("ETag");
    }
  }
  // The bytes on the wire: a gzip member whose length is announced and
  // whose content is the file; nginx's own gzip gives the same bytes back.
  const std::string file = origin.nginx.file("page.html");
  CurlReply raw = curl(proxy.port(), {"-H", "Accept-Encoding: gzip", origin.nginx.url("/page.html")});
  ASSERT_EQ(raw.header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.header("Content-Length"), std::to_string(raw.body.size()));
  EXPECT_LT(raw.body.size(), file.size() / 3);
  std::string plain;
  EXPECT_TRUE(gunzip(raw.body, &plain));
  EXPECT_TRUE(plain == file);
  // HEAD: the head only, never a gzip body.
  CurlReply head = curl(proxy.port(), {"-I", "-H", "Accept-Encoding: gzip", origin.nginx.url("/page.html")});
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.has("Content-Encoding"));
  EXPECT_EQ(head.header("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(head.body.find("\x1f\x8b"), std::string::npos);  // curl -I writes only the head
  // A range of a compressed reply is cut from the gzip bytes.
  CurlReply part =
      curl(proxy.port(), {"-H", "Accept-Encoding: gzip", "-r", "0-9", origin.nginx.url("/full/page.html")});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == raw.body.substr(0, 10));
}

TEST(TransformsCompression, OffWithoutTheDirectiveOrTheLibrary) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  for (const std::string& extra : {std::string(""), std::string("CompressionFilterEnable libnothing-here.so\n"
                                                                "CompressionFilterAddContentType text/html\n")}) {
    SCOPED_TRACE(extra);
    QelServer proxy(ServerOptions{proxyConfig(extra)});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    CurlReply r = curl(proxy.port(), {"--compressed", origin.nginx.url("/page.html")});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_TRUE(r.body == origin.nginx.file("page.html"));
  }
}

// Every load reads the type and agent lists afresh; the library and the
// recover mode stay as the first load set them.
TEST(TransformsCompression, AReloadReadsTheListsAfresh) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  QelServer proxy(ServerOptions{proxyConfig(kCompression)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  // 1 compressed, 0 not, -1 no whole reply (while the server restarts).
  auto gzipped = [&](const char* file) {
    CurlReply r = curl(proxy.port(), {"--compressed", origin.nginx.url(std::string("/") + file)});
    if (r.status != 200 || !(r.body == origin.nginx.file(file))) return -1;
    return r.header("Content-Encoding") == "gzip" ? 1 : 0;
  };
  EXPECT_EQ(gzipped("text.txt"), 1);
  EXPECT_EQ(gzipped("page.html"), 1);
  for (int reload = 0; reload < 2; ++reload) {
    std::string path = proxy.root() + "/etc/qelproxy.conf";
    std::string text = readFile(path);
    const std::string from = reload == 0 ? "text/html,text/plain" : "text/html";
    const std::string to = reload == 0 ? "text/html" : "text/plain";
    size_t at = text.find("CompressionFilterAddContentType " + from + "\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 32, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    proxy.signal(SIGHUP);
    ASSERT_TRUE(proxy.waitMessage(2036, 10000)) << proxy.stderrText();
    bool done = false;
    for (int i = 0; i < 50 && !done; ++i) {
      done =
          gzipped(reload == 0 ? "page.html" : "text.txt") == 1 && gzipped(reload == 0 ? "text.txt" : "page.html") == 0;
      if (!done) usleep(100000);
    }
    EXPECT_TRUE(done) << "reload " << reload;
  }
}

// ---- Conditional requests ----

// A conditional request (its header lines) and the status it gets.
struct ConditionRow {
  std::vector<std::string> headers;
  int status;
  int oracleStatus = 0;  // a known difference: what nginx answers
};

// The conditions that the proxy and nginx judge alike on a document with
// the Last-Modified date lm and the entity tag tag.
std::vector<ConditionRow> sharedConditions(const std::string& lm, const std::string& tag) {
  return {
      {{"If-Modified-Since: " + lm}, 304},
      {{"If-None-Match: " + tag}, 304},
      {{"If-None-Match: *"}, 304},
      {{"If-None-Match: \"other\""}, 200},
      {{"If-Match: " + tag}, 200},
      {{"If-Match: \"other\""}, 412},
      {{"If-Unmodified-Since: Thu, 01 Jan 2004 00:00:00 GMT"}, 412},
      {{"If-Unmodified-Since: " + lm}, 200},
      {{"If-Modified-Since: " + lm, "If-None-Match: \"other\""}, 200},
      {{"If-Match: \"other\"", "If-None-Match: " + tag}, 412},
  };
}

// curl's words for the row's header lines; *what names them for a trace.
std::vector<std::string> headerWords(const ConditionRow& row, std::string* what) {
  std::vector<std::string> words;
  for (const std::string& h : row.headers) {
    words.push_back("-H");
    words.push_back(h);
    *what += h + "; ";
  }
  return words;
}

// The same conditional requests to the proxy and to nginx give the same
// status and, for a 200, the same bytes. Known differences: none in these
// rows (nginx compares If-Modified-Since exactly here, as "exact" says; the
// proxy also takes an older Last-Modified as not modified).
TEST(TransformsConditions, AgreeWithNginx) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  CurlReply first = curl(0, {origin.nginx.url("/text.txt")});
  const std::string lm = first.header("Last-Modified");
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(lm.empty());
  ASSERT_FALSE(tag.empty());
  std::vector<ConditionRow> rows = sharedConditions(lm, tag);
  rows.push_back({{"If-None-Match: \"other\", " + tag}, 304});
  for (const ConditionRow& row : rows) {
    std::string what;
    std::vector<std::string> words = headerWords(row, &what);
    SCOPED_TRACE(what);
    words.push_back(origin.nginx.url("/text.txt"));
    CurlReply mine = curl(proxy.port(), words);
    CurlReply oracle = curl(0, words);
    EXPECT_EQ(oracle.status, row.status);
    EXPECT_EQ(mine.status, row.status);
    if (row.status == 200) {
      EXPECT_TRUE(mine.body == oracle.body);
    } else if (row.status == 304) {
      EXPECT_EQ(mine.body, "");
    } else {
      // Known difference: the proxy's own 412 has an empty body, nginx's a
      // page (which comes through when the origin judged the condition).
      EXPECT_TRUE(mine.body.empty() || mine.body == oracle.body) << mine.body;
    }
  }
}

// ---- Framing ----

// One kept connection carries a plain reply, a HEAD, a single range, an
// unsatisfiable range, a compressed reply, conditional replies and, last, a
// multipart reply (which ends the connection): each must parse strictly and
// line up with the next.
TEST(TransformsFraming, OneConnectionCarriesEveryKind) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  QelServer proxy(ServerOptions{proxyConfig(std::string(kCompression) + "MaxPersistRequest 100\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  const std::string url = origin.nginx.url("/full/page.html");
  const std::string page = origin.nginx.file("page.html");
  const std::string host = "127.0.0.1:" + std::to_string(origin.nginx.port());
  auto ask = [&](const std::string& method, const std::string& headers) {
    return method + " " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
  };
  CurlReply plain = curl(0, {url});
  struct Row {
    const char* what;
    std::string method, headers;
    int status;
    std::string body;  // "*": a gzip body of the page
  };
  std::vector<Row> rows = {
      {"plain", "GET", "", 200, page},
      {"head", "HEAD", "Accept-Encoding: gzip\r\n", 200, ""},
      {"range", "GET", "Range: bytes=5-14\r\n", 206, page.substr(5, 10)},
      {"unsatisfiable", "GET", "Range: bytes=900000-\r\n", 416, ""},
      {"gzip", "GET", "Accept-Encoding: gzip\r\n", 200, "*"},
      {"not modified", "GET", "If-None-Match: " + plain.header("ETag") + "\r\n", 304, ""},
      {"precondition", "GET", "If-Match: \"other\"\r\n", 412, "?"},
      {"plain again", "GET", "", 200, page},
  };
  RawClient c(proxy.port(), 8000);
  ASSERT_TRUE(c.connected());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(c.send(ask(row.method, row.headers)));
    std::string text = row.method == "HEAD" ? c.readHead(8000) : c.readResponse(8000);
    HttpResponse r = parseResponse(text, row.method == "HEAD");
    ASSERT_TRUE(r.ok) << r.error << "\n" << text.substr(0, 400);
    EXPECT_NE(r.error, "close-delimited");
    EXPECT_EQ(r.status, row.status);
    if (row.body == "*") {
      std::string out;
      EXPECT_TRUE(gunzip(r.body, &out));
      EXPECT_TRUE(out == page);
    } else if (row.body != "?") {
      EXPECT_TRUE(r.body == row.body) << r.body.size();
    }
  }
  ASSERT_TRUE(c.send(ask("GET", "Range: bytes=0-1,10-11\r\n")));
  std::string text = c.readResponse(8000);
  HttpResponse r = parseResponse(text);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_NE(
      r.body.find("\r\nContent-Range: bytes 10-11/" + std::to_string(page.size()) + "\r\n\r\n" + page.substr(10, 2)),
      std::string::npos);
  EXPECT_TRUE(c.closedByPeer(3000));
}

// ---- Cached responses ----

// An HTTP date back to a time.
time_t parseHttpDate(const std::string& text) {
  struct tm tm {};
  return strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) ? timegm(&tm) : 0;
}

// The proxy with a memory cache: a copy is fetched once and the client's
// conditions, ranges and codings are answered from it.
struct CachingProxy {
  CachingProxy(const std::string& extra = "")
      : server(ServerOptions{proxyConfig("CacheMemory 64 M\nCacheExpiryCheck on\n" + extra)}) {}
  QelServer server;
  int port() const { return server.port(); }
};

// Conditions judged on the copy the proxy stores on the way (the first
// request, which fills the cache) and on the stored copy (the others), with
// nginx as the oracle; nginx is asked for the document once.
TEST(TransformsCached, ConditionsOnTheWayAndOnTheCopy) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  CachingProxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  const std::string url = origin.nginx.url("/cached/text.txt");
  // nginx is asked for the same document with a query, which its log tells apart.
  const std::string oracleUrl = url + "?oracle";
  CurlReply plain = curl(0, {oracleUrl});
  const std::string lm = plain.header("Last-Modified");
  const std::string tag = plain.header("ETag");
  ASSERT_FALSE(tag.empty());
  // The first request carries a condition: the proxy fetches the whole
  // document for its cache and answers the condition itself.
  CurlReply first = curl(proxy.port(), {"-H", "If-None-Match: " + tag, url});
  EXPECT_EQ(first.status, 304);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(first.header("ETag"), tag);
  CurlReply whole = curl(proxy.port(), {url});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == plain.body);
  std::vector<ConditionRow> rows = sharedConditions(lm, tag);
  std::vector<ConditionRow> more = {
      {{"If-None-Match: W/" + tag}, 304},
      {{"If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT", "If-Match: \"other\""}, 412},
      // nginx ("if_modified_since exact") wants the very date; the proxy
      // takes any date not before Last-Modified as not modified.
      {{"If-Modified-Since: " + httpDate(parseHttpDate(lm) + 3600)}, 304, 200},
      {{"If-Modified-Since: " + httpDate(parseHttpDate(lm) - 1)}, 200},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  for (const ConditionRow& row : rows) {
    std::string what;
    std::vector<std::string> words = headerWords(row, &what);
    SCOPED_TRACE(what);
    std::vector<std::string> oracleWords = words;
    words.push_back(url);
    oracleWords.push_back(oracleUrl);
    CurlReply mine = curl(proxy.port(), words);
    CurlReply oracle = curl(0, oracleWords);
    EXPECT_EQ(oracle.status, row.oracleStatus ? row.oracleStatus : row.status);
    EXPECT_EQ(mine.status, row.status);
    if (row.status == 200) {
      EXPECT_TRUE(mine.body == plain.body);
    } else {
      // Known difference: nginx's 412 has a page for its body, the proxy's
      // none (and says so with Content-Length: 0).
      EXPECT_EQ(mine.body, "");
    }
    if (row.status == 412) {
      EXPECT_EQ(mine.header("Content-Length"), "0");
    }
  }
  EXPECT_EQ(origin.nginx.requestsFor("/cached/text.txt HTTP", 1), 1) << origin.nginx.accessLog();
}

// Ranges of a stored copy, cut by the proxy as nginx cuts them, and the
// copy's coding for clients that accept gzip.
TEST(TransformsCached, RangesAndCompressionOfTheCopy) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  CachingProxy proxy(kCompression);
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  const std::string url = origin.nginx.url("/cached/text.txt");
  const std::string text = origin.nginx.file("text.txt");
  // The first request asks for a range: the proxy fetches and stores the
  // whole document and sends the range.
  CurlReply first = curl(proxy.port(), {"-r", "100-199", url});
  EXPECT_EQ(first.status, 206);
  EXPECT_TRUE(first.body == text.substr(100, 100));
  for (const char* range : {"0-99", "-10", "199000-", "10-19,100-199,5000-5099", "1-1,199999-199999"}) {
    SCOPED_TRACE(range);
    CurlReply mine = curl(proxy.port(), {"-r", range, url});
    CurlReply oracle = curl(0, {"-r", range, url + "?oracle"});
    EXPECT_EQ(mine.status, 206);
    EXPECT_EQ(mine.header("Content-Range"), oracle.header("Content-Range"));
    if (oracle.has("Content-Range")) {
      EXPECT_TRUE(mine.body == oracle.body);
      continue;
    }
    auto a = parts(mine);
    auto b = parts(oracle);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      EXPECT_TRUE(a[i].second == b[i].second);
    }
  }
  CurlReply beyond = curl(proxy.port(), {"-r", "300000-", url});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */200000");
  // An If-Range that names the stored version keeps the range; another
  // version gets the whole document.
  CurlReply plain = curl(0, {url + "?oracle"});
  CurlReply same = curl(proxy.port(), {"-r", "0-9", "-H", "If-Range: " + plain.header("ETag"), url});
  EXPECT_EQ(same.status, 206);
  CurlReply other = curl(proxy.port(), {"-r", "0-9", "-H", "If-Range: \"other\"", url});
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(other.body == text);
  // Compressed from the copy, and the copy itself stays as it came.
  CurlReply gz = curl(proxy.port(), {"--compressed", url});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(gz.body == text);
  CurlReply identity = curl(proxy.port(), {url});
  EXPECT_FALSE(identity.has("Content-Encoding"));
  EXPECT_TRUE(identity.body == text);
  EXPECT_EQ(origin.nginx.requestsFor("/cached/text.txt HTTP", 1), 1) << origin.nginx.accessLog();
}

// A DataFilter plug-in stands between the copy and the ranges: it must be
// given every byte of the copy, also the blocks no range takes, and its
// output is what the ranges are cut from.
TEST(TransformsCached, ADataFilterSeesTheWholeCopyOnARangedHit) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  const std::string plug = std::string(QEL_TEST_PLUGIN_DIR) + "/stepplug.so";
  CachingProxy proxy("ServerInit " + plug +
                     ":init @ROOT@/steps.log\n"
                     "DataFilter " +
                     plug + ":df_open:df_copy:df_close\n");
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  const std::string url = origin.nginx.url("/cached/text.txt");
  const std::string text = origin.nginx.file("text.txt");
  const std::string seen = proxy.server.root() + "/steps.log.body";
  // The filter may still be writing the blocks after the last range when
  // the client has its reply: waits until it has written the whole copy.
  auto filtered = [&] {
    for (int i = 0; i < 100 && readFile(seen).size() < text.size(); ++i) usleep(50000);
    std::string got = readFile(seen);
    unlink(seen.c_str());
    return got;
  };
  CurlReply whole = curl(proxy.port(), {url});
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(filtered() == text);
  const struct {
    const char* range;
    size_t from, length;
  } rows[] = {
      {"-10", 199990, 10},            // only the last block is wanted
      {"150000-150009", 150000, 10},  // a middle block, blocks on both sides
      {"0-9", 0, 10},                 // the first block, the rest unwanted
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    CurlReply part = curl(proxy.port(), {"-r", row.range, url});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == text.substr(row.from, row.length));
    EXPECT_TRUE(filtered() == text) << "the filter was given bytes that are not the copy's";
  }
  EXPECT_EQ(origin.nginx.requestsFor("/cached/text.txt HTTP", 1), 1) << origin.nginx.accessLog();
}

// A stale copy is confirmed by the origin (a 304 to the proxy's own
// conditional fetch) and then judged against the client's conditions and
// cut to its ranges like a fresh one.
TEST(TransformsCached, ARevalidatedCopy) {
  Origin origin;
  REQUIRE_NGINX(origin.nginx);
  CachingProxy proxy("CacheTimeMargin 1\n");
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  const std::string url = origin.nginx.url("/stale/text.txt");
  const std::string text = origin.nginx.file("text.txt");
  CurlReply first = curl(proxy.port(), {url});
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  usleep(3200000);
  CurlReply nm = curl(proxy.port(), {"-H", "If-None-Match: " + tag, url});
  EXPECT_EQ(nm.status, 304);
  EXPECT_EQ(nm.body, "");
  usleep(3200000);
  CurlReply part = curl(proxy.port(), {"-r", "10-19", url});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == text.substr(10, 10));
  EXPECT_EQ(origin.nginx.requestsFor("/stale/text.txt HTTP/1.1 304", 2), 2) << origin.nginx.accessLog();
  EXPECT_EQ(origin.nginx.requestsFor("/stale/text.txt HTTP/1.1 200", 1), 1) << origin.nginx.accessLog();
}

}  // namespace
