// The shared-memory domain of the agent transport: connections between
// processes of one machine over message queues, each piece of data handed
// over in a shared-memory block.
//
// Connection messages (the queue message's type is the handle of the
// receiving end):
//   peer handle (4), message type (4: 1 connect request, 2 connect accept,
//   3 close, 4 data), then for 1 and 2 the sender's handle (4), process id
//   (4) and queue descriptor (20) — 36 bytes —, for 4 the 20-byte
//   descriptor of the block that holds the data — 28 bytes —; a close is
//   the first 8 bytes.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "snmpsdk/transport/snmp_comm_internal.h"
#include "snmpsdk/transport/snmp_mp.h"

// The connection data of a shared-memory handle.
struct snmp_comm_shm_conn {
  // Connections made through a created handle hold a copy of its queue descriptor, so several ends
  // receive on one queue and are told apart by the handle in each message.
  snmp_mp_queue own{};   // the queue this end receives on
  snmp_mp_queue peer{};  // the queue that reaches the peer
  snmp_comm_handle peerHandle = SNMP_COMM_INVALID_HANDLE;
  int32_t peerPid = 0;
  // Set once both sides' handles and queues are known, cleared by either side's close; sending
  // requires it.
  bool connected = false;
  // The creator drains and deletes the queue on close. Accepted and connecting ends leave this
  // false, so closing one does not take the queue from the others.
  bool creator = false;  // this end made `own`
};

