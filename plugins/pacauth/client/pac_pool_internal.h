// What the pool's modules share among themselves.
#pragma once
#include "plugins/pacauth/client/pac_pool.h"

namespace pacpool {

// Receives one whole reply block into `block` (kPacBlockBuffer bytes)
// within the socket time-out, with the slot in the time-out table, and
// parses it into `reply`; 0, or 1 with the slot's connection dropped.
int receiveReply(PacAuthSocBind* slot, char* block, PacReply* reply, int trace);
// Closes the slot's socket (the caller holds the slot) and marks it
// unconnected, for the sleeper to connect again.
void dropConnection(PacAuthSocBind* slot);
// Clears a reply's text pointers into a received block that goes away.
void forgetBlock(PacReply* reply);
// Gives a held slot back and wakes requests waiting for one.
void releaseSlot(PacAuthSocBind* slot);

}  // namespace pacpool
