// The response parser on crafted responses given in pieces: framing by
// Transfer-Encoding, Content-Length or the close, the chunk decoder's
// limits and trailers, refused status lines, and the link parser's tags.
// Bodies are seen through the mirror-file writer, links through the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "origin_server.h"
#include "qel_server.h"
#include "server/cacheagent/agent_net.h"
#include "server/cacheagent/link_parser.h"
#include "server/cacheagent/response_parser.h"

namespace {

using catest::AgentTest;

// Drives the response parser, the link parser and the request builder with crafted text and
// compares what comes out. run() feeds one response piece by piece to a new CAParseHTTP and
// returns an Outcome, with the body read back from the mirror directory once the parser is gone.
// Links are seen by emptying the queue with drain(), so a test must drain what one step queued
// before it judges the next. Settings are shared through caConfig(), and a change holds for the
// later steps of the same test.
struct Outcome {
  int status = 0;
  int done = 0;
  int close = 0;
  std::string body;  // what the mirror file holds
};

class ParserTest : public AgentTest {
 protected:
  // The base fixture is set up first, then a configuration is loaded on top of it whose SLR
  // directory lies under the test's own temporary one. run() builds its path from the same
  // "/mirror", so the two must change together.
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_EQ(load("HostName 127.0.0.1\nSLR " + dir.path() + "/mirror\nSLF on\n"), 1);
  }
  // Feeds the pieces as separate reads, as the read loop does.
  Outcome run(const std::vector<std::string>& pieces, const char* text = "http://h.example/f.bin") {
    Outcome o;
    CAURL url(text);
    {
      // The parser lives in an inner block so that it is destroyed before the mirror file is read
      // back. Its status has to be fetched inside the block for the same reason.
      CAParseHTTP parser(&url, nullptr);
      for (const std::string& piece : pieces) {
        // Once the parser reports the response as done, the remaining pieces are not fed. A test
        // may therefore pass more pieces than the parser will take.
        if (o.done) break;
        std::string buffer = piece + '\0';  // one writable byte behind the data
        // The length given is that of the piece, one less than the buffer's size, so the added
        // byte is not counted as data.
        parser.consume(buffer.data(), static_cast<int>(piece.size()), &o.done, &o.close);
      }
      o.status = parser.status();
    }
    // The host directory is fixed, so a body is found only for URLs on h.example. Cases that
    // expect "" rely on a file that was not written reading back as empty.
    o.body = qeltest::readFile(dir.path() + "/mirror/h.example" + url.path);
    return o;
  }
};

TEST_F(ParserTest, FramingOfTheBody) {
  using qeltest::chunked;
  const std::string body = "0123456789abcdefghij";
  // done with close 0 means that the body ended by its own framing and the connection can be kept.
  // close with done 0 is a body that runs until the peer closes. Both set means that reading is
  // over and the connection must go. In the split chunk case, size 5 covers "012" from the first
  // read and "34" from the second, then hexadecimal F takes the other 15 bytes, 20 in all. The
  // size 200001 is hexadecimal too, 2097153 bytes, one more than 2 MiB.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int done, close;
    std::string body;
  } cases[] = {
      {"sized, kept alive",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/x\r\nContent-Length: 20\r\nConnection: "
        "Keep-Alive\r\n\r\n0123456789",
        "abcdefghij"},
       1,
       0,
       body},
      {"header names in any case",
       {"HTTP/1.1 200 OK\r\ncontent-type: application/x\r\ncontent-length: 4\r\n\r\n0123"},
       1,
       0,
       "0123"},
      {"chunked, a chunk split between reads, with a trailer",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n012",
        "34\r\nF;ext=1\r\n56789abcdefghij\r\n0\r\nX-Trailer: yes\r\n\r\n"},
       1,
       0,
       body},
      {"chunked wins over a Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked(body, {7})},
       1,
       0,
       body},
      {"to the close without a length",
       {"HTTP/1.0 200 OK\r\nContent-Type: application/x\r\n\r\n01234", "56789abcdefghij"},
       0,
       1,
       body},
      {"a length that is not a number: to the close",
       {"HTTP/1.0 200 OK\r\nContent-Type: application/x\r\nContent-Length: -5\r\n\r\n0123"},
       0,
       1,
       "0123"},
      {"Connection close",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"},
       1,
       1,
       "ab"},
      {"more bytes than the length: closed",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nabEXTRA"},
       1,
       1,
       "ab"},
      {"a chunk size of 40 digits",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(39, '0') +
        "\r\nx\r\n0\r\n\r\n"},
       1,
       1,
       ""},
      {"a chunk above the limit",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n200001\r\nx"},
       1,
       1,
       ""},
      {"a chunk size that is no number",
       {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx"},
       1,
       1,
       ""},
  };
  for (const Case& c : cases) {
    // Set again before each run, so that no case depends on what an earlier one left in the shared
    // configuration.
    caConfig().mirrorOn = true;
    const Outcome o = run(c.pieces);
    EXPECT_EQ(o.status, 200) << c.name;
    EXPECT_EQ(o.done, c.done) << c.name;
    EXPECT_EQ(o.close, c.close) << c.name;
    EXPECT_EQ(o.body, c.body) << c.name;
  }
}

