// The byte buffer, the parser chain and the HTTP response parser.
#include "server/cacheagent/response_parser.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "corvlib/assoc.h"
#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/link_parser.h"
#include "server/cacheagent/mirror_file.h"

namespace {

// The input buffer grows while it is at most this large; beyond it, it
// compacts in place so that a slow sink cannot make it grow without bound.
constexpr int kGrowLimit = 65536;
// Header lines one response may have.
constexpr int kMaxHeaderLines = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks at both ends, and a CR only at the end.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A Content-Length value: decimal digits (blanks around them) that fit in
// 64 bits, else -1.
int64_t contentLengthOf(const char* value) {
  const std::string v = trimmed(value ? value : "");
  // Eighteen digits stay below 10^18, well within a signed 64-bit value, so the loop below cannot
  // overflow. A sign fails the digit test.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  int64_t n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  return n;
}

// The -1 for other characters is what tells the chunk decoder that the size has ended.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- CABuffer ----

CABuffer::CABuffer(int capacity) : capacity_(capacity), data_(static_cast<size_t>(capacity) + 1, '\0') {
  // The block has one byte more than the capacity, so the closing zero byte fits even when the
  // buffer is full.
  CATrace("Buffer...... new a buffer %x.\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// Tries to grow, then to compact, then takes what fits behind the write position. The result may
// be less than n; on 0 the caller has to consume something before trying again. Pointers from
// readPointer() do not survive a call, since the bytes may move.
int CABuffer::append(const char* data, int n) {
  if (!data || n <= 0) return 0;
  CATrace("Buffer...... bs %d, cs %d, sz %d.\n", capacity_, used_, n);
  // The limit is tested before growing, so the last growth may pass it. With capacity 4096, 4000
  // bytes unread and 200 new ones, the capacity becomes 4296.
  if (used_ + n >= capacity_ && capacity_ <= kGrowLimit) {
    // A bigger block: the unread bytes at its start, then the new ones.
    std::string grown(static_cast<size_t>(capacity_) + static_cast<size_t>(n) + 1, '\0');
    memcpy(grown.data(), data_.data() + readPos_, static_cast<size_t>(used_));
    memcpy(grown.data() + used_, data, static_cast<size_t>(n));
    data_.swap(grown);
    capacity_ += n;
    used_ += n;
    readPos_ = 0;
    writePos_ = used_;
    return n;
  }
  // Bytes are moved only when over half the block lies behind the read position, which keeps the
  // copying rare. With capacity 70000, read position 40000 and 30000 unread, the move leaves 40000
  // bytes free at the end.
  if (readPos_ > capacity_ / 2) {
    memmove(data_.data(), data_.data() + readPos_, static_cast<size_t>(used_));
    readPos_ = 0;
    writePos_ = used_;
  }
  const int fit = std::min(n, capacity_ - writePos_);
  if (fit <= 0) return 0;
  memcpy(data_.data() + writePos_, data, static_cast<size_t>(fit));
  writePos_ += fit;
  used_ += fit;
  data_[static_cast<size_t>(writePos_)] = '\0';
  return fit;
}

// The caller must not pass more than used(). Zero or less moves nothing, but the unread count is
// still returned.
int CABuffer::consume(int k) {
  if (k > 0) {
    readPos_ += k;
    used_ -= k;
  }
  if (readPos_ >= writePos_ || used_ <= 0) {
    // An empty buffer starts over at the front, which makes the full capacity usable without a
    // move. The zero byte overwrites the first old byte, so text must be copied before it is
    // consumed.
    readPos_ = writePos_ = used_ = 0;
    data_[0] = '\0';
  }
  return used_;
}

// ---- CAParser ----

CAParser::CAParser(CAURL* u, LTHD* l) : url(u), lthd(l ? l : HTThreadCtx_current()), input(4096) {}

// A parser owns its sink, so deleting the head of a chain deletes the whole chain.
CAParser::~CAParser() { delete sink_; }

int CAParser::consume(char* data, int length, int* done, int* close) {
  // Without a sink the bytes count as taken: the body is thrown away but still measured.
  if (!sink_) return length;
  return sink_->consume(data, length, done, close);
}

// Takes ownership of the parser; null just removes the old sink.
void CAParser::setSink(CAParser* parser) {
  delete sink_;
  sink_ = parser;
}

// ---- CAParseHTTP ----

CAParseHTTP::CAParseHTTP(CAURL* u, LTHD* l) : CAParser(u, l), headers_(HTAssoc_new()), chunkBuffer_(4096) {}

CAParseHTTP::~CAParseHTTP() { HTAssoc_delete(headers_); }

// Feeds the buffer and runs the state machine until it stops getting on, which frees room for the
// next append. Nothing has to arrive in whole lines or chunks, since the state is kept between
// calls.
int CAParseHTTP::consume(char* data, int n, int* done, int* close) {
  data[n] = '\0';
  int taken = 0;
  int idle = 0;
  // An append that takes nothing may succeed after the steps have made room; three such rounds in
  // a row end the loop, and the caller learns from the result how much was taken.
  while (taken < n && idle < 3 && !*done) {
    const int t = input.append(data + taken, n - taken);
    if (t < 0) {
      *done = *close = 1;
      break;
    }
    taken += t;
    idle = t == 0 ? idle + 1 : 0;
    while (step(done, close)) {
    }
    if (t == 0 && (state_ == STATUS_LINE || state_ == HEADERS) && input.used() >= input.capacity()) {
      // A head line longer than the buffer can ever hold.
      CATrace("Parser...... header line too long, abandoning response.\n");
      state_ = ABANDONED;
      status_ = status_ ? status_ : 500;
      // This extra step acts on the new state at once and sets both flags; otherwise the loop
      // could end without telling the caller.
      step(done, close);
    }
  }
  // Bytes behind the end of the response would be read as the next one.
  if (*done && (taken < n || input.used() > 0)) *close = 1;
  return taken;
}

// One step of the state machine; true when it got on.
bool CAParseHTTP::step(int* done, int* close) {
  const int before = state_;
  const int used = input.used();
  switch (state_) {
    case STATUS_LINE: parseStatusLine(); break;
    case HEADERS: parseHeaders(); break;
    case HEADERS_DONE:
      evaluateHeaders(close);
      chooseSink();
      break;
    // Only a state change counts here: one call already offers all it can, and bytes the sink
    // leaves wait for the next round.
    case BODY: passBody(done, close); return state_ != before;
    default:
      // An abandoned response has an unread rest of unknown size, so the buffer is dropped and the
      // connection is not reused.
      input.consume(input.used());
      *done = *close = 1;
      return false;
  }
  return state_ != before || input.used() != used;
}

void CAParseHTTP::parseStatusLine() {
  const char* text = input.readPointer();
  const char* lf = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(input.used())));
  // The line is not complete yet; nothing is consumed, so the next call sees it from its start
  // again.
  if (!lf) return;
  // The search stops at the line's end, so a blank in a later header line is not mistaken for this
  // one.
  const char* space = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(lf - text)));
  if (strncmp(text, "HTTP/", 5) != 0 || !space) {
    CATrace("Parser...... can't cope with HTTP/0.x responses.\n");
    state_ = ABANDONED;
    status_ = 500;
    return;
  }
  const char* p = space;
  while (p < lf && isBlank(*p)) ++p;
  if (p >= lf || *p == '\r') {
    CATrace("Parser...... can't cope with totally wierded-out response line.\n");
    state_ = ABANDONED;
    status_ = 500;
    return;
  }
  // For "HTTP/1.1 302 Found" p stands at the 3 and atoi stops at the blank, giving 302. Text that
  // is no number gives 0, which chooseSink abandons.
  status_ = atoi(p);
  input.consume(static_cast<int>(lf - text) + 1);
  state_ = HEADERS;
}

