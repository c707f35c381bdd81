// Content filtering through the real server program: rating rules from the
// configuration decide on labels found in the configuration's URL lists,
// in the response's PICS-Label headers and meta tags, at a label bureau of
// the test's own and in the label cache.
#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

constexpr char kService[] = "http://s.example/v1";

std::string label(const std::string& url, const std::string& value, bool generic = false) {
  return std::string("(PICS-1.1 \"") + kService + "\" l " + (generic ? "gen true " : "") + "for \"" + url + "\" r (v " +
         value + "))";
}

// A rule "r1" that passes pages rated v < 3 by service S; extra clauses
// (failURL, a bureau) are added to its body.
std::string ruleBlock(const std::string& serviceExtra = "", const std::string& ruleExtra = "") {
  return "DefinePicsRule \"r1\" {\n"
         "  (PicsRule-1.0 ( name (rulename \"r1\")\n"
         "    serviceinfo (name \"" +
         std::string(kService) + "\" shortname \"S\" unknown \"FAIL\" " + serviceExtra +
         ")\n"
         "    filter (pass \"(S.v < 3)\") " +
         ruleExtra +
         "))\n"
         "}\n";
}

// With caching on, the event log lets the harness wait until the cache is
// online: a label stored before that is refused, and the next request would
// not find it.
std::string config(const std::string& extra, bool caching = false) {
  BaseConfig base = BaseConfig().caching(caching ? "on" : "off");
  if (caching) base.eventLog("var/log/event.log");
  return base.text() + "ReadTimeout 5\n" +
         (caching ? "CacheMemory 64 M\nCacheTimeMargin 1\n" : "") + loopbackForwardProxy() + extra;
}

HttpResponse ask(int port, const std::string& url, const std::string& headers = "") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  RawClient c(port);
  c.send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers + "\r\n");
  return parseResponse(c.readResponse(15000));
}

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target == path ? 1 : 0;
  return n;
}

const std::string kBlocked = "Blocked by filtering rule &#39;r1&#39;.";

bool blocked(const HttpResponse& r) {
  return r.status == 403 && (r.body.find("Blocked by filtering rule") != std::string::npos);
}

// An origin whose pages say how they are labelled: /h/<v> a PICS-Label
// header rating v, /m/<v> a meta tag in the head, /late/<v> a meta tag after
// "</head>", /none no label, /big/<v> a 9000-byte page with a header label,
// /missing a 404; Range requests are answered with 206.
struct LabelledOrigin {
  OriginServer server{[this](const OriginRequest& r) { return answer(r); }};

  std::string url(const std::string& path) const { return server.url(path); }

