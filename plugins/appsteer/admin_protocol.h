// The router's administration protocol: 8-digit headers over TCP on the
// loopback address, one connection served at a time.
#pragma once

#define VTA_HEADER_LENGTH 8
#define VTA_PAYLOAD_MAX 511
#define VTA_DEFAULT_PORT 6060
// A connection silent this long is closed, so that one idle client cannot
// hold the single-connection listener.
#define VTA_IDLE_SECONDS 10

struct VTAControlHeader {
  int opcode;
  int cflag;
  int payloadLength;
};

int vtaDecimalValue(const char* text, int width);
void vtaPutDecimal(int value, char* buffer, int width);
int unpackVTACtrlPktHeader(const char* header, int length, VTAControlHeader* packet);
int packVTARespPktHeader(char* buffer, int size, int result, int opcode, int length);

// The offload state (1 on) and the prefiltering state, each under its own
// mutex.
int appsteerOffloadState(void);
int appsteerSetOffloadState(int state);  // returns the previous state
int appsteerSetPrefilterState(int state);

// Serves one accepted connection and closes it.
void vtaServeConnection(int socket);
// The listener thread; its argument is the port (intptr_t).
void* AdminThread(void* port);