void CAParseHTTP::parseHeaders() {
  for (;;) {
    const char* text = input.readPointer();
    const char* lf = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(input.used())));
    if (!lf) return;
    // Copied before the consume, which may overwrite the start of the text when it empties the
    // buffer.
    std::string line(text, static_cast<size_t>(lf - text));
    input.consume(static_cast<int>(line.size()) + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line of one character ends the headers just as an empty one does.
    if (line.size() <= 1) {
      state_ = HEADERS_DONE;
      return;
    }
    // Name (with its colon) and value, split at the first blank; a line
    // written without one is split behind its colon.
    size_t cut = line.find(' ');
    size_t valueAt = cut + 1;
    if (cut == std::string::npos) {
      cut = line.find(':');
      if (cut == std::string::npos) continue;
      // The name keeps its colon because the lookups ask for names such as "Connection:". For
      // "Connection:close" the colon is at 10, so the name is the first 11 characters and the
      // value is "close".
      valueAt = ++cut;
    }
    const std::string name = line.substr(0, cut);
    const std::string value = trimmed(line.substr(valueAt));
    // The test comes before the add, so the 1001st header abandons the response.
    if (HTAssoc_count(headers_) >= kMaxHeaderLines) {
      CATrace("Parser...... too many header lines, abandoning response.\n");
      state_ = ABANDONED;
      return;
    }
    HTAssoc_add(headers_, name.c_str(), value.c_str());
    CATrace("Parser...... found header %s %s.\n", name.c_str(), value.c_str());
  }
}

