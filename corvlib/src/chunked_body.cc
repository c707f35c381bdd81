// The strict decoder of chunked request bodies.
#include "corvlib/chunked_body.h"

#include "corvlib/input.h"

namespace {

// Longest size line (size, blanks and extensions), longest trailer section,
// and most significant hexadecimal digits of a size (sizes below 2^60).
constexpr size_t kSizeLineMax = 4096;
constexpr size_t kTrailerMax = 64 * 1024;
// Fifteen digits of 4 bits make 60 bits, so the sum in HTChunked_feed cannot overflow its 64-bit
// size.
constexpr int kSizeDigitsMax = 15;

// The order matters: HTChunked_feed tests ranges of these values to decide which bytes count
// towards the size line and trailer limits. A new state must go inside or outside those ranges on
// purpose.
enum State {
  kSizeStart,   // the first character of a size line: a digit
  kSizeDigits,  // more digits, or what ends them
  kSizeBlank,   // blanks after the size
  kExtension,   // a chunk extension, up to the line end
  kSizeLf,      // the LF after the CR of a size line
  kData,        // chunk data
  kDataCr,      // the line end after chunk data
  kDataLf,
  kTrailerStart,  // the start of a trailer line, or of the closing empty line
  kTrailerLine,
  kTrailerLf,
  kEndLf,  // the LF of the closing empty line
  kDone,
  kBad,
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs at the line end of each size line. Size 0 marks the last chunk, which has no data, so the
// trailer section follows at once.
void sizeDone(HTChunkedReader* r) {
  r->lineBytes = 0;
  if (r->size == 0) {
    r->state = kTrailerStart;
  } else {
    r->left = r->size;
    r->state = kData;
  }
}

}  // namespace

void HTChunked_init(HTChunkedReader* r) {
  if (!r) return;
  *r = HTChunkedReader{};
  r->state = kSizeStart;
}

// Works through the input one byte at a time, except for chunk data, and keeps all progress in the
// reader, so a body may be split between calls at any byte. The count in used includes the byte
// that ended the call, even a refused one.
int HTChunked_feed(HTChunkedReader* r, const char* data, size_t length, size_t* used, HTChunkedSink sink,
                   void* context) {
  size_t i = 0;
  auto result = [&](int rc) {
    if (used) *used = i;
    return rc;
  };
  if (!r) return result(HT_CHUNKED_BAD);
  // A finished reader takes nothing more, so bytes after the body stay with the caller.
  if (r->state == kDone) return result(HT_CHUNKED_DONE);
  auto bad = [&] {
    r->state = kBad;
    return result(HT_CHUNKED_BAD);
  };
  while (i < length) {
    if (r->state == kBad) return bad();
    char c = data[i];
    if (r->state == kData) {
      size_t n = length - i;
      // Data is passed on in pieces as it arrives: with 10 bytes left and 4 at hand, the sink gets
      // 4 and 6 remain.
      if (r->left < n) n = static_cast<size_t>(r->left);
      r->left -= n;
      r->dataBytes += n;
      if (r->left == 0) r->state = kDataCr;
      i += n;
      // State and position have already moved past this piece, so a sink that stops the decoding
      // has still used it up.
      if (sink && !sink(data + i - n, n, context)) return result(HT_CHUNKED_STOPPED);
      continue;
    }
    ++i;
    if (r->state <= kSizeLf && ++r->lineBytes > kSizeLineMax) return bad();
    // Unlike lineBytes, this count is not reset between lines, so the limit covers the whole
    // trailer section.
    if (r->state >= kTrailerStart && r->state <= kTrailerLf && ++r->trailerBytes > kTrailerMax) return bad();
    switch (r->state) {
      case kSizeStart:
      case kSizeDigits: {
        int v = hexValue(c);
        if (v >= 0) {
          // Leading zeros do not count as digits: "001A" has two and gives 1 * 16 + 10 = 26. The
          // size line limit still bounds how many zeros there can be.
          if (r->digits > 0 || v > 0) ++r->digits;
          if (r->digits > kSizeDigitsMax) return bad();
          r->size = r->size * 16 + static_cast<uint64_t>(v);
          r->state = kSizeDigits;
        } else if (r->state == kSizeStart) {
          // A size line needs at least one digit, so an empty line or a leading blank is refused.
          return bad();
        } else if (c == ' ' || c == '\t') {
          r->state = kSizeBlank;
        } else if (c == ';') {
          r->state = kExtension;
        } else if (c == '\r') {
          r->state = kSizeLf;
        } else if (c == '\n') {
          sizeDone(r);
        } else {
          return bad();
        }
        break;
      }
      case kSizeBlank:
        if (c == ';') {
          r->state = kExtension;
        } else if (c == '\r') {
          r->state = kSizeLf;
        } else if (c == '\n') {
          // A bare LF ends the line just as CR LF does, while a CR must be followed by LF.
          sizeDone(r);
        } else if (c != ' ' && c != '\t') {
          // Once a blank has ended the size, another digit is an error, so "1 2" is not read as
          // 12.
          return bad();
        }
        break;
      case kExtension:
        if (c == '\r') {
          r->state = kSizeLf;
        } else if (c == '\n') {
          sizeDone(r);
        } else if (c == '\0') {
          return bad();
        }
        break;
      case kSizeLf:
        if (c != '\n') return bad();  // a bare CR
        sizeDone(r);
        break;
      case kDataCr:
        // Data must be followed directly by a line end; anything else means the stated size and
        // the data disagree.
        if (c == '\r') {
          r->state = kDataLf;
        } else if (c == '\n') {
          r->state = kSizeStart;
        } else {
          return bad();
        }
        break;
      case kDataLf:
        if (c != '\n') return bad();
        r->state = kSizeStart;
        break;
      case kTrailerStart:
        if (c == '\r') {
          r->state = kEndLf;
        } else if (c == '\n') {
          r->state = kDone;
          return result(HT_CHUNKED_DONE);
        } else if (c == '\0') {
          return bad();
        } else {
          r->state = kTrailerLine;
        }
        break;
      case kTrailerLine:
        if (c == '\r') {
          r->state = kTrailerLf;
        } else if (c == '\n') {
          r->state = kTrailerStart;
        } else if (c == '\0') {
          return bad();
        }
        break;
      case kTrailerLf:
        if (c != '\n') return bad();
        r->state = kTrailerStart;
        break;
      case kEndLf:
        if (c != '\n') return bad();
        r->state = kDone;
        return result(HT_CHUNKED_DONE);
      default: return bad();
    }
    // Clears the previous chunk's size before the next size line, as the digits are added onto it.
    if (r->state == kSizeStart) {
      r->size = 0;
      r->digits = 0;
      r->lineBytes = 0;
    }
  }
  return result(HT_CHUNKED_MORE);
}

int HTInput_readChunked(HTBuffer* buffer, HTChunkedSink sink, void* context) {
  return HTInput_readChunkedBody(buffer, sink, context, nullptr);
}

int HTInput_readChunkedBody(HTBuffer* buffer, HTChunkedSink sink, void* context, LTHD* lthd) {
  HTChunkedReader reader;
  HTChunked_init(&reader);
  for (;;) {
    int n = 0;
    const char* data = HTInput_peekBody(buffer, &n, lthd);
    // Input that ends before the closing empty line is reported as broken, even if all chunk data
    // has arrived.
    if (!data || n <= 0) return HT_CHUNKED_BROKEN;
    size_t used = 0;
    int rc = HTChunked_feed(&reader, data, static_cast<size_t>(n), &used, sink, context);
    // Only the used bytes are consumed, and before the result is examined, so whatever follows the
    // body stays in the buffer for the next reader.
    HTInput_consume(buffer, used);
    if (rc != HT_CHUNKED_MORE) return rc;
  }
}
