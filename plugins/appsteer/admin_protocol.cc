// Administration listener of the application router.
#include "plugins/appsteer/admin_protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "lib/icpwire/ptshim/ptshim.h"
#include "plugins/appsteer/app_config.h"

namespace {

// Answers short commands from tools on the same host and switches the router's offloading and
// prefiltering on or off. AdminThread accepts a connection and runs vtaServeConnection on its own
// thread, which reads and unpacks a header, lets answer build the text, then sends a packed header
// followed by that text. The two state integers are reached only through functions that hold the
// matching mutex. A connection ends after one reply unless a command has turned keepAlive on.
ptshim_mutex_t gOffloadMutex = PTSHIM_MUTEX_INITIALIZER;
int gOffload = 1;
ptshim_mutex_t gPrefilterMutex = PTSHIM_MUTEX_INITIALIZER;
int gPrefilter = 0;

// Reads the old value and stores the new one under a single lock, so no other setter can slip in
// between and make the returned value wrong.
int setState(ptshim_mutex_t* m, int* state, int value) {
  ptshim_mutex_lock(m);
  int old = *state;
  *state = value;
  ptshim_mutex_unlock(m);
  return old;
}

// Receives exactly n bytes; n, 0 at the end of input, -1 on an error or
// after the idle time-out.
int receiveAll(int fd, char* buffer, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buffer + got, static_cast<size_t>(n - got), 0);
    // End of input counts as a clean 0 only before the first byte; a message cut off halfway gives
    // -1. A call with n of 0 would also return 0, so callers must ask for at least one byte.
    if (r == 0) return got == 0 ? 0 : -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<int>(r);
  }
  return got;
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the whole process that hosts this thread.
    ssize_t w = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

std::string addressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

std::string printed(const char* fmt, int value) {
  char text[128];
  snprintf(text, sizeof text, fmt, value);
  return text;
}

// The answer to one command: its text, with *keepAlive and the states
// changed as the opcode says; false for an opcode outside the table.
bool answer(int opcode, int* keepAlive, std::string* text, int* echoed) {
  *echoed = opcode;
  switch (opcode) {
    case 0: *text = "Application Router is alive.\n"; return true;
    case 1: *text = printed("The current debug level is %d.\n", appsteerTraceLevel()); return true;
    // Toggles: the first such command turns 0 into 1 and the connection stays open, a second turns
    // it back to 0 and the loop ends after that reply is sent.
    case 2:
      *keepAlive = !*keepAlive;
      *text = printed("The new keepAlive is %d.\n", *keepAlive);
      return true;
    case 3: *text = printed("Offload State is %d.\n", appsteerOffloadState()); return true;
    case 4: *text = printed("Offload is started (old:%d).\n", appsteerSetOffloadState(1)); return true;
    case 5: *text = printed("Offload is stopped (old:%d).\n", appsteerSetOffloadState(0)); return true;
    case 6:
      *echoed = 1;
      *text = "/opt/AppServer/AppServer/config/plugin-cfg.xml\n";
      return true;
    case 7: *text = printed("Prefiltering is started (old:%d).\n", appsteerSetPrefilterState(1)); return true;
    case 8: *text = printed("Prefiltering is stopped (old:%d).\n", appsteerSetPrefilterState(0)); return true;
    case 9: *text = "The parser is called.\n"; return true;
    default:
      *echoed = 0;
      *text = "Not valid command.\n";
      return false;
  }
}

}  // namespace

