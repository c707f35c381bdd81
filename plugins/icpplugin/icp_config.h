// The ICP plug-in's settings and the reader of its directives (ICP_Port,
// ICP_Timeout, ICP_Peer, ICP_Address, ICP_MaxThreads) in the server's
// configuration file.
#pragma once
#include <stdint.h>

#include "lib/icpwire/include/icpwire.h"

// Process-wide settings, filled by the reader, then fixed.
struct IcpSettings {
  uint16_t port = 0;         // ICP port of the server role
  int32_t timeout = 0;       // query time-out in milliseconds
  int16_t maxThreads = 0;    // server threads
  uint32_t address = 0;      // bind address, network order; 0 any
  icpPeer* peers = nullptr;  // in configuration order (malloc'd)
  int count = 0;
};

#define ICP_DEFAULT_PORT 3128
#define ICP_DEFAULT_TIMEOUT 2000
#define ICP_DEFAULT_MAX_THREADS 5

// Where the plug-in's messages go: write gets one formatted line with its
// NUL; verbose lines are written only when verbose is set.
struct IcpLog {
  void (*write)(void* context, const char* text, unsigned long length);
  void* context;
  bool verbose;
};

// Formats a message of at most 511 characters and writes it; a verbose
// message only when the log is verbose.
void icpMessage(const IcpLog& log, bool verbose, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Reads the directives of the file into s (peers are appended; a peer seen
// before is skipped). False when the file cannot be opened or a directive
// line fails; what was read before the failing line stays.
bool icpReadConfigFile(const char* path, IcpSettings* s, const IcpLog& log);
// Gives the settings that are still 0 their defaults.
void icpApplyDefaults(IcpSettings* s);