// Decides how the end of the body is found and whether the connection can be kept. Chunked coding
// wins over a Content-Length; a length that is missing or malformed counts as none.
void CAParseHTTP::evaluateHeaders(int* close) {
  const char* encoding = HTAttr_value(headers_, "Transfer-Encoding:");
  const char* length = HTAttr_value(headers_, "Content-Length:");
  const char* connection = HTAttr_value(headers_, "Connection:");
  const int64_t sized = contentLengthOf(length);
  if (encoding && HTStr_caseFind(encoding, "chunked")) {
    framing_ = CHUNKED;
    CATrace("Parser...... Transfer-Encoding %s, will read chunked data.\n", encoding);
  } else if (sized >= 0) {
    framing_ = SIZED;
    contentLength_ = sized;
    CATrace("Parser...... Content-length:  %lld, Connection:  %s\n", static_cast<long long>(sized),
            connection ? connection : "");
  } else {
    // An HTTP/1.0 body without a length ends when the peer closes.
    framing_ = TO_CLOSE;
    CATrace("Parser...... No content-length, the body runs to the close.\n");
  }
  // Any value other than exactly "keep-alive", in either case of letters, asks for a close.
  // Without the header the caller's flag stays as it was.
  if (connection) *close = strcasecomp(connection, "keep-alive") == 0 ? 0 : 1;
  // Must follow the line above: even with keep-alive, nothing but the close marks the end of such
  // a body.
  if (framing_ == TO_CLOSE) *close = 1;
}

// A 200 with a content type goes on to the body, with or without a sink. Everything else ends in
// ABANDONED, also a 302 whose target was queued, so its body is not read.
void CAParseHTTP::chooseSink() {
  const CAConfig& c = caConfig();
  if (status_ == 302) {
    CATrace("Parser...... return code was 302 (will look for Location:)\n");
    if (const char* where = HTAttr_value(headers_, "Location:")) {
      std::string location(where, strcspn(where, "\r\n"));
      CATrace("Found....... location \"%s\".\n", location.c_str());
      // Asked before the URL object is built, so a full queue costs no parsing.
      if (const CAQueueRefusal refusal = CAURL_queueRefusal()) {
        CATrace(refusal == CA_QUEUE_FULL ? "Ignoring.... location URL \"%s\" (queue full).\n"
                                         : "Ignoring.... location URL \"%s\" (hit max #URLs).\n",
                location.c_str());
      } else {
        auto* found = new CAURL(location.c_str(), *url);
        if (c.debugParseUrl) {
          const std::string base = url->text();
          CATraceOrStderr("Parsed...... \"%s\" + \"%s\" --> \"%s\".\n", location.c_str(), base.c_str(), found->text());
        }
        if (found->isWanted(*url)) {
          // The queue call takes the object over; only an unwanted one is deleted here.
          CAURL_queueFound(found);
        } else {
          CATrace("Not......... interested in URL \"%s\".\n", found->text());
          delete found;
        }
      }
    }
  } else if (status_ == 200) {
    const char* type = HTAttr_value(headers_, "Content-type:");
    if (!type) {
      CATrace("Parser...... couldn't find the content-type.\n");
      state_ = ABANDONED;
      return;
    }
    // Parameters are cut off: "text/html; charset=utf-8" is compared as "text/html".
    const std::string media = trimmed(std::string(type, strcspn(type, ";")));
    if (strcasecomp(media.c_str(), "text/html") == 0) {
      CATrace("Parser...... will parse HTML body.\n");
      setSink(new CAParseHTML(url, lthd));
    } else {
      CATrace("Parser...... doesn't understand Content-type: %s\n", type);
      if (c.mirrorOn && !c.mirrorRoot.empty()) {
        CATrace("So.......... we added a binary parser.\n");
        setSink(new CAParseBinary(url));
      }
    }
    state_ = BODY;
    return;
  } else {
    CATrace("Parser...... abandoning response with RC=%d.\n", status_);
  }
  state_ = ABANDONED;
}

