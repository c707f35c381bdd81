// The head of a request as it arrives: whether the bytes a connection has
// sent so far hold the whole request head (the request line and its header
// section up to the blank line), and how many bytes of a small body to wait
// for after it. The select threads gather a slow client's head and small
// body with it before a worker is given the connection; the request parser
// still reads and judges every byte (this scan only decides when to stop
// waiting, never what the request means).
//
// The scan is incremental: it keeps where it stopped, so each call looks
// only at the lines that arrived since the last one. It follows the
// parser's reading of a head: blank lines before the request line are
// skipped; a request line without an "HTTP/" protocol as its third of three
// fields has no header section; a line holding a NUL or a CR is the end of
// what the parser reads (it refuses the request there).
#pragma once
#include <stddef.h>

// Bytes of a head (or of a small body) gathered before a worker takes the
// connection: 64 KB, or LimitRequestFieldSize when that is larger.
#define HT_HEAD_GATHER_BOUND (64 * 1024)
size_t HTHead_gatherBound(int limitRequestFieldSize);

enum HTHeadState {
  HT_HEAD_PARTIAL = 0,   // more of the head is to come
  HT_HEAD_COMPLETE = 1,  // the head is whole (headLength bytes)
};

struct HTHeadScan {
  size_t offset = 0;  // bytes scanned, up to the end of the last whole line
  int state = HT_HEAD_PARTIAL;
  bool requestLine = false;      // the request line has come
  bool headers = false;          // a header section follows it
  size_t headLength = 0;         // bytes of the whole head with its blank line
  long long contentLength = -1;  // -1 none, -2 not usable (two different values, not a number)
  bool noBodyWait = false;       // Transfer-Encoding or Expect: the body is read by the worker
};

// Scans the unconsumed bytes of a connection (the same view each call,
// grown by what arrived since). Returns the state, also kept in the scan.
int HTHead_scan(HTHeadScan* scan, const char* data, size_t length);
// Body bytes to gather after a complete head: its Content-Length when that
// is at most `bound` and neither Transfer-Encoding nor Expect came; else 0.
long long HTHead_bodyToGather(const HTHeadScan* scan, size_t bound);
// The request line of the bytes (the first line that is not blank, when it
// is whole), at most size - 1 characters, into out; "" when it has not come.
void HTHead_requestLine(const char* data, size_t length, char* out, size_t size);
