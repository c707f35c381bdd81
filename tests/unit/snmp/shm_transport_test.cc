// The transport's shared-memory domain between two processes: connect and
// accept, data up to the block limit, close, a full queue, and a queue
// whose mutex holder died.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "snmpsdk/transport/snmp_comm.h"
#include "snmpsdk/transport/snmp_mp.h"

namespace {

// Shared-memory objects of this test's prefix left in /dev/shm.
std::vector<std::string> leftovers(const std::string& prefix) {
  // Entries in /dev/shm are listed without a leading slash, so the prefix is compared from the
  // first character. A directory that can't be opened gives an empty list.
  std::vector<std::string> found;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
    }
    closedir(d);
  }
  return found;
}

class Shm : public testing::Test {
 protected:
  // The pid in the prefix and the index keeps test runs side by side apart. The index lies between
  // 1 and 30000: pid 30000 gives 1, pid 29999 gives 30000. The variable is set before a test
  // starts the transport, and forked children inherit it.
  void SetUp() override {
    prefix = "qeltest-shm-" + std::to_string(getpid()) + ".";
    setenv("QELPROXY_SHM_PREFIX", prefix.c_str(), 1);
    index = 1 + getpid() % 30000;
  }
  void TearDown() override {
    // Checked after each test, so a test must close or delete what it created. The streamed text
    // is evaluated only when the check fails, so front() isn't called on an empty list.
    EXPECT_TRUE(leftovers(prefix).empty()) << leftovers(prefix).front();
    unsetenv("QELPROXY_SHM_PREFIX");
  }
  std::string prefix;
  int index = 1;
};

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> b(n);
  // Starts 3, 10, 17 and repeats only after 256 bytes, since 7 is odd. A block shifted by a few
  // bytes therefore doesn't compare equal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

// The client process: connects to the public queue, sends 8196 bytes,
// has 8197 refused, reads the echo and closes. Its exit status counts the
// checks that failed.
int client(int index) {
  // Runs in the forked child, where failed gtest checks wouldn't reach the parent, so the exit
  // status carries the result. 100 to 102 name a setup step that failed; the count of failed
  // checks reaches 6 at most, so the two can't be confused.
  snmp_comm_start(SNMP_COMM_DOMAIN_SHM);
  snmp_comm_addr a;
  if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a) != 0) return 100;
  snmp_comm_handle own;
  if (create_snmp_communication_handle(&a, &own) != 0) return 101;
  // Set only after the client's own queue was created from the same address; from here on the
  // address names the server's queue.
  a.queue_index = index;
  snmp_comm_handle conn = own;
  int rc = -1;
  // The server may not have created its queue yet, so up to 500 tries are made, 10 ms apart, about
  // five seconds. The call takes the client's own handle in conn and replaces it with the
  // connection, so conn is set again before each try.
  for (int i = 0; i < 500 && rc != 0; ++i) {
    conn = own;
    rc = connect_snmp_communication_handle(&a, &conn);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) return 102;
  int failures = 0;
  const std::vector<unsigned char> data = pattern(8196);
  failures += send_snmp_communication_data(conn, data.data(), data.size()) != 0;
  const std::vector<unsigned char> tooMuch = pattern(8197);
  // One byte over the limit. The refusal must leave the connection usable, because the echo is
  // awaited on it next.
  failures += send_snmp_communication_data(conn, tooMuch.data(), tooMuch.size()) != SNMP_COMM_PACKET_TOO_LARGE;
  unsigned char reply[16];
  unsigned char* buffer = reply;
  size_t length = sizeof reply;
  snmp_comm_handle h = conn;
  failures += await_snmp_communication_data(&h, 5, &buffer, &length) != SNMP_COMM_DATA;
  failures += length != 4 || memcmp(reply, "echo", 4) != 0;
  // This close is what the server's last await reports as SNMP_COMM_CLOSED. The client's own queue
  // is a separate handle and is closed after it.
  failures += close_snmp_communication_handle(conn) != 0;
  failures += close_snmp_communication_handle(own) != 0;
  return failures;
}

TEST_F(Shm, TwoProcessesConnectExchangeDataAndClose) {
  // Forks before the transport is started, so each process starts it for itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves without returning into gtest, so the child doesn't run the fixture's TearDown
  // while the parent still uses the queue.
  if (child == 0) _exit(client(index));
  snmp_comm_start(SNMP_COMM_DOMAIN_SHM);
  snmp_comm_addr a;
  ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a), 0);
  a.queue_index = index;
  snmp_comm_handle queue;
  ASSERT_EQ(create_snmp_communication_handle(&a, &queue), 0);
  EXPECT_EQ(SNMP_COMM_HANDLE_KIND(queue), SNMP_COMM_KIND_SHM_ANY);
  EXPECT_TRUE(a.flags & SNMP_COMM_FLAG_SHM_CREATOR);

  // The await replaces the handle it is given with the accepted connection. Working on a copy
  // keeps queue for the close at the end.
  snmp_comm_handle conn = queue;
  std::vector<unsigned char> got(8196);
  unsigned char* buffer = got.data();
  size_t length = got.size();
  ASSERT_EQ(await_snmp_communication_data(&conn, 10, &buffer, &length), SNMP_COMM_ACCEPTED);
  EXPECT_EQ(SNMP_COMM_HANDLE_KIND(conn), SNMP_COMM_KIND_SHM_CONN);
  snmp_comm_handle h = conn;
  // The length goes in as the room in the buffer and comes back as the bytes received, so it is
  // set again before each await.
  length = got.size();
  ASSERT_EQ(await_snmp_communication_data(&h, 10, &buffer, &length), SNMP_COMM_DATA);
  EXPECT_EQ(length, 8196u);
  EXPECT_EQ(got, pattern(8196));
  EXPECT_EQ(send_snmp_communication_data(conn, "echo", 4), 0);
  length = got.size();
  EXPECT_EQ(await_snmp_communication_data(&h, 10, &buffer, &length), SNMP_COMM_CLOSED);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Not connected any more.
  EXPECT_EQ(send_snmp_communication_data(conn, "x", 1), SNMP_COMM_NO_CONNECTION);
  EXPECT_EQ(send_snmp_communication_data_to(conn, &a, "x", 1), SNMP_COMM_DOMAIN_NOT_SUPPORTED);
  EXPECT_EQ(close_snmp_communication_handle(conn), 0);
  EXPECT_EQ(close_snmp_communication_handle(queue), 0);
}