// Offers n bytes to the sink, with the zero byte it expects behind them.
int CAParseHTTP::offer(char* data, int n, int* done, int* close) {
  // The byte behind the block may be real data, such as the first byte after a sized body, so it
  // is put back after the call.
  const char kept = data[n];
  data[n] = '\0';
  // The base version is named explicitly because it passes the data to the sink; the plain call
  // would enter this class's own consume again.
  const int took = CAParser::consume(data, n, done, close);
  data[n] = kept;
  return std::max(0, std::min(took, n));
}

void CAParseHTTP::passBody(int* done, int* close) {
  if (framing_ == CHUNKED) {
    CATrace("HTTP........ unchunking %d bytes data into the buffer.\n", input.used());
    unchunk(done, close);
    return;
  }
  if (framing_ == TO_CLOSE) {
    // *done is not set here: the end shows only in the connection closing, which the caller sees.
    if (input.used() > 0) input.consume(offer(input.readPointer(), input.used(), done, close));
    return;
  }
  // A length of 0 leaves nothing to offer; the next step ends the response through ABANDONED,
  // which also closes the connection.
  if (contentLength_ <= 0) {
    state_ = ABANDONED;
    return;
  }
  // Never offers bytes beyond the body: with length 100, 80 passed and 50 buffered, n is 20. The
  // other 30 stay in the buffer and make consume set *close.
  const int n = static_cast<int>(std::min<int64_t>(input.used(), contentLength_ - passed_));
  CATrace("HTTP........ parser sending %u bytes to its sink, (%lld/%lld) .\n", static_cast<unsigned>(n),
          static_cast<long long>(passed_), static_cast<long long>(contentLength_));
  const int took = n > 0 ? offer(input.readPointer(), n, done, close) : 0;
  input.consume(took);
  // Counts what the sink took, not what it was offered, so a remainder is offered again.
  passed_ += took;
  CATrace("HTTP........ the sink eat %d bytes, %lld bytes more wanted.\n", took,
          static_cast<long long>(contentLength_ - passed_));
  if (passed_ == contentLength_) *done = 1;
}

// Passes on the decoded bytes; those the sink does not take stay for the next offer.
void CAParseHTTP::offerChunks(int* done, int* close) {
  if (chunkBuffer_.used() > 0) {
    chunkBuffer_.consume(offer(chunkBuffer_.readPointer(), chunkBuffer_.used(), done, close));
  }
}

