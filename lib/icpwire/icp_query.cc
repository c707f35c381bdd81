// One ICP query to every peer, and the record of which peers answered it.
//
// Each query keeps its own reply record, so that concurrent queries on the
// engine's request threads cannot credit or blame each other's peers; the
// exported icpSetHostBit and icpMarkHostsDown work on the record of the
// calling thread's query in progress (outside a query, on the record that
// icpLibInit sized).
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "lib/icpwire/icp_time.h"
#include "lib/icpwire/include/icpwire.h"

namespace {

// The grace wait for peers marked down, once every live peer has answered.
constexpr int32_t kGraceSeconds = 2;

struct ReplyRecord {
  std::vector<uint32_t> words;  // bit i: peer i answered
  void clear(int count) { words.assign(static_cast<size_t>(count + 31) / 32, 0); }
  void set(int i) {
    if (static_cast<size_t>(i / 32) >= words.size()) words.resize(static_cast<size_t>(i / 32) + 1, 0);
    words[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
  }
  bool has(int i) const {
    return static_cast<size_t>(i / 32) < words.size() && (words[static_cast<size_t>(i / 32)] >> (i % 32)) & 1u;
  }
};

thread_local ReplyRecord* t_query = nullptr;
std::mutex g_libLock;
ReplyRecord* g_libRecord = new ReplyRecord;  // for calls outside a query; never freed

// Runs fn on the record of the calling thread's query, or on the library's.
template <typename Fn>
auto withRecord(Fn fn) {
  if (t_query) return fn(*t_query);
  std::lock_guard<std::mutex> g(g_libLock);
  return fn(*g_libRecord);
}

class QueryScope {
 public:
  explicit QueryScope(int count) : saved_(t_query) {
    record_.clear(count);
    t_query = &record_;
  }
  ~QueryScope() { t_query = saved_; }
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

 private:
  ReplyRecord record_;
  ReplyRecord* saved_;
};

std::atomic_ref<uint8_t> downFlag(icpPeer& p) { return std::atomic_ref<uint8_t>(p.down); }
bool isDown(icpPeer& p) { return downFlag(p).load(std::memory_order_relaxed) != 0; }
bool asked(const icpPeer& p) { return p.address.sin_addr.s_addr != 0; }

icpTime later(const icpTime& t, int32_t ms) {
  icpTime out = {t.seconds + ms / 1000, t.microseconds + (ms % 1000) * 1000};
  if (out.microseconds >= 1000000) {
    out.seconds += 1;
    out.microseconds -= 1000000;
  }
  return out;
}

icpTime leftUntil(const icpTime& deadline) {
  icpTime now, left;
  icpGetTime(&now);
  icpTimeDiff(&deadline, &now, &left);
  return left;
}

}  // namespace

extern "C" {

ICPWIRE_API int icpLibInit(icpPeer*, int count) {
  std::lock_guard<std::mutex> g(g_libLock);
  g_libRecord->clear(count > 0 ? count : 0);
  return 0;
}

ICPWIRE_API int verifyHost(const icpPeer* peers, int count, const struct sockaddr_in* from) {
  if (!from) return 1;
  if (from->sin_addr.s_addr == 0) return 0;
  for (int i = 0; peers && i < count; ++i) {
    if (peers[i].address.sin_addr.s_addr == from->sin_addr.s_addr && peers[i].address.sin_port == from->sin_port) {
      return 0;
    }
  }
  return 1;
}

ICPWIRE_API int icpSetHostBit(const struct sockaddr_in* from, icpPeer* peers, int count) {
  if (!from || !peers || from->sin_addr.s_addr == 0) return -1;
  // The peer at that address and port; when none, the first at that address.
  int found = -1;
  for (int i = 0; i < count && found < 0; ++i) {
    const sockaddr_in& a = peers[i].address;
    if (a.sin_addr.s_addr == from->sin_addr.s_addr && a.sin_port == from->sin_port) found = i;
  }
  for (int i = 0; i < count && found < 0; ++i) {
    if (peers[i].address.sin_addr.s_addr == from->sin_addr.s_addr) found = i;
  }
  if (found < 0) return -1;
  withRecord([found](ReplyRecord& r) {
    r.set(found);
    return 0;
  });
  return downFlag(peers[found]).exchange(0, std::memory_order_relaxed) != 0 ? 1 : 0;
}

ICPWIRE_API int icpMarkHostsDown(icpPeer* peers, int count) {
  if (!peers) return count;
  withRecord([peers, count](ReplyRecord& r) {
    for (int i = 0; i < count; ++i) {
      if (asked(peers[i]) && !r.has(i)) downFlag(peers[i]).store(1, std::memory_order_relaxed);
    }
    return 0;
  });
  return count;
}

ICPWIRE_API int icpQuery(int socket, icpPeer* peers, int count, const char* url, int timeout_ms, uint32_t* address) {
  if (socket <= 0 || count <= 0 || !peers || !url || !address || timeout_ms < 0) return ICP_QUERY_FAILED;
  char packet[ICP_PACKET_SIZE];
  int length = 0;
  if (icpCreatePacket(ICP_OP_QUERY, 0, url, packet, &length) != 0) return ICP_QUERY_FAILED;
  int expected = 0;
  for (int i = 0; i < count; ++i) {
    if (!asked(peers[i])) continue;
    if (icpSendPacket(packet, length, socket, &peers[i].address) != 0) return ICP_QUERY_FAILED;
    if (!isDown(peers[i])) ++expected;
  }

  QueryScope scope(count);
  icpTime start;
  icpGetTime(&start);
  // The query ends at its deadline: the time-out after the sending, or the
  // grace wait after the last live peer's answer.
  icpTime deadline = later(start, timeout_ms);
  icpTime left = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (expected == 0) {
    deadline = later(start, 1);
    left = {0, 1000};
    expected = 1;
  }
  char buffer[ICP_PACKET_SIZE];
  for (;;) {
    memset(buffer, 0, sizeof buffer);
    sockaddr_in from{};
    int received = 0;
    if (icpNextPacket(socket, &from, &received, buffer, &left) == -1) {
      icpMarkHostsDown(peers, count);
      return ICP_QUERY_TIMEOUT;
    }
    if (verifyHost(peers, count, &from) != 0) {
      // Not a peer's: dropped; the wait goes on to the same deadline.
      left = leftUntil(deadline);
      continue;
    }
    --expected;
    if (icpSetHostBit(&from, peers, count) != 0) ++expected;
    if (expected > 0) {
      left = leftUntil(deadline);
      if (left.seconds == 0 && left.microseconds == 0) return ICP_QUERY_TIMEOUT;
    } else {
      int down = 0;
      for (int i = 0; i < count; ++i) {
        if (asked(peers[i]) && isDown(peers[i])) ++down;
      }
      if (down > 0) {
        expected = down;
        icpTime now;
        icpGetTime(&now);
        deadline = later(now, kGraceSeconds * 1000);
        left = {kGraceSeconds, 0};
      }
    }
    if (received > 0 && buffer[0] == ICP_OP_HIT) {
      *address = from.sin_addr.s_addr;
      return ICP_QUERY_HIT;
    }
    if (expected <= 0) return ICP_QUERY_NO_HIT;
  }
}

}  // extern "C"