TEST_F(ParserTest, ResponsesThatAreAbandoned) {
  // Status lines without a usable version and code count as 500, while a well-formed one keeps its
  // own code. The last two cases show that a 200 can be abandoned as well: the status stays 200,
  // yet nothing is mirrored and the connection is closed.
  struct Case {
    const char* response;
    int status;
  } cases[] = {
      {"ICY 200 OK\r\n\r\n", 500},
      {"HTTP/1.0\r\n\r\n", 500},
      {"HTTP/1.1    \r\n\r\n", 500},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot", 404},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200},  // no content type
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    const Outcome o = run({c.response}, "http://h.example/gone.html");
    EXPECT_EQ(o.status, c.status) << c.response;
    EXPECT_EQ(o.done, 1) << c.response;
    EXPECT_EQ(o.close, 1) << c.response;
    EXPECT_EQ(o.body, "") << c.response;
  }
}

TEST_F(ParserTest, AHeadThatNeverEndsIsAbandoned) {
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nX-Long: "};
  for (int i = 0; i < 50; ++i) pieces.push_back(std::string(4096, 'a'));  // no line end in 200 KB
  // run() stops at the first done, so the test does not fix the byte at which the parser gives up,
  // just that it does so within the 50 pieces.
  const Outcome o = run(pieces);
  EXPECT_EQ(o.done, 1);
  EXPECT_EQ(o.close, 1);
}

TEST_F(ParserTest, RedirectionsAreQueuedOnce) {
  // Depth 1 lets in URLs one level below the starting page; at the default of 0 a followed link
  // would be too deep.
  caConfig().delveDepth = 1;
  const std::string found = "HTTP/1.1 302 Found\r\nLocation: /moved/here.html\r\nContent-Length: 0\r\n\r\n";
  Outcome o = run({found}, "http://h.example/old.html");
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(o.close, 1);
  run({found}, "http://h.example/old.html");  // already processed
  // One drain() covers both runs, so a target queued twice would show up as a second entry. It
  // also shows the Location path joined with the host of the page.
  EXPECT_EQ(drain(), std::vector<std::string>{"http://h.example/moved/here.html"});
  caConfig().maxQueueDepth = 0;  // the queue counts as full
  run({found}, "http://h.example/other.html");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ParserTest, LinksOfTagsInPagesCutBetweenReads) {
  caConfig().delveDepth = 1;
  // The length is left open here and filled in from page.size() below, so the page can be edited
  // without counting its bytes.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\nContent-Length: ";
  const std::string page =
      "<html><BODY BACKGROUND=\"bg.gif\"><A HREF=\"one.html\">1</A> <a\thref=\"tab.html\">t</a>"
      "<img src=pic.gif><IFRAME   src = 'frame.html' ></iframe><meta http-equiv=refresh content=\"0; url=meta.html\">"
      "<a href=\"two.html\">2</a><script src=\"/s.js\"></script><a name=x>";
  // Four characters before "two.html" is the "e" of HREF: the first read ends in "<a hr" and the
  // second begins with "ef=". The parser has to keep the start of the tag from one read to the
  // next to find this link.
  const size_t cut = page.find("two.html") - 4;  // inside the tag
  Outcome o = run({head + std::to_string(page.size()) + "\r\n\r\n" + page.substr(0, cut), page.substr(cut)},
                  "http://h.example/dir/index.html");
  EXPECT_EQ(o.done, 1);
  EXPECT_EQ(o.body, page);  // the page is mirrored unchanged
  std::vector<std::string> links = drain();
  // Sorted because the queue deals URLs out in an order of its own, and this test is about which
  // links were found.
  std::sort(links.begin(), links.end());
  // Values in double quotes, in single quotes and without quotes all give links, and tag and
  // attribute names match in any case. The "<a name=x>" at the end has no link and adds nothing.
  EXPECT_EQ(links, (std::vector<std::string>{"http://h.example/dir/bg.gif", "http://h.example/dir/frame.html",
                                             "http://h.example/dir/meta.html\"", "http://h.example/dir/one.html",
                                             "http://h.example/dir/pic.gif", "http://h.example/dir/two.html",
                                             "http://h.example/s.js"}))
      << "the tab after \"a\" is no tag of the table";
}

