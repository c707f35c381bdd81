// The records of the pac clients' connection pool: the configured daemons
// (PacServerList, read from "paccp.conf") with 10 pooled connections each
// (PacAuthSocBind). Types only, so that the configuration reader fills
// them without the pool's routines.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

enum { kPacSlotsPerServer = 10 };

struct PacServerEntry;

// One pooled connection to a daemon. The flags are read by the slot
// choice under the global mutex and written by the thread that holds the
// slot (in use); the time-out fields belong to its time-out bucket's mutex.
struct PacAuthSocBind {
  std::atomic<int> socket{-1};           // -1 when there is none
  std::atomic<int> connected{0};         // 1 while connected to the daemon
  std::atomic<int> inUse{0};             // 1 while a request thread or the sleeper works on it
  std::atomic<int> enabled{0};           // 0 for good once the host name does not resolve
  uint32_t ioStart = 0;                  // the time-out table's clock when the slot entered it
  int inTable = 0;                       // 1 while the slot is in its time-out bucket
  int timedOut = 0;                      // set by the time-out pass when its time ran out
  std::atomic<uint32_t> lastUse{0};      // last good exchange or ping; 0 before the first connect
  std::atomic<uint32_t> connectTime{0};  // last connect or recycle
  struct sockaddr_in address {};         // the daemon's IPv4 address
  PacAuthSocBind* older = nullptr;       // neighbours in the time-out bucket
  PacAuthSocBind* newer = nullptr;
  PacServerEntry* entry = nullptr;  // the daemon the slot belongs to
  int bucket = -1;                  // the time-out bucket it entered
};

// One configured daemon ([PAC_MAN_SERVER] stanza).
struct PacServerEntry {
  int number = 0;  // the stanza's position among the [PAC_MAN_SERVER] stanzas, from 1
  int port = 0;
  int portSet = 0;  // whether the stanza gave a port
  char* hostname = nullptr;
  int slotCursor = 0;  // where the next choice starts (0 to 9); under the global mutex
  PacAuthSocBind slots[kPacSlotsPerServer];
  PacServerEntry* next = nullptr;
};

// The configured daemons, the last stanza of the file first.
struct PacServerList {
  PacServerEntry* first = nullptr;
  PacServerEntry* cursor = nullptr;  // where the next choice starts; under the global mutex
  int hostnameCheck = 0;             // [PACAUTH_PLUGIN] hostname_check
};