namespace {

constexpr int32_t kConnectRequest = 1;
constexpr int32_t kConnectAccept = 2;
constexpr int32_t kClose = 3;
constexpr int32_t kData = 4;

// How long a connect waits for the accept (milliseconds).
int g_connectWaitMs = 150000;

// The first two fields must match those of DataMsg, since the type is read before it is known
// which message has arrived.
struct ConnectMsg {
  uint32_t peerHandle;
  int32_t type;
  uint32_t senderHandle;
  int32_t senderPid;
  snmp_mp_queue senderQueue;
};
// Four 4-byte fields and the 20-byte queue descriptor. Both processes must agree on this layout,
// so padding or a changed field has to stop the build.
static_assert(sizeof(ConnectMsg) == 36, "connect messages are 36 bytes");

struct DataMsg {
  uint32_t peerHandle;
  int32_t type;
  snmp_mp_block block;
};
static_assert(sizeof(DataMsg) == 28, "data messages are 28 bytes");

// Room for the largest connection message.
union AnyMsg {
  ConnectMsg connect;
  DataMsg data;
  unsigned char bytes[sizeof(ConnectMsg)];
};

int sendConnectMsg(const snmp_mp_queue& to, uint32_t peerHandle, int32_t type, uint32_t sender,
                   const snmp_mp_queue& senderQueue) {
  ConnectMsg msg{peerHandle, type, sender, static_cast<int32_t>(getpid()), senderQueue};
  return snmp_mp_send_msg(&to, &msg, sizeof msg);
}

// The data of a data message: the block is mapped, copied up to the
// capacity and removed.
int takeData(const DataMsg& msg, unsigned char* buffer, size_t* length) {
  // Saved before the length is cleared, so that a failed mapping reports no data.
  const size_t capacity = *length;
  *length = 0;
  void* address = nullptr;
  if (snmp_mp_obtain_shm(&msg.block, &address) != 0) return SNMP_COMM_IO_ERROR;
  const size_t size = static_cast<size_t>(msg.block.size);
  // A block of 10000 bytes with a capacity of 8192 yields 8192 bytes and -11. The rest is lost, as
  // the block is removed either way; each block is read once.
  const size_t copied = size < capacity ? size : capacity;
  memcpy(buffer, address, copied);
  snmp_mp_delete_shm(&msg.block, address);
  *length = copied;
  return size > capacity ? SNMP_COMM_PACKET_TOO_LARGE : SNMP_COMM_DATA;
}

// A connect request on a created queue: a new connection for the
// requester, answered with a connect accept.
int acceptRequest(comm_addr_elem* created, const ConnectMsg& msg, snmp_comm_handle* handle) {
  auto elem = std::make_unique<comm_addr_elem>();
  // The copy brings the created end's flags along, so the creator mark is taken off again below.
  elem->assign(created->addr);
  elem->handle = comm_new_handle(SNMP_COMM_KIND_SHM_CONN);
  if (elem->handle == SNMP_COMM_INVALID_HANDLE) return SNMP_COMM_OUT_OF_HANDLES;
  elem->pid = getpid();
  elem->tid = gettid();
  elem->addr.owner = created->handle;
  elem->addr.flags &= ~static_cast<unsigned>(SNMP_COMM_FLAG_SHM_CREATOR);
  auto* conn = new snmp_comm_shm_conn;
  elem->shm = conn;
  // The new end receives on the created queue itself; its own handle, sent in the accept, is what
  // separates its messages from the others.
  conn->own = created->shm->own;
  conn->peer = msg.senderQueue;
  conn->peerHandle = msg.senderHandle;
  conn->peerPid = msg.senderPid;
  // The requester's descriptor comes from its message and has to be opened in this process before
  // the accept can be sent. The entry joins the list after both steps succeed, so a failed request
  // leaves no handle behind.
  if (snmp_mp_obtain_msg_queue(0, &conn->peer) != 0 ||
      sendConnectMsg(conn->peer, msg.senderHandle, kConnectAccept, elem->handle, conn->own) != 0) {
    COMM_TRACE("send_connect_accept() error: unable to send connection accept for handle %x\n", elem->handle);
    return SNMP_COMM_IO_ERROR;
  }
  conn->connected = true;
  *handle = elem->handle;
  comm_list_add(std::move(elem));
  return SNMP_COMM_ACCEPTED;
}

int create_snmp_communication_handle_shm(comm_addr_elem* elem) {
  snmp_mp_start();
  // Held by the local pointer until the queue exists, so a failed creation frees the data and
  // leaves the entry without any.
  auto conn = std::make_unique<snmp_comm_shm_conn>();
  const int index = elem->addr.queue_index;
  if (snmp_mp_create_msg_queue(index, &conn->own) != 0) {
    COMM_TRACE("create_snmp_communication_handle_shm() error: unable to create message queue for index %d\n", index);
    return SNMP_COMM_NO_PORT;
  }
  conn->creator = true;
  elem->addr.flags |= SNMP_COMM_FLAG_SHM_CREATOR;
  COMM_TRACE("Created queue %d for id %d\n", index, conn->own.index ? conn->own.index : conn->own.sequence);
  elem->shm = conn.release();
  return 0;
}

// Makes the client half of the handshake: a request to the peer's queue, then a wait for the
// accept on the created handle's queue. The new entry must already carry its handle, because the
// request announces it and the accept is addressed to it.
int connect_snmp_communication_handle_shm(comm_addr_elem* created, comm_addr_elem* elem) {
  auto* conn = new snmp_comm_shm_conn;
  elem->shm = conn;
  elem->addr.flags &= ~static_cast<unsigned>(SNMP_COMM_FLAG_SHM_CREATOR);
  conn->own = created->shm->own;
  const int index = elem->addr.queue_index;
  if (snmp_mp_obtain_msg_queue(index, &conn->peer) != 0) {
    COMM_TRACE("connect_snmp_communication_handle_shm() error: unable to obtain msg queue for index %d\n", index);
    return SNMP_COMM_NO_CONNECTION;
  }
  // The peer's handle is not known yet, so the request goes out under the invalid handle; an await
  // on the peer's whole queue picks it up.
  if (sendConnectMsg(conn->peer, SNMP_COMM_INVALID_HANDLE, kConnectRequest, elem->handle, conn->own) != 0) {
    COMM_TRACE("send_connect_request() error: unable to send connection request for handle %x\n", elem->handle);
    return SNMP_COMM_NO_CONNECTION;
  }
  AnyMsg msg{};
  size_t length = sizeof msg;
  // Waiting for this handle alone leaves messages for other ends of the shared queue where they
  // are.
  if (snmp_mp_recv_msg_for_type(&conn->own, elem->handle, g_connectWaitMs, &msg, &length) != 0 ||
      length < sizeof(ConnectMsg)) {
    COMM_TRACE("connect_snmp_communication_handle_shm() error: unable to receive connection accepted message\n");
    return SNMP_COMM_NO_CONNECTION;
  }
  if (msg.connect.type != kConnectAccept) {
    COMM_TRACE("process_connect_accept_msg() error: expected msg type %ld but received type %ld\n",
               static_cast<long>(kConnectAccept), static_cast<long>(msg.connect.type));
    return SNMP_COMM_NO_CONNECTION;
  }
  conn->peerHandle = msg.connect.senderHandle;
  conn->peerPid = msg.connect.senderPid;
  // The accept names the queue to use from now on, which replaces the one the request went to and
  // must be opened in turn.
  conn->peer = msg.connect.senderQueue;
  if (snmp_mp_obtain_msg_queue(0, &conn->peer) != 0) return SNMP_COMM_NO_CONNECTION;
  conn->connected = true;
  return 0;
}

int close_snmp_communication_handle_shm(comm_addr_elem* elem) {
  snmp_comm_shm_conn* conn = elem->shm;
  if (!conn) return 0;
  // The peer is told when this end still counts as connected. After a close from the peer the flag
  // is down, so no close is sent back.
  if (conn->connected && !conn->creator) {
    DataMsg msg{conn->peerHandle, kClose, {}};
    // Eight bytes cover the handle and the type; the empty block descriptor behind them is not
    // sent.
    if (snmp_mp_send_msg(&conn->peer, &msg, 8) != 0) {
      COMM_TRACE("close_snmp_communication_handle_shm() error: unable to send close request (ignored)\n");
    }
  }
  if (conn->creator) {
    // Data nobody will read goes with the queue.
    AnyMsg msg{};
    size_t length = sizeof msg;
    // Shared-memory blocks outlive the messages that name them, so deleting the queue at once
    // would leave them allocated with no one to remove them. A wait of 0 ends the loop when no
    // message is left.
    while (snmp_mp_recv_msg(&conn->own, 0, &msg, &length) == 0) {
      if (length >= sizeof(DataMsg) && msg.data.type == kData) snmp_mp_delete_shm(&msg.data.block, nullptr);
      // The receive replaced the capacity with the length of the last message, so it is restored
      // for the next one.
      length = sizeof msg;
    }
    if (snmp_mp_delete_msg_queue(&conn->own) != 0) {
      COMM_TRACE("close_snmp_communication_handle_shm() error: unable to delete msg queue (ignored)\n");
    }
  }
  conn->connected = false;
  return 0;
}

int send_snmp_communication_data_shm(comm_addr_elem* elem, const void* data, size_t length) {
  snmp_comm_shm_conn* conn = elem->shm;
  if (!conn || !conn->connected) return SNMP_COMM_NO_CONNECTION;
  if (length > SNMP_MP_MAX_BLOCK) return SNMP_COMM_PACKET_TOO_LARGE;
  // An empty send is refused, as there would be no block to hand over.
  if (length == 0) return SNMP_COMM_INVALID_LENGTH;
  DataMsg msg{conn->peerHandle, kData, {}};
  void* address = nullptr;
  if (snmp_mp_create_shm(0, length, &msg.block, &address) != 0) {
    COMM_TRACE("error: unable to allocate shm\n");
    return SNMP_COMM_OUT_OF_MEMORY;
  }
  memcpy(address, data, length);
  // Handed to the peer's process before the message goes out, because the receiver may open the
  // block as soon as the message arrives.
  snmp_mp_give_shm(&msg.block, conn->peerPid);
  if (snmp_mp_send_msg(&conn->peer, &msg, sizeof msg) != 0) {
    // Nobody else knows of the block when the send failed, so this side removes it.
    snmp_mp_delete_shm(&msg.block, address);
    return SNMP_COMM_IO_ERROR;
  }
  // The block now belongs to the receiver, who removes it.
  munmap(address, length);
  return 0;
}

int send_snmp_communication_data_to_shm(comm_addr_elem*, const snmp_comm_addr*, const void*, size_t) {
  COMM_TRACE("send_snmp_communication_data_to_shm() error: not supported for this domain\n");
  return SNMP_COMM_DOMAIN_NOT_SUPPORTED;
}

// Takes one message and acts on its type. A handle of the any kind reads the whole queue, so it
// can accept connections and serve each end on it; other handles read just the messages addressed
// to them.
int await_snmp_communication_data_shm(snmp_comm_handle* handle, int timeout, unsigned char** buffer, size_t* length) {
  comm_addr_elem* elem = comm_list_find(*handle);
  if (!elem || !elem->shm) return SNMP_COMM_INVALID_HANDLE_ERROR;
  const bool any = SNMP_COMM_HANDLE_KIND(elem->handle) == SNMP_COMM_KIND_SHM_ANY;
  const int ms = timeout < 0 ? -1 : timeout * 1000;
  AnyMsg msg{};
  size_t got = sizeof msg;
  const int rc = any ? snmp_mp_recv_msg(&elem->shm->own, ms, &msg, &got)
                     : snmp_mp_recv_msg_for_type(&elem->shm->own, elem->handle, ms, &msg, &got);
  if (rc == -4) {
    COMM_TRACE("error: timeout after %d sec.\n", timeout);
    return SNMP_COMM_TIMEOUT;
  }
  // Eight bytes hold the handle and the type, the least that the steps below read; each case then
  // checks for its own full size.
  if (rc != 0 || got < 8) return SNMP_COMM_IO_ERROR;
  // A message taken from the whole queue names the end it is for.
  comm_addr_elem* target = elem;
  // A connect request names no existing end, so it stays with the awaited entry, whose queue the
  // new connection will share.
  if (any && msg.connect.type != kConnectRequest) {
    target = comm_list_find(msg.connect.peerHandle);
    if (!target || !target->shm) return SNMP_COMM_INVALID_HANDLE_ERROR;
    *handle = target->handle;
  }
  switch (msg.connect.type) {
    case kConnectRequest:
      if (got < sizeof(ConnectMsg)) return SNMP_COMM_IO_ERROR;
      return acceptRequest(elem, msg.connect, handle);
    // The entry stays in the list, so the caller still has to close the handle; sends on it now
    // give -5.
    case kClose: target->shm->connected = false; return SNMP_COMM_CLOSED;
    case kData: {
      if (got < sizeof(DataMsg)) return SNMP_COMM_IO_ERROR;
      return takeData(msg.data, *buffer, length);
    }
    default: COMM_TRACE("error: unknown msg type %d received\n", msg.connect.type); return SNMP_COMM_UNDEFINED_ERROR;
  }
}

int get_snmp_communication_dest_id_shm(comm_addr_elem* elem, snmp_comm_dest_id* out) {
  const snmp_mp_queue& q = elem->shm ? elem->shm->own : snmp_mp_queue{};
  // The whole 20-byte queue descriptor is the identifier; an entry without connection data gives
  // an all-zero one.
  memcpy(out->bytes, &q, sizeof q);
  return 0;
}

int get_snmp_communication_descriptor_shm(comm_addr_elem* elem, int* out) {
  // A public queue is identified by its index. A private one has index 0 and is identified by its
  // sequence number.
  const snmp_mp_queue& q = elem->shm ? elem->shm->own : snmp_mp_queue{};
  *out = q.index ? q.index : q.sequence;
  return 0;
}

}  // namespace

// Applies to connects that start afterwards, on every handle of the process.
void snmp_comm_shm_set_connect_wait(int ms) { g_connectWaitMs = ms; }

void snmp_comm_shm_conn_free(snmp_comm_shm_conn* conn) { delete conn; }

const comm_domain_ops comm_shm_domain = {
    .create = create_snmp_communication_handle_shm,
    .connect = connect_snmp_communication_handle_shm,
    .close = close_snmp_communication_handle_shm,
    .send = send_snmp_communication_data_shm,
    .send_to = send_snmp_communication_data_to_shm,
    .await = await_snmp_communication_data_shm,
    .dest_id = get_snmp_communication_dest_id_shm,
    .descriptor = get_snmp_communication_descriptor_shm,
};