TEST_F(AgentTest, LinkParserDepthImagesAndLongTags) {
  ASSERT_EQ(load("HostName 127.0.0.1\nLoadInlineImages off\n"), 1);
  CAURL page("http://h.example/index.html");
  // Each call makes a new parser, so no half-read tag passes from one feed() to the next. The two
  // flags are required by consume() but not looked at here.
  auto feed = [&](const std::string& text) {
    CAParseHTML parser(&page, nullptr);
    int done = 0, close = 0;
    std::string buffer = text + '\0';
    parser.consume(buffer.data(), static_cast<int>(text.size()), &done, &close);
  };
  // Depth 0 (the default): a link one level deeper is too deep; without
  // inline images nothing is queued at all.
  feed("<a href=\"a.html\"><img src=\"i.gif\"><frame src=\"f.html\">");
  // Of the three tags just the frame is queued. It gets through at depth 0, so a frame counts as
  // part of the page's own level and not as one deeper.
  EXPECT_EQ(drain(), std::vector<std::string>{"http://h.example/f.html"});
  caConfig().loadInlineImages = true;
  feed("<img src=\"i.gif\">");
  EXPECT_EQ(drain(), std::vector<std::string>{"http://h.example/i.gif"});
  // A tag start of 600 characters at the end of a read is lost.
  {
    // One parser takes both reads, as the case is about what it keeps between them. "<img " is 5
    // characters and 595 blanks make 600, the length passed, which leaves out the zero byte behind
    // them. The shorter tag cut in the test above is kept, this one is not.
    CAParseHTML parser(&page, nullptr);
    int done = 0, close = 0;
    std::string first = "<img " + std::string(595, ' ') + '\0';
    parser.consume(first.data(), 600, &done, &close);
    std::string second = "src=\"late.gif\">" + std::string(1, '\0');
    parser.consume(second.data(), static_cast<int>(second.size()) - 1, &done, &close);
  }
  EXPECT_TRUE(drain().empty());
  // With DelveInto never no link at all is followed, images included.
  caConfig().delveInto = CARefreshMode::NEVER;
  // A frame was let in at depth 0 above, so the empty queue here is the work of the refresh mode
  // and not of the depth.
  feed("<frame src=\"g.html\">");
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentTest, RequestsCannotBeSplitByTheirLinks) {
  ASSERT_EQ(load("HostName 127.0.0.1\nUpdateProxy 127.0.0.1:1\n"), 1);
  CANet net("127.0.0.1:1");
  CAURL page("http://h.example/dir/index.html");
  // The link carries a blank and two line ends. In the request they must appear as %20, %0D and
  // %0A, so that the text stays on the request line and cannot begin a header of its own.
  CAURL link("a b.html\r\nX-Injected: 1\r\n", page);
  ASSERT_GT(net.buildRequest(&link), 0);
  EXPECT_EQ(net.requestText(),
            "GET http://h.example/dir/a%20b.html%0D%0AX-Injected:%201%0D%0A HTTP/1.0\r\n"
            "Accept: text/html, */*; q=0.10\r\nUser-Agent: Mozilla/4.0 (emulation; ZPW BUG)\r\n"
            "Host: h.example\r\nCache-Control: max-age=0\r\nConnection: Keep-alive\r\n\r\n");
  CAURL badHost("http://h.example\r\nX-Injected: 1/", page);
  // A line end in the host is refused with -1 instead of being encoded, since the host is also
  // written into the Host header.
  EXPECT_EQ(net.buildRequest(&badHost), -1);
  // Through the cache agent service: one "/" between its prefix and the URL.
  caConfig().servicePrefix = "/CacheAgentService";
  net.buildRequest(&page);
  // rfind() with position 0 can match just at the start, so this compares the request line and
  // leaves the headers open.
  EXPECT_EQ(net.requestText().rfind("GET /CacheAgentService/http://h.example/dir/index.html HTTP/1.0\r\n", 0), 0u);
  // The service prefix is still set at this point. The expected line has neither prefix nor host,
  // so transparentProxy takes precedence over it.
  caConfig().transparentProxy = true;
  net.buildRequest(&page);
  EXPECT_EQ(net.requestText().rfind("GET /dir/index.html HTTP/1.0\r\n", 0), 0u);
}

}  // namespace
