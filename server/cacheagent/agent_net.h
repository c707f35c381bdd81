// The cache agent's connection: one kept-alive connection to the proxy
// being refreshed (or, in direct mode, to a URL's own host), the request
// text, and the read loop that feeds the response into a parser chain.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <string>

struct HTSocket;
struct LTHD;
class CAURL;
class CAParser;

class CANet {
 public:
  // For "host[:port]": the address is read at once (port `port` of the
  // configuration unless the text names one).
  explicit CANet(const char* addressText);
  ~CANet();
  CANet(const CANet&) = delete;
  CANet& operator=(const CANet&) = delete;

  // 0 when the response was read (whatever it held), -1 when no
  // connection could be made or the request was not fully written.
  int fetch(CAURL* url, CAParser* parser);
  int connect();
  void close();
  // The request for the URL; its length.
  int buildRequest(CAURL* url);
  // Bytes written, or -1.
  long send(int length);
  // Non-zero when the connection must be closed.
  int readResponse(CAParser* parser);

  const std::string& requestText() const { return request; }
  bool addressValid() const { return addressValid_; }

 private:
  HTSocket* socket = nullptr;
  struct sockaddr_in address;
  bool addressValid_ = false;
  std::string addressText;
  int64_t lastUse = 0;
  std::string request;
  LTHD* lthd;
};