TEST_F(Shm, AConnectNobodyAcceptsFailsAndKeepsNoHandle) {
  snmp_comm_start(SNMP_COMM_DOMAIN_SHM);
  // Shortens the wait so the test ends soon. The lower bound checked is 150 ms, a little under the
  // 200 set here. The wait is raised again further down, so tests that run later in this process
  // don't get the short one.
  snmp_comm_shm_set_connect_wait(200);
  snmp_comm_addr a;
  ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a), 0);
  a.queue_index = index;
  // This queue exists but is never awaited, so the connect request arrives and stays unanswered.
  snmp_comm_handle deaf;
  ASSERT_EQ(create_snmp_communication_handle(&a, &deaf), 0);
  a.queue_index = 0;
  snmp_comm_handle own;
  ASSERT_EQ(create_snmp_communication_handle(&a, &own), 0);
  a.queue_index = index;
  snmp_comm_handle conn = own;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_snmp_communication_handle(&a, &conn), SNMP_COMM_NO_CONNECTION);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // After the failure the caller still holds its own handle, so there is no connection to close.
  EXPECT_EQ(conn, own);
  snmp_comm_shm_set_connect_wait(150000);
  EXPECT_EQ(close_snmp_communication_handle(own), 0);
  // The unanswered request's block goes with the queue.
  EXPECT_EQ(close_snmp_communication_handle(deaf), 0);
}

TEST_F(Shm, AQueueHoldsTwoHundredFiftySixMessages) {
  snmp_mp_start();
  snmp_mp_queue q;
  ASSERT_EQ(snmp_mp_create_msg_queue(0, &q), 0);
  const uint32_t type = 0x30000001;
  for (int i = 0; i < SNMP_MP_QUEUE_SLOTS; ++i) ASSERT_EQ(snmp_mp_send_msg(&q, &type, sizeof type), 0) << i;
  EXPECT_EQ(snmp_mp_send_msg(&q, &type, sizeof type), -101);
  EXPECT_EQ(snmp_mp_msg_count(&q), SNMP_MP_QUEUE_SLOTS);
  // Taking one frees a slot; a message of another type is not taken.
  uint32_t got = 0;
  size_t length = sizeof got;
  // The queue is full, yet no message has this type, so the result is -4, the same as for the
  // empty queue in the next test.
  EXPECT_EQ(snmp_mp_recv_msg_for_type(&q, 0x30000002, 0, &got, &length), -4);
  EXPECT_EQ(snmp_mp_recv_msg_for_type(&q, type, 0, &got, &length), 0);
  EXPECT_EQ(got, type);
  // Fills the slot just freed, so the count checked below is the full number again.
  EXPECT_EQ(snmp_mp_send_msg(&q, &type, sizeof type), 0);
  // Too little room: the message stays.
  length = 2;
  // Two bytes are too few for the four-byte message. The call fails with -7 and the count stays
  // the same.
  EXPECT_EQ(snmp_mp_recv_msg(&q, 0, &got, &length), -7);
  EXPECT_EQ(snmp_mp_msg_count(&q), SNMP_MP_QUEUE_SLOTS);
  EXPECT_EQ(snmp_mp_delete_msg_queue(&q), 0);
}

TEST_F(Shm, AMutexHolderThatDiedIsReportedOnceAndTheQueueWorksOn) {
  snmp_mp_start();
  snmp_mp_queue q;
  ASSERT_EQ(snmp_mp_create_msg_queue(index, &q), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    snmp_mp_start();
    snmp_mp_queue other;
    // Opens the queue the parent created, by its index. Status 1 tells the parent that this
    // failed, and the test stops there because the mutex was never taken.
    if (snmp_mp_obtain_msg_queue(index, &other) != 0) _exit(1);
    snmp_mp_lock_msg_queue(&other);
    _exit(0);  // dies holding the mutex
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  uint32_t got = 0;
  size_t length = sizeof got;
  // The queue is empty, but the first call after the holder's death gives -5. The send and receive
  // that follow work normally, and the last receive gives the ordinary -4 of an empty queue.
  EXPECT_EQ(snmp_mp_recv_msg(&q, 100, &got, &length), -5);
  const uint32_t type = 7;
  EXPECT_EQ(snmp_mp_send_msg(&q, &type, sizeof type), 0);
  length = sizeof got;
  EXPECT_EQ(snmp_mp_recv_msg(&q, 100, &got, &length), 0);
  EXPECT_EQ(got, type);
  length = sizeof got;
  EXPECT_EQ(snmp_mp_recv_msg(&q, 100, &got, &length), -4);
  // The child never deleted its side, so this one delete has to remove the shared memory that
  // TearDown looks for.
  EXPECT_EQ(snmp_mp_delete_msg_queue(&q), 0);
}

}  // namespace
