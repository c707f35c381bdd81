// The agent transport on loopback: framed DPI packets over TCP however the
// stream is cut, oversized packets, UDP time-outs and destinations, and
// the handle lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"
#include "snmpsdk/transport/snmp_comm.h"

namespace {

using Bytes = std::vector<unsigned char>;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A packet of `body` bytes behind its 2-byte length.
Bytes framed(size_t body) {
  Bytes b(body + 2);
  b[0] = static_cast<unsigned char>(body >> 8);
  b[1] = static_cast<unsigned char>(body);
  for (size_t i = 0; i < body; ++i) b[i + 2] = static_cast<unsigned char>('a' + i % 26);
  return b;
}

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    snmp_comm_start(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP);
    ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &listenAddr), 0);
    listenAddr.local_host_name = "127.0.0.1";
    listenAddr.flags = SNMP_COMM_FLAG_DPI_PACKET | SNMP_COMM_FLAG_REUSE_ADDR;
    ASSERT_EQ(create_snmp_communication_handle(&listenAddr, &listening), 0);
    ASSERT_GT(listenAddr.local_port, 0);
  }
  void TearDown() override { snmp_comm_terminate(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP); }

  // A client connected by raw socket, and the transport's handle of it.
  snmp_comm_handle accept(int* client) {
    *client = connectTo(listenAddr.local_port);
    snmp_comm_handle h = listening;
    unsigned char* buffer = nullptr;
    size_t length = 0;
    EXPECT_EQ(await_snmp_communication_data(&h, 5, &buffer, &length), SNMP_COMM_ACCEPTED);
    return h;
  }

  int receive(snmp_comm_handle h, Bytes* into, size_t capacity = 4096, int timeout = 5) {
    into->assign(capacity, 0);
    unsigned char* buffer = into->data();
    size_t length = capacity;
    const int rc = await_snmp_communication_data(&h, timeout, &buffer, &length);
    into->resize(length);
    return rc;
  }

  snmp_comm_addr listenAddr;
  snmp_comm_handle listening = SNMP_COMM_INVALID_HANDLE;
};