  OriginScript answer(const OriginRequest& r) {
    const std::string& t = r.target;
    std::string full = server.url(t);
    auto value = [&](const std::string& prefix) { return t.substr(prefix.size()); };
    std::vector<std::string> headers = {"Content-Type: text/html; charset=utf-8"};
    std::string body = "<html><head><title>page</title></head><body>origin page " + t + "</body></html>";
    int status = 200;
    if (t.rfind("/h/", 0) == 0) {
      headers.push_back("PICS-Label: " + label(full, value("/h/")));
    } else if (t.rfind("/m/", 0) == 0) {
      body = "<html><head><meta name=\"description\" content=\"a page\">\n<META http-equiv=\"PICS-Label\" content='" +
             label(full, value("/m/")) + "'></head><body>origin page " + t + "</body></html>";
    } else if (t.rfind("/late/", 0) == 0) {
      body = "<html><head></head><body><meta http-equiv=\"PICS-Label\" content='" + label(full, value("/late/")) +
             "'>origin page " + t + "</body></html>";
    } else if (t.rfind("/big/", 0) == 0) {
      headers.push_back("PICS-Label: " + label(full, value("/big/")));
      body = std::string(9000, 'x');
    } else if (t == "/missing") {
      status = 404;
    }
    if (r.has("Range") && status == 200) {
      status = 206;
      headers.push_back("Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                        std::to_string(body.size()));
    }
    return OriginScript{send(httpResponse(status, headers, body))};
  }
};

TEST(ContentFilterRoad, DecisionsOnTheResponsesOwnLabels) {
  LabelledOrigin origin;
  QelServer s(ServerOptions{config(ruleBlock("", "failURL (\"" + origin.url("/bad/*") + "\")"))});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  const struct {
    const char* path;
    const char* headers;
    int status;  // 403: the block page
  } cases[] = {
      {"/h/1", "", 200},
      {"/h/5", "", 403},
      {"/m/2", "", 200},
      {"/m/4", "", 403},
      {"/late/1", "", 403},  // a tag after the head is not seen: the unknown policy fails
      {"/none", "", 403},
      {"/missing", "", 404},
      {"/big/1", "", 200},
      {"/big/9", "", 403},
      {"/h/5", "Range: bytes=0-\r\n", 403},  // a partial reply is rated like the whole
      {"/h/1", "Range: bytes=0-\r\n", 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.headers);
    HttpResponse r = ask(s.port(), origin.url(c.path), c.headers);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_TRUE(blocked(r)) << r.body;
      EXPECT_EQ(r.body.find("origin page"), std::string::npos);
      EXPECT_EQ(r.body.find("xxxx"), std::string::npos);
      EXPECT_EQ(r.header("PICS-Label"), "");
    } else if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.body.find("Blocked"), std::string::npos);
      if (std::string(c.path).rfind("/big/", 0) == 0) {
        EXPECT_EQ(r.body, std::string(9000, 'x'));
      } else {
        EXPECT_NE(r.body.find("origin page " + std::string(c.path)), std::string::npos) << r.body;
      }
    }
  }
  // A URL the rule's failURL names is blocked before the origin is asked.
  HttpResponse r = ask(s.port(), origin.url("/bad/page"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(blocked(r)) << r.body;
  EXPECT_NE(r.body.find(kBlocked), std::string::npos) << r.body;
  EXPECT_EQ(requestsFor(origin.server, "/bad/page"), 0);
}

TEST(ContentFilterRoad, ForwardedLabelsAndTheProtocolRequestLine) {
  LabelledOrigin origin;
  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward);
    QelServer s(ServerOptions{config(ruleBlock() + (forward ? "ProxyForwardLabels on\n" : ""))});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = ask(s.port(), origin.url("/h/2"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    // The origin's own PICS-Label line passes either way; the proxy adds
    // one per label it knows when forwarding is on.
    EXPECT_EQ(r.count("PICS-Label"), forward ? 2 : 1);
    if (forward) {
      bool found = false;
      for (const auto& h : r.headers) {
        if (strcasecmp(h.first.c_str(), "PICS-Label") == 0 && h.second.find("r (v 2 )") != std::string::npos) {
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
    // The origin was told that labels are wanted.
    bool told = false;
    for (const OriginRequest& seen : origin.server.requests()) {
      if (seen.target == "/h/2") told = seen.has("Protocol-Request");
    }
    EXPECT_TRUE(told);
  }
}

TEST(ContentFilterRoad, ARequestAuthorizationRefusesIsNotRated) {
  LabelledOrigin origin;
  QelServer s(ServerOptions{BaseConfig().text() +
                            "ReadTimeout 5\nProtection far {\n  Mask Anybody@10.*\n}\n"
                            "Protect http://* far\nProxy http://* http://*\n" +
                            ruleBlock("", "failURL (\"" + origin.url("/*") + "\")")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  HttpResponse r = ask(s.port(), origin.url("/h/1"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("Blocked by filtering rule"), std::string::npos) << r.body;
  EXPECT_EQ(origin.server.requestCount(), 0);
}

TEST(ContentFilterRoad, NoRuleNoFiltering) {
  LabelledOrigin origin;
  QelServer s(ServerOptions{config("")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  HttpResponse r = ask(s.port(), origin.url("/h/9"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(origin.server.last().has("Protocol-Request"));
}

// A label bureau of the test's own: HTTP/1.0 replies chosen per test, the
// request lines kept.
struct Bureau {
  std::function<std::string(const OriginRequest&)> reply;
  int delayMs = 0;
  OriginServer server{[this](const OriginRequest& r) {
    OriginScript script;
    if (delayMs) script.push_back(pause(delayMs));
    script.push_back(send(reply(r)));
    script.push_back(closeConnection());
    return script;
  }};
};

std::string bureauReply(const std::string& body, const std::string& type = "application/pics-labels",
                        const std::string& length = "") {
  std::string l = length.empty() ? std::to_string(body.size()) : length;
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" + (l == "none" ? "" : "Content-Length: " + l + "\r\n") +
         "\r\n" + body;
}

TEST(ContentFilterRoad, BureauLabelsAndRefusedReplies) {
  LabelledOrigin origin;
  Bureau bureau;
  bureau.reply = [](const OriginRequest&) { return bureauReply(""); };
  const std::string page = origin.url("/none?q=\"a\"&s=x");
  const struct {
    const char* name;
    std::function<std::string(const std::string& url)> reply;
    int status;
  } cases[] = {
      {"labels pass", [](const std::string& u) { return bureauReply(label(u, "1")); }, 200},
      {"labels block", [](const std::string& u) { return bureauReply(label(u, "7")); }, 403},
      {"with a charset",
       [](const std::string& u) { return bureauReply(label(u, "1"), "application/pics-labels; charset=utf-8"); }, 200},
      {"206",
       [](const std::string& u) {
         std::string b = label(u, "1");
         return "HTTP/1.0 206 Partial\r\nContent-Type: application/pics-labels\r\nContent-Length: " +
                std::to_string(b.size()) + "\r\n\r\n" + b;
       },
       200},
      {"no length", [](const std::string& u) { return bureauReply(label(u, "1"), "application/pics-labels", "none"); },
       403},
      {"huge length",
       [](const std::string& u) { return bureauReply(label(u, "1"), "application/pics-labels", "4000000000"); }, 403},
      {"negative length",
       [](const std::string& u) { return bureauReply(label(u, "1"), "application/pics-labels", "-5"); }, 403},
      {"nothing", [](const std::string&) { return std::string(); }, 403},
  };
  QelServer s(ServerOptions{config(ruleBlock("bureau \"" + bureau.server.url("/labels?x=1") + "\""))});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wanted = origin.url("/none");
    bureau.reply = [&](const OriginRequest&) { return c.reply(wanted); };
    HttpResponse r = ask(s.port(), wanted);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The query carries the URL and the service encoded inside their quotes,
  // joined to the bureau URL's own query with "&".
  bureau.reply = [&](const OriginRequest&) { return bureauReply(""); };
  HttpResponse r = ask(s.port(), page);
  ASSERT_TRUE(r.ok) << r.error;
  OriginRequest q = bureau.server.last();
  EXPECT_EQ(q.version, "HTTP/1.0");
  EXPECT_EQ(q.target.rfind("/labels?x=1&format=full&u=%22http://127.0.0.1:", 0), 0u) << q.target;
  EXPECT_NE(q.target.find("/none%3Fq%3D%22a%22%26s%3Dx%22&s=%22http://s.example/v1%22"), std::string::npos) << q.target;
}

TEST(ContentFilterRoad, AClientThatLeavesWhileItsLookupRuns) {
  LabelledOrigin origin;
  Bureau bureau;
  bureau.delayMs = 1500;
  bureau.reply = [&](const OriginRequest&) { return bureauReply(label(origin.url("/none"), "1")); };
  QelServer s(ServerOptions{
      config(ruleBlock("bureau \"" + bureau.server.url("/labels") + "\" available-with-content \"no\""))});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  for (int i = 0; i < 3; ++i) {
    RawClient gone(s.port());
    const std::string url = origin.url("/none");
    gone.send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
  }
  // The server is whole and the next request gets the bureau's labels.
  HttpResponse r = ask(s.port(), origin.url("/none"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(s.ready());
}

TEST(ContentFilterRoad, ASlowBureauIsGivenUpAtTheDeadline) {
  LabelledOrigin origin;
  Bureau bureau;
  bureau.delayMs = 6000;
  bureau.reply = [&](const OriginRequest&) { return bureauReply(label(origin.url("/none"), "1")); };
  QelServer s(ServerOptions{config(ruleBlock("bureau \"" + bureau.server.url("/labels") + "\""))});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = ask(s.port(), origin.url("/none"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok) << r.error << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                    << " ms\n"
                    << s.stderrText();
  // Decided by the unknown policy, not by the late labels.
  EXPECT_EQ(r.status, 403);
  EXPECT_LT(took, std::chrono::seconds(6)) << s.stderrText();
}

TEST(ContentFilterRoad, LabelsAreFoundAgainInTheLabelCache) {
  LabelledOrigin origin;
  QelServer s(ServerOptions{config(ruleBlock(), true)});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // The page's own label blocks it and is kept: the next request is blocked
  // before the origin is asked.
  const std::string path = "/h/6";
  HttpResponse r = ask(s.port(), origin.url(path));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(blocked(r));
  ASSERT_EQ(requestsFor(origin.server, path), 1);
  r = ask(s.port(), origin.url(path));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(blocked(r));
  EXPECT_EQ(requestsFor(origin.server, path), 1);
  // The entry cannot be asked for through the proxy, and a site's own
  // "/.pics_labels" document is an ordinary page.
  r = ask(s.port(), origin.url("/.pics_labels"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(requestsFor(origin.server, "/.pics_labels"), 1);
  EXPECT_EQ(r.body.find("PVX-PICS-CACHE"), std::string::npos) << r.body;
}

TEST(ContentFilterRoad, ALabelForAnotherSiteHasNoEffect) {
  LabelledOrigin origin;
  // A page carries a generic label for another site whose URL is a prefix
  // of its own ("http://127.0.0.1:4123" on port 41234) rating it 1: the
  // label is not kept, so the page stays unrated.
  int evilPort = 0;
  OriginServer evil([&](const OriginRequest& r) {
    std::string self = "http://127.0.0.1:" + std::to_string(evilPort);
    std::string prefix = self.substr(0, self.size() - 1);
    return OriginScript{send(
        httpResponse(200, {"Content-Type: text/html", "PICS-Label: " + label(prefix, "1", true)}, "page " + r.target))};
  });
  evilPort = evil.port();
  QelServer s(ServerOptions{config(ruleBlock())});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  HttpResponse r = ask(s.port(), evil.url("/x"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(blocked(r)) << r.body;
}

}  // namespace

namespace {

std::string pluginConfig(const std::string& lines) {
  std::string config = lines;
  replaceAll(config, "@PLUG@", QEL_TEST_PLUGIN_DIR);
  return config;
}

TEST(ContentFilterRoad, RulesAndLabelsFromPlugins) {
  LabelledOrigin origin;
  // The label supplier step rates pages for the configuration's rule.
  {
    QelServer s(ServerOptions{config(ruleBlock() + pluginConfig("PICSDBLookup @PLUG@/labelplug.so:labels\n"))});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    const struct {
      const char* path;
      int status;
    } cases[] = {{"/pre/a", 200}, {"/pre9/a", 403}, {"/text/1", 200}, {"/text/5", 403}, {"/none", 403}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const int before = requestsFor(origin.server, c.path);
      HttpResponse r = ask(s.port(), origin.url(c.path));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, c.status) << r.body;
      // Supplied labels decide before the origin is asked.
      if (std::string(c.path) != "/none") {
        EXPECT_EQ(requestsFor(origin.server, c.path), before + (c.status == 200 ? 1 : 0));
      }
    }
  }
  // The rule lookup step gives the rule when the configuration has none,
  // and it is asked afresh for every request of a kept connection: the
  // rule of one request is not that of the next.
  QelServer s(ServerOptions{config(pluginConfig("PICSRuleLookup @PLUG@/labelplug.so:pickrule\n"))});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  HttpResponse r = ask(s.port(), origin.url("/h/1"), "X-Pick-Rule: 1\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  const std::string host = "127.0.0.1:" + std::to_string(origin.server.port());
  RawClient c(s.port(), 8000);
  const struct {
    const char* path;
    const char* pick;
    bool blocked;
  } steps[] = {{"/h/1", "X-Pick-Rule: 1\r\n", false}, {"/h/4", "", false}, {"/h/4", "X-Pick-Rule: 1\r\n", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " " + step.pick);
    c.send("GET " + origin.url(step.path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + step.pick + "\r\n");
    r = parseResponse(c.readResponse(8000));
    ASSERT_TRUE(r.ok) << r.error;
    if (step.blocked) {
      EXPECT_NE(r.body.find("Blocked by filtering rule &#39;from a plug-in&#39;."), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
}

}  // namespace