// The chunk decoder over the buffered bytes; a scan that reaches their end
// resumes with the next data in the state it reached.
void CAParseHTTP::unchunk(int* done, int* close) {
  // The pointer stays valid through the whole scan because the input is neither appended to nor
  // consumed before the end.
  char* d = input.readPointer();
  const int n = input.used();
  int i = 0;
  // The body "5 CR LF hello CR LF 0 CR LF CR LF" passes through states 3, 4, 5, 6, 8, 9, 3, 4, 5,
  // 10 and 11. Some states change without advancing i, so that the next state sees the same
  // character.
  while (i < n && !*done) {
    const char ch = d[i];
    switch (chunkState_) {
      case 3: {
        const int digit = hexValue(ch);
        if (digit >= 0 && hexCount_ < 32) {
          hexDigits_[hexCount_++] = ch;
          ++i;
          // Leaves the switch to fetch the next digit; the 32nd falls through and the size is
          // worked out from what was collected.
          if (hexCount_ < 32) break;
          CATrace("HTTP........ the hexstring is too long!\n");
        }
        if (hexCount_ == 0) {
          CATrace("HTTP........ no chunk size, drop!\n");
          *done = *close = 1;
          break;
        }
        // Read without overflow: any size past the limit is too big.
        int64_t size = 0;
        for (int k = 0; k < hexCount_; ++k) {
          // The digits "1A3" give 1, 26 and 419. Once past the limit the size stops growing, so it
          // cannot overflow however many digits follow.
          if (size <= CA_CHUNK_MAX) size = size * 16 + hexValue(hexDigits_[k]);
        }
        // Cleared for the next chunk, whose digits are collected from the start.
        hexCount_ = 0;
        memset(hexDigits_, 0, sizeof hexDigits_);
        if (size > CA_CHUNK_MAX) {
          CATrace("HTTP........ the Chunk size is too big, drop!\n");
          *done = *close = 1;
          break;
        }
        chunkLeft_ = size;
        CATrace("HTTP........ get chunk size = %d.\n", static_cast<int>(size));
        chunkState_ = 4;
        break;
      }
      case 4:  // the rest of the size line up to its CR (a bare LF ends it too)
      case 8:  // the CR after the chunk's data
        // Other characters are skipped, so an extension behind the chunk size is ignored.
        ++i;
        if (ch == '\r') {
          chunkState_ = chunkState_ == 4 ? 5 : 9;
        } else if (ch == '\n') {
          // After the data comes the next size line. After a size line, size 0 leads to the
          // trailer and any other to the data.
          chunkState_ = chunkState_ == 8 ? 3 : chunkLeft_ == 0 ? 10 : 6;
        }
        break;
      case 5:
      case 9:
        ++i;
        if (ch == '\n') chunkState_ = chunkState_ == 9 ? 3 : chunkLeft_ == 0 ? 10 : 6;
        break;
      case 6: {
        // At least 1, since a chunk of size 0 does not get here and i is below n; so a 0 from
        // append means a full buffer.
        const int take = static_cast<int>(std::min<int64_t>(chunkLeft_, n - i));
        int t = chunkBuffer_.append(d + i, take);
        if (t == 0) {
          // Decoded bytes collect until the buffer is full, then the sink makes room. If it takes
          // too little for the retry to store anything, the response is given up.
          offerChunks(done, close);
          t = chunkBuffer_.append(d + i, take);
        }
        if (t <= 0) {
          *done = *close = 1;
          break;
        }
        i += t;
        chunkLeft_ -= t;
        if (chunkLeft_ == 0) chunkState_ = 8;
        break;
      }
      case 10:  // after the last chunk: the empty line, or a trailer line
      case 11:  // its CR was seen
        if (ch == '\r' && chunkState_ == 10) {
          ++i;
          chunkState_ = 11;
        } else if (ch == '\n') {
          ++i;
          // The last decoded bytes must go out before *done is set, because the scan ends there.
          offerChunks(done, close);
          *done = 1;
          chunkState_ = 3;
        } else {
          // The character is not consumed: it already belongs to a trailer line.
          chunkState_ = 12;
        }
        break;
      case 12: chunkState_ = 13; break;
      case 13:  // a trailer line up to its CR
        if (ch == '\r') {
          // The CR is left for state 14, which skips everything through the LF.
          chunkState_ = 14;
        } else {
          ++i;
          if (ch == '\n') chunkState_ = 10;
        }
        break;
      default:  // 14: through the LF that ends the trailer line
        ++i;
        // Back to 10, where either the closing empty line or another trailer line follows.
        if (ch == '\n') chunkState_ = 10;
        break;
    }
  }
  // Only scanned bytes are removed. What lies behind the final empty line stays and tells consume
  // to close the connection.
  input.consume(i);
}
