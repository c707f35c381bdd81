// Input buffers and the client writer over real socket pairs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "corvlib/chunked_body.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"

namespace {

struct Pair {
  int peer = -1;
  HTSocket* sock = nullptr;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock = HTSocket_fromFd(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    HTSocket_close(sock, __FILE__, __LINE__, nullptr);
    if (peer >= 0) close(peer);
  }
  void send(const std::string& s) { ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(peer, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(Input, LinesLimitsAndBody) {
  LTHD t{};
  Pair p;
  HTBuffer* b = HTBuffer_get(0, 0);
  HTInput_attach(b, p.sock);
  p.send("GET / HTTP/1.1\r\nHost: a\n\r\nBODY");
  char* line;
  size_t len;
  ASSERT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_OK);
  EXPECT_STREQ(line, "GET / HTTP/1.1");
  ASSERT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_OK);
  EXPECT_STREQ(line, "Host: a");  // bare LF accepted
  ASSERT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(HTInput_pending(b, nullptr), 4);
  int n = 2;
  const char* d = HTInput_read(b, &n);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d, static_cast<size_t>(n)), "BO");
  n = 10;
  EXPECT_EQ(HTInput_drain(b, &n), 2);

  // A line over the limit is refused; a line split across reads is joined.
  p.send(std::string(100, 'x') + "\r\n");
  EXPECT_EQ(HTInput_readLine(b, 50, &line, &len, &t), HT_INPUT_TOOLONG);
  std::thread slow([&] {
    p.send("Head");
    usleep(20000);
    p.send("er: v\r\n");
  });
  ASSERT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_OK);
  slow.join();
  EXPECT_STREQ(line, "Header: v");
  // Longer than the hard cap without any configured limit.
  std::thread big([&] { p.send(std::string(70000, 'y')); });
  EXPECT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_TOOLONG);
  big.join();
  EXPECT_GT(HTBuffer_size(b), 70000u);
  // End of input: a partial line is an error, an empty buffer is the end.
  HTInput_attach(b, p.sock);
  p.send("partial");
  shutdown(p.peer, SHUT_WR);
  EXPECT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_ERROR);
  EXPECT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_EOF);
  HTBuffer_put(b);
  HTPool_destroy(&t);
}

// Decodes a body fed in pieces of `step` bytes: the result, the chunk data
// and the bytes the decoder took.
struct Decoded {
  int result = HT_CHUNKED_MORE;
  std::string data;
  size_t used = 0;
};
Decoded decode(const std::string& body, size_t step) {
  Decoded d;
  HTChunkedReader r;
  HTChunked_init(&r);
  auto sink = [](const char* data, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, n);
    return 1;
  };
  for (size_t off = 0; off < body.size() && d.result == HT_CHUNKED_MORE;) {
    size_t n = std::min(step, body.size() - off), used = 0;
    d.result = HTChunked_feed(&r, body.data() + off, n, &used, sink, &d.data);
    d.used += used;
    off += n;
  }
  return d;
}

// The decoder of chunked request bodies takes the whole syntax, however the
// bytes arrive, stops exactly at the end of the body, and refuses every
// size line, line end or bound that two servers could read differently.
TEST(ChunkedBody, StrictSyntaxInAnyPieces) {
  const std::string after = "GET /next HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string body;
    int result;
    const char* data;  // for a body that ends
  } cases[] = {
      {"sizes and data", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", HT_CHUNKED_DONE, "hello world"},
      {"extensions, blanks, upper case and lone LFs", "A ; name=\"v\"\n0123456789\n0;x\n\n", HT_CHUNKED_DONE,
       "0123456789"},
      {"trailer lines", "3\r\nabc\r\n00\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", HT_CHUNKED_DONE, "abc"},
      {"leading zeros", "0000000000000000003\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_DONE, "abc"},
      {"empty", "0\r\n\r\n", HT_CHUNKED_DONE, ""},
      {"not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a 0x prefix", "0x3\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a sign", "+3\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a blank before the size", " 3\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"text after the size", "3 x\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a bare CR ending the size line", "3\rabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a bare CR in an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"a size over 2^60", "1000000000000000\r\n", HT_CHUNKED_BAD, nullptr},
      {"an endless size line", "1;" + std::string(5000, 'x') + "\r\n", HT_CHUNKED_BAD, nullptr},
      {"an endless trailer", "0\r\n" + std::string(70000, 'x') + "\r\n\r\n", HT_CHUNKED_BAD, nullptr},
      {"cut short", "5\r\nhel", HT_CHUNKED_MORE, nullptr},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.body.size() + after.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      Decoded d = decode(c.body + (c.result == HT_CHUNKED_DONE ? after : ""), step);
      EXPECT_EQ(d.result, c.result);
      if (c.result != HT_CHUNKED_DONE) continue;
      EXPECT_EQ(d.data, c.data);
      EXPECT_EQ(d.used, c.body.size());  // the next request is left alone
    }
  }
}