int vtaDecimalValue(const char* text, int width) {
  int value = 0;
  // Works from the left, so "12" gives 1, then 1 * 10 + 2 = 12. The text needs no terminator,
  // because width alone limits the read.
  for (int i = 0; i < width; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

void vtaPutDecimal(int value, char* buffer, int width) {
  // Fills from the right with the lowest digit first and pads with zeros: 37 in width 4 becomes
  // "0037". No terminator is written, and digits beyond width are dropped.
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

int unpackVTACtrlPktHeader(const char* header, int length, VTAControlHeader* packet) {
  if (length < VTA_HEADER_LENGTH) return -2;
  if (!packet) return -1;
  int opcode = vtaDecimalValue(header, 2);
  int cflag = vtaDecimalValue(header + 2, 2);
  // The last four digits count only when bit 0 of cflag is set: "02010005" gives opcode 2, cflag 1
  // and payload length 5, while "02000005" gives length 0.
  int payload = (cflag & 1) ? vtaDecimalValue(header + 4, 4) : 0;
  // Characters below '0' can make a value negative (a blank counts as -16), hence the tests below
  // 0. The packet is written only after they pass.
  if (opcode < 0 || opcode > 9 || payload < 0) return -3;
  *packet = VTAControlHeader{opcode, cflag, payload};
  return 0;
}

int packVTARespPktHeader(char* buffer, int size, int result, int opcode, int length) {
  if (size < VTA_HEADER_LENGTH || result < 0 || opcode < 0 || length < 0) return -2;
  if (!buffer) return -1;
  // The reply puts the result first, then the opcode: success for opcode 3 with a 20-byte text is
  // "00030020".
  vtaPutDecimal(result, buffer, 2);
  vtaPutDecimal(opcode, buffer + 2, 2);
  vtaPutDecimal(length, buffer + 4, 4);
  return 0;
}

int appsteerOffloadState(void) {
  ptshim_mutex_lock(&gOffloadMutex);
  int state = gOffload;
  ptshim_mutex_unlock(&gOffloadMutex);
  return state;
}

int appsteerSetOffloadState(int state) { return setState(&gOffloadMutex, &gOffload, state); }

int appsteerSetPrefilterState(int state) { return setState(&gPrefilterMutex, &gPrefilter, state); }

// Takes over fd and closes it on every path, so the caller must not use it afterwards.
void vtaServeConnection(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  appsteerStdoutTrace(1, "AppAdmin.... Server at  %s\n", addressText(local).c_str());
  appsteerStdoutTrace(1, "AppAdmin.... Connection from %s\n", addressText(peer).c_str());
  // A connection made within one host has the same address at both ends, so differing addresses
  // mean a remote peer.
  if (local.sin_addr.s_addr != peer.sin_addr.s_addr) {
    appsteerStdoutTrace(1, "AppAdmin.... from different machine.\n");
    close(fd);
    return;
  }
  appsteerStdoutTrace(1, "AppAdmin.... from the same machine.\n");
  // The limit applies to each blocking recv or send, not to a whole message; when it expires the
  // call fails with EAGAIN and the connection is closed.
  timeval idle{VTA_IDLE_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);

  int keepAlive = 0;
  do {
    // The extra zeroed byte terminates the header for the %s trace below.
    char header[VTA_HEADER_LENGTH + 1] = "";
    int got = receiveAll(fd, header, VTA_HEADER_LENGTH);
    if (got <= 0) {
      appsteerStdoutTrace(
          1, got == 0 ? "AppAdmin.... Read 0 byte on header.\n" : "AppAdmin.... Can not read on header.\n");
      break;
    }
    appsteerStdoutTrace(2, "AppAdmin.... got header %s.\n", header);
    VTAControlHeader packet{};
    int rc = unpackVTACtrlPktHeader(header, got, &packet);
    if (rc != 0) {
      appsteerStdoutTrace(1, "AppAdmin.... failed on unpackVTACtrlPktHeader (rc=%d).\n", rc);
      break;
    }
    if (packet.cflag & 1) {
      // The range has to be checked before the read, because receiveAll trusts its length and the
      // buffer holds VTA_PAYLOAD_MAX bytes.
      if (packet.payloadLength < 1 || packet.payloadLength > VTA_PAYLOAD_MAX) {
        appsteerStdoutTrace(1, "AppAdmin.... failed on read payload (rc=%d).\n", -4);
        break;
      }
      char payload[VTA_PAYLOAD_MAX];
      // The payload's content is not used, but it must be consumed, or its bytes would be taken
      // for the next header.
      got = receiveAll(fd, payload, packet.payloadLength);
      if (got <= 0) {
        appsteerStdoutTrace(
            1, got == 0 ? "AppAdmin.... Read 0 byte on payload.\n" : "AppAdmin.... Can not read on payload.\n");
        break;
      }
    }
    std::string text;
    int echoed = 0;
    bool valid = answer(packet.opcode, &keepAlive, &text, &echoed);
    char reply[VTA_HEADER_LENGTH];
    rc = packVTARespPktHeader(reply, sizeof reply, valid ? 0 : 1, echoed, static_cast<int>(text.size()));
    if (rc != 0) {
      appsteerStdoutTrace(1, "AppAdmin.... failed on packVTARespPktHeader (rc=%d).\n", rc);
      break;
    }
    // Header and text go out as one string. A failed send or a refused command ends the connection
    // even with keepAlive on.
    if (!sendAll(fd, std::string(reply, sizeof reply) + text) || !valid) break;
  } while (keepAlive);
  close(fd);
}

void* AdminThread(void* argument) {
  int port = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  // The port travels in the pointer value itself. Values up to 1024, including the 0 of an unset
  // admin port, select the default.
  if (port <= 1024) {
    port = VTA_DEFAULT_PORT;
    appsteerStdoutTrace(1, "AppAdmin.... use port number %d.\n", port);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    appsteerStdoutTrace(1, "AppAdmin.... Can not open stream socket.\n");
    return nullptr;
  }
  int on = 1;
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Loopback only: the protocol has no login, so only local tools reach it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 5) != 0) {
    appsteerStdoutTrace(1, "AppAdmin.... Can not bind local address.\n");
    close(listener);
    return nullptr;
  }
  for (int connections = 0;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept never ends the thread: an interrupted call is repeated at once, other errors
    // after a pause of 0.1 seconds.
    if (fd < 0) {
      if (errno != EINTR) {
        appsteerStdoutTrace(1, "AppAdmin.... error on accept.\n");
        usleep(100000);  // out of descriptors: give the engine time to free some
      }
      continue;
    }
    appsteerStdoutTrace(2, "AppAdmin.... getting %d connection so far.\n", ++connections);
    // Runs on this thread, so the next accept waits until this connection is closed; meanwhile new
    // clients queue in the listen backlog.
    vtaServeConnection(fd);
  }
  return nullptr;
}
