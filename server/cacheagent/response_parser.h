// The cache agent's response parsers: a growing byte buffer, the parser
// chain's base, and the HTTP response parser that reads the status line and
// the headers, queues the target of a 302, frames the body (chunked, sized
// by Content-Length, or running to the close) and hands it to its sink: the
// link parser for "text/html" pages, the mirror-file writer for other
// bodies when mirror files are on (link_parser.h, mirror_file.h).
#pragma once
#include <stdint.h>

#include <string>

struct LTHD;
struct HTAssoc;
class CAURL;

// Bytes between a read and a write position, in a block that grows while
// it is at most 65536 bytes and otherwise compacts in place.
class CABuffer {
 public:
  explicit CABuffer(int capacity = 4096);
  virtual ~CABuffer() = default;
  CABuffer(const CABuffer&) = delete;
  CABuffer& operator=(const CABuffer&) = delete;

  // Bytes taken (0 when full and no room can be made, -1 when memory ran
  // out). The written data is always followed by a zero byte.
  int append(const char* data, int n);
  // Moves the read position by k; the unread count after it.
  int consume(int k);
  char* readPointer() { return data_.data() + readPos_; }
  int used() const { return used_; }
  int capacity() const { return capacity_; }

 private:
  int capacity_;
  int used_ = 0;
  std::string data_;  // capacity + 1 bytes
  int readPos_ = 0;
  int writePos_ = 0;
};

// One parser of a chain: it takes response bytes and passes what it makes
// of them to its sink.
class CAParser {
 public:
  CAParser(CAURL* url, LTHD* lthd);
  virtual ~CAParser();
  CAParser(const CAParser&) = delete;
  CAParser& operator=(const CAParser&) = delete;

  // Takes data (with one writable byte behind it) and returns the bytes
  // taken; sets *done when no more data is wanted and *close when the
  // connection must not be reused. The base passes the data to the sink.
  virtual int consume(char* data, int length, int* done, int* close);
  // Replaces the sink (the old one is destroyed).
  void setSink(CAParser* parser);
  CAParser* sink() const { return sink_; }

 protected:
  CAParser* sink_ = nullptr;
  CAURL* url;  // not owned
  LTHD* lthd;
  CABuffer input;
};

// Largest chunk the decoder accepts.
#define CA_CHUNK_MAX 2097152

class CAParseHTTP : public CAParser {
 public:
  CAParseHTTP(CAURL* url, LTHD* lthd);
  ~CAParseHTTP() override;
  int consume(char* data, int length, int* done, int* close) override;

  // The response's status code (500 when the status line was refused).
  int status() const { return status_; }
  const HTAssoc* headers() const { return headers_; }

  enum State { STATUS_LINE = 0, HEADERS = 1, HEADERS_DONE = 2, BODY = 3, ABANDONED = 4 };
  int state() const { return state_; }

 private:
  enum Framing { SIZED, CHUNKED, TO_CLOSE };
  bool step(int* done, int* close);
  void parseStatusLine();
  void parseHeaders();
  void evaluateHeaders(int* close);
  void chooseSink();
  void passBody(int* done, int* close);
  void unchunk(int* done, int* close);
  void offerChunks(int* done, int* close);
  int offer(char* data, int n, int* done, int* close);

  HTAssoc* headers_;
  int state_ = STATUS_LINE;
  int status_ = 0;
  Framing framing_ = TO_CLOSE;
  int64_t contentLength_ = 0;
  int64_t passed_ = 0;
  int chunkState_ = 3;
  CABuffer chunkBuffer_;
  int64_t chunkLeft_ = 0;
  int hexCount_ = 0;
  char hexDigits_[33] = {};
};