// Over a connection: the body is read to its end and no further, and a
// connection that ends inside it is told apart from a malformed body.
TEST(ChunkedBody, ReadFromARequestBuffer) {
  LTHD t{};
  auto collect = [](const char* data, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, n);
    return 1;
  };
  {
    Pair p;
    HTBuffer* b = HTBuffer_get(0, 0);
    HTInput_attach(b, p.sock);
    p.send("4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\nNEXT\n");
    std::string data;
    EXPECT_EQ(HTInput_readChunked(b, collect, &data), HT_CHUNKED_DONE);
    EXPECT_EQ(data, "wikipedia");
    char* line;
    size_t len;
    ASSERT_EQ(HTInput_readLine(b, 0, &line, &len, &t), HT_INPUT_OK);
    EXPECT_STREQ(line, "NEXT");
    HTBuffer_put(b);
    HTPool_destroy(&t);
  }
  {
    Pair p;
    HTBuffer* b = HTBuffer_get(0, 0);
    HTInput_attach(b, p.sock);
    p.send("4\r\nwi");
    shutdown(p.peer, SHUT_WR);
    std::string data;
    EXPECT_EQ(HTInput_readChunked(b, collect, &data), HT_CHUNKED_BROKEN);
    HTBuffer_put(b);
  }
  {
    Pair p;
    HTBuffer* b = HTBuffer_get(0, 0);
    HTInput_attach(b, p.sock);
    p.send("4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n");
    auto stopAtFirst = [](const char*, size_t, void*) { return 0; };
    EXPECT_EQ(HTInput_readChunked(b, stopAtFirst, nullptr), HT_CHUNKED_STOPPED);
    HTBuffer_put(b);
  }
}

TEST(SocketWriter, BuffersFlushesAndReportsBrokenPeer) {
  LTHD t{};
  Pair p;
  HTRespStream* w = HTRespStream_forSocket(p.sock, &t);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(HTRespStream_message(w, HTMSG_CONTINUE, nullptr), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_putString(w, "HTTP/1.1 200 OK\r\n\r\n"), HT_STREAM_OK);
  std::string big(40000, 'z');
  EXPECT_EQ(HTRespStream_putBlock(w, big.data(), static_cast<int>(big.size())), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_putString(w, "end"), HT_STREAM_OK);
  std::string got;
  std::thread reader([&] { got = p.readAll(); });
  EXPECT_EQ(HTRespStream_free(w), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_bytesWritten(w), static_cast<int64_t>(25 + 19 + 40000 + 3));
  shutdown(p.sock->fd, SHUT_WR);
  reader.join();
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + big + "end");

  // After the peer is gone writes fail instead of raising SIGPIPE.
  close(p.peer);
  p.peer = -1;
  HTRespStream* w2 = HTRespStream_forSocket(p.sock, &t);
  int rc = HT_STREAM_OK;
  for (int i = 0; i < 10 && rc == HT_STREAM_OK; ++i) rc = HTRespStream_putBlock(w2, big.data(), 40000);
  EXPECT_EQ(rc, HT_STREAM_ERROR);
  EXPECT_TRUE(HTRespStream_broken(w2));
  HTPool_destroy(&t);
}

// Two pieces written together come out whole and in order, however the
// socket splits the sends (a send time-out and a slow reader end the sends
// inside either piece); the writer sends a buffered head with a large
// block and counts both.
TEST(SocketWriter, PiecesWrittenTogetherArriveWholeAndInOrder) {
  // A loopback TCP connection: its sends honour the time-out.
  Pair p;
  {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(listener);
    ASSERT_GE(dup2(server, p.sock->fd), 0);
    close(server);
    close(p.peer);
    p.peer = client;
  }
  int small = 4096;
  ASSERT_EQ(setsockopt(p.sock->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  timeval limit{0, 400000};
  ASSERT_EQ(setsockopt(p.sock->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  std::string first(900000, 'a'), second(300001, 'b');
  for (size_t i = 0; i < first.size(); i += 997) first[i] = static_cast<char>('0' + i % 10);
  for (size_t i = 0; i < second.size(); i += 991) second[i] = static_cast<char>('A' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(p.peer, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.size() < first.size() + second.size()) usleep(5000);
    }
  });
  size_t sent = 0;
  EXPECT_EQ(HTSocket_writeAll2(p.sock, first.data(), first.size(), second.data(), second.size(), &sent),
            static_cast<long>(first.size() + second.size()));
  EXPECT_EQ(sent, first.size() + second.size());
  EXPECT_EQ(HTSocket_writeAll2(p.sock, nullptr, 0, "tail", 4, &sent), 4);

  LTHD t{};
  HTRespStream* w = HTRespStream_forSocket(p.sock, &t);
  EXPECT_EQ(HTRespStream_putString(w, "HEAD\r\n\r\n"), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_putBlock(w, second.data(), static_cast<int>(second.size())), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_free(w), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_bytesWritten(w), static_cast<int64_t>(8 + second.size()));
  shutdown(p.sock->fd, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == first + second + "tail" + "HEAD\r\n\r\n" + second) << "got " << got.size() << " bytes";

  // A peer that is gone: -1, and no more than the socket took is counted.
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(HTSocket_writeAll2(p.sock, first.data(), first.size(), second.data(), second.size(), &sent), -1);
  EXPECT_LT(sent, first.size() + second.size());
  HTPool_destroy(&t);
}

TEST(Addr, ParseInetAndText) {
  sockaddr_in a{};
  ASSERT_EQ(HTParseInet(&a, "10.1.2.3:8080"), 0);
  char buf[16];
  EXPECT_STREQ(HTAddr_toText(&a, buf), "10.1.2.3");
  EXPECT_EQ(ntohs(a.sin_port), 8080);
  EXPECT_EQ(HTParseInet(&a, "10.1.2.3:0"), -1);
  EXPECT_EQ(HTParseInet(&a, "10.1.2.3:99999"), -1);
  EXPECT_EQ(HTParseInet(&a, "10.1.2.3:8x"), -1);
  EXPECT_EQ(HTParseInet(&a, "300.1.2.3"), -1);
  ASSERT_EQ(HTParseInet(&a, "localhost"), 0);
  EXPECT_TRUE(HTAddr_isLocal(&a));
  ASSERT_EQ(HTParseInet(&a, "0.0.0.0"), 0);
  EXPECT_TRUE(HTAddr_isLocal(&a));
  ASSERT_EQ(HTParseInet(&a, "192.0.2.1"), 0);
  EXPECT_FALSE(HTAddr_isLocal(&a));
}

}  // namespace
