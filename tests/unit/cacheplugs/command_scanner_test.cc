// The dynacmd command reader: commands and their URLs whatever pieces the
// body arrives in, and the ends that make a body bad.
#include "plugins/dynacmd/command_scanner.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Feeds the body in pieces of the given sizes (the rest as the last piece)
// and gives the commands read as "V url" / "I url" lines, then "done",
// "bad" or "too long".
std::vector<std::string> scan(const std::string& body, std::vector<size_t> pieces = {}) {
  DynaCmdScanner s;
  DynaCmdScanner::Command c;
  std::vector<std::string> out;
  size_t at = 0, piece = 0;
  for (;;) {
    switch (s.next(&c)) {
      case DynaCmdScanner::kCommand: out.push_back((c.kind == DynaCmdScanner::kValidate ? "V " : "I ") + c.url); break;
      case DynaCmdScanner::kNeedMore: {
        size_t room = 0;
        char* where = s.room(&room);
        size_t n = piece < pieces.size() ? pieces[piece++] : body.size() - at;
        n = std::min({n, room, body.size() - at});
        memcpy(where, body.data() + at, n);
        at += n;
        s.added(n, at == body.size());
        break;
      }
      case DynaCmdScanner::kDone: out.push_back("done"); return out;
      case DynaCmdScanner::kBad: out.push_back("bad"); return out;
      case DynaCmdScanner::kTooLong: out.push_back("too long"); return out;
    }
  }
}

using Lines = std::vector<std::string>;

TEST(DynaCmdScanner, CommandsAndTheEndsThatMakeABodyBad) {
  struct Case {
    std::string body;
    Lines expected;
  } cases[] = {
      {"INVALIDATE http://a/x\nVALIDATE http://b/y", {"I http://a/x", "V http://b/y", "done"}},
      // Blank lines, spaces and other non-letters before a keyword; control
      // characters and bytes above "~" between keyword and URL.
      {"\n\n  12 INVALIDATE \t\x01\x80http://a/x\r\n\r\n\r\nVALIDATE  http://b/",
       {"I http://a/x", "V http://b/", "done"}},
      {"", {"done"}},
      {"\r\n \n", {"done"}},
      {"invalidate http://a/x", {"bad"}},
      {"Validate http://a/x", {"bad"}},
      {"HELLO http://a/x", {"bad"}},
      // A bad word after a good command: the good one was taken.
      {"VALIDATE http://a/ FLUSH", {"V http://a/", "bad"}},
      {"INVALIDATE http://a/ VALIDATE", {"I http://a/", "bad"}},
      {"VALIDATE", {"bad"}},
      {"VALIDATE   \n", {"bad"}},
      {"INVALID", {"bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(scan(c.body), c.expected);
  }
}

TEST(DynaCmdScanner, ACommandCutBetweenPiecesIsTakenOnceWhole) {
  const std::string body = "VALIDATE http://a/first\nINVALIDATE http://host.example/some/long/path\nVALIDATE http://b/";
  const Lines expected = {"V http://a/first", "I http://host.example/some/long/path", "V http://b/", "done"};
  // Cuts inside each keyword, each gap and each URL.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(scan(body, {cut}), expected);
  }
  // Byte by byte.
  EXPECT_EQ(scan(body, std::vector<size_t>(body.size(), 1)), expected);
}

TEST(DynaCmdScanner, PiecesOfAWholeBufferAndACommandLongerThanIt) {
  // Commands filling many buffers, one cut by the 4096-byte boundary.
  std::string body;
  Lines expected;
  for (int i = 0; body.size() < 3 * DynaCmdScanner::kBufferSize; ++i) {
    std::string url = "http://a.example/" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x');
    body += "INVALIDATE " + url + "\n";
    expected.push_back("I " + url);
  }
  expected.push_back("done");
  EXPECT_EQ(scan(body, {DynaCmdScanner::kBufferSize, DynaCmdScanner::kBufferSize}), expected);

  const std::string longUrl = "http://a/" + std::string(DynaCmdScanner::kBufferSize, 'y');
  EXPECT_EQ(scan("VALIDATE http://a/\nINVALIDATE " + longUrl + " VALIDATE http://b/"),
            (Lines{"V http://a/", "too long"}));
  // The last piece: a URL that reaches the end is taken whole.
  const std::string fits = "http://a/" + std::string(DynaCmdScanner::kBufferSize - 20, 'z');
  EXPECT_EQ(scan("INVALIDATE " + fits), (Lines{"I " + fits, "done"}));
}

}  // namespace
