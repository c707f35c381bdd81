// Input buffers and the client writer over real socket pairs.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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
