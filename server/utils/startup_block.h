// The record the server program hands to httpdmain and keeps alive for the
// life of the process.
#pragma once
#include <atomic>

struct HTStartupBlock {
  int argc;
  char** argv;
  long window;  // the server program's window (its pid); 0 = no window messages
  // Counters the engine keeps for the server program (read without locks).
  std::atomic<int> activeConnections;
  std::atomic<unsigned> requests;
  std::atomic<int> highestActive;
  std::atomic<unsigned> kilobytes;
  std::atomic<unsigned> byteRemainder;
};