TEST_F(Transport, APacketCutAnywhereArrivesWhole) {
  int client;
  const snmp_comm_handle conn = accept(&client);
  ASSERT_GE(client, 0);
  EXPECT_EQ(SNMP_COMM_HANDLE_KIND(conn), SNMP_COMM_KIND_TCP_CONN);
  const Bytes packet = framed(10);
  // Every place to cut, the first inside the 2-byte length.
  for (size_t cut = 1; cut < packet.size(); ++cut) {
    std::thread sender([&] {
      send(client, packet.data(), cut, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send(client, packet.data() + cut, packet.size() - cut, 0);
    });
    Bytes got;
    EXPECT_EQ(receive(conn, &got), SNMP_COMM_DATA) << "cut after " << cut;
    EXPECT_EQ(got, packet) << "cut after " << cut;
    sender.join();
  }
  // An end of the stream inside the length means the peer closed.
  send(client, packet.data(), 1, 0);
  shutdown(client, SHUT_WR);
  Bytes got;
  EXPECT_EQ(receive(conn, &got), SNMP_COMM_CLOSED);
  close(client);
}

TEST_F(Transport, APacketTooLargeIsDroppedAndTheNextOneReads) {
  int client;
  const snmp_comm_handle conn = accept(&client);
  const Bytes big = framed(6000);
  const Bytes next = framed(5);
  std::thread sender([&] {
    send(client, big.data(), big.size(), 0);
    send(client, next.data(), next.size(), 0);
  });
  Bytes got;
  EXPECT_EQ(receive(conn, &got, 4096), SNMP_COMM_PACKET_TOO_LARGE);
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_EQ(receive(conn, &got, 4096), SNMP_COMM_DATA);
  EXPECT_EQ(got, next);
  sender.join();
  close(client);
}

TEST_F(Transport, SendWritesTheWholePacketItsLengthAnnounces) {
  int client;
  const snmp_comm_handle conn = accept(&client);
  Bytes packet = framed(3000);
  // Bytes past the announced packet are not sent.
  packet.push_back('!');
  EXPECT_EQ(send_snmp_communication_data(conn, packet.data(), packet.size()), 0);
  Bytes got(3002);
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = recv(client, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  packet.pop_back();
  EXPECT_EQ(got, packet);
  // A length field that passes the data given is refused.
  EXPECT_EQ(send_snmp_communication_data(conn, packet.data(), 100), SNMP_COMM_INVALID_LENGTH);
  close(client);
  EXPECT_EQ(close_snmp_communication_handle(conn), 0);
  EXPECT_EQ(close_snmp_communication_handle(conn), SNMP_COMM_INVALID_HANDLE_ERROR);
}

TEST_F(Transport, UdpTimeOutsAndDestinations) {
  snmp_comm_addr a;
  ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a), 0);
  a.local_host_name = "127.0.0.1";
  snmp_comm_handle udp;
  ASSERT_EQ(create_snmp_communication_handle(&a, &udp), 0);
  EXPECT_EQ(SNMP_COMM_HANDLE_KIND(udp), SNMP_COMM_KIND_UDP);
  Bytes got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(udp, &got, 100, 1), SNMP_COMM_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(receive(udp, &got, 100, -2), SNMP_COMM_INVALID_TIMEOUT);
  // Nobody to send to yet.
  EXPECT_EQ(send_snmp_communication_data(udp, "x", 1), SNMP_COMM_NO_DESTINATION);
  // A datagram names its sender as the peer, so the reply goes back.
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(a.local_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(receive(udp, &got, 100, 2), SNMP_COMM_DATA);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
  EXPECT_EQ(send_snmp_communication_data(udp, "pong", 4), 0);
  char reply[8] = {0};
  EXPECT_EQ(recv(peer, reply, sizeof reply, 0), 4);
  EXPECT_STREQ(reply, "pong");
  close(peer);
}

TEST_F(Transport, HandlesOfAKindAscendAndAnyHandleTakesListenersFirst) {
  std::vector<snmp_comm_handle> handles = {listening};
  for (int i = 0; i < 3; ++i) {
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.local_host_name = "127.0.0.1";
    snmp_comm_handle h;
    ASSERT_EQ(create_snmp_communication_handle(&a, &h), 0);
    EXPECT_GT(h, handles.back());
    EXPECT_EQ(SNMP_COMM_HANDLE_KIND(h), SNMP_COMM_KIND_TCP_LISTEN);
    handles.push_back(h);
  }
  // A connection with data waiting, and a new connection: handle 0 names
  // the listening end first.
  int first;
  const snmp_comm_handle conn = accept(&first);
  const Bytes packet = framed(4);
  send(first, packet.data(), packet.size(), 0);
  int second = connectTo(listenAddr.local_port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  snmp_comm_handle any = SNMP_COMM_ANY_HANDLE;
  unsigned char* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(await_snmp_communication_data(&any, 2, &buffer, &length), SNMP_COMM_ACCEPTED);
  EXPECT_EQ(SNMP_COMM_HANDLE_KIND(any), SNMP_COMM_KIND_TCP_CONN);
  EXPECT_GT(any, conn);
  any = SNMP_COMM_ANY_HANDLE;
  buffer = nullptr;
  EXPECT_EQ(await_snmp_communication_data(&any, 2, &buffer, &length), SNMP_COMM_DATA);
  EXPECT_EQ(any, conn);
  EXPECT_EQ(length, packet.size());
  close(first);
  close(second);
  EXPECT_EQ(await_snmp_communication_data(&any, 0, &buffer, &length), SNMP_COMM_CLOSED);
  EXPECT_STREQ(snmp_comm_error_text(SNMP_COMM_PACKET_TOO_LARGE), "Packet Too Large");
  EXPECT_STREQ(snmp_comm_error_text(-159), "requested shared memroy size is out of range");
  EXPECT_STREQ(snmp_comm_error_text(-30), "Unknown Error");
}

TEST_F(Transport, ConnectToNothingFailsAndKeepsNoHandle) {
  ASSERT_EQ(close_snmp_communication_handle(listening), 0);
  // A port just closed may be taken by another test at once: nothing can
  // listen on this one while it is reserved.
  int port = 0;
  const int reserved = qeltest::reservedPort(&port);
  ASSERT_GE(reserved, 0);
  snmp_comm_addr a;
  init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
  a.peer_host_name = "127.0.0.1";
  a.peer_port = port;
  snmp_comm_handle h = SNMP_COMM_INVALID_HANDLE;
  EXPECT_EQ(connect_snmp_communication_handle(&a, &h), SNMP_COMM_NO_PORT);
  EXPECT_EQ(h, SNMP_COMM_INVALID_HANDLE);
  // A socket bound to the very port it connects to opens with itself; that
  // is no peer either (the kernel may pick that port for a client).
  close(reserved);
  a.local_host_name = "127.0.0.1";
  a.local_port = port;
  EXPECT_EQ(connect_snmp_communication_handle(&a, &h), SNMP_COMM_NO_PORT);
  EXPECT_EQ(h, SNMP_COMM_INVALID_HANDLE);
  a.local_port = 0;
  a.peer_port = -1;
  EXPECT_EQ(connect_snmp_communication_handle(&a, &h), SNMP_COMM_UNDEFINED_ERROR);
  EXPECT_EQ(init_snmp_comm_addr(7, &a), SNMP_COMM_DOMAIN_NOT_SUPPORTED);
}

}  // namespace
