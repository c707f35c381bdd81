// The one-block requests of the pac clients: ping, statistics,
// reconfigure and close.
#include <errno.h>
#include <string.h>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/client/pac_pool_internal.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

// One exchange on a held slot: the request's whole block out, one whole
// reply block back, parsed into `reply`.
int exchange(PacAuthSocBind* slot, int kind, int cacheSelector, PacReply* reply, int trace) {
  memset(reply, 0, sizeof *reply);
  char block[kPacBlockBuffer];
  pac_write_request(block, kind, cacheSelector);
  int fd = slot->socket.load();
  int rc = fd < 0 ? EBADF : pac_send_all(fd, block, kPacBlockSize, pacauth_timeout_seconds());
  if (rc != 0) {
    if (trace) pac_msg(1, 20, rc, "send");
    pacpool::dropConnection(slot);
    return 1;
  }
  if (trace) pac_msg(4, 13, block);
  rc = pacpool::receiveReply(slot, block, reply, trace);
  pacpool::forgetBlock(reply);
  return rc;
}

}  // namespace

extern "C" {

int pacauth_ping(PacAuthSocBind* slot, int trace) {
  PacReply reply;
  int rc = exchange(slot, kPacPing, 0, &reply, trace);
  pac_reply_free(&reply);
  if (rc == 0) slot->lastUse.store(pac_time());
  return rc;
}

int pacauth_request_statistics(PacAuthSocBind* slot, int cache_selector, PacReply* reply) {
  return exchange(slot, kPacStatistics, cache_selector, reply, 1);
}

int pacauth_request_reconfigure(PacAuthSocBind* slot, PacReply* reply) {
  return exchange(slot, kPacReconfigure, 0, reply, 1);
}

int pacauth_close_session(PacAuthSocBind* slot, int trace) {
  PacReply reply;
  int rc = exchange(slot, kPacClose, 0, &reply, trace);
  pac_reply_free(&reply);
  if (rc == 0) {
    pacpool::dropConnection(slot);
    slot->connectTime.store(pac_time());
  }
  return rc;
}

}  // extern "C"
