// Request input buffers over client sockets.
#include "corvlib/input.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/socket.h"

namespace {
constexpr size_t kInitialSize = 16 * 1024;
// Longest line read whatever the configuration says: a request line or a
// header line longer than this is refused.
constexpr size_t kHardLineCap = 64 * 1024;
}  // namespace

struct HTBuffer {
  HTSocket* socket;
  char* data;
  size_t capacity;
  size_t start;  // first unconsumed byte
  size_t end;    // one past the last buffered byte
  uint64_t received;
  int failed;  // the last read failed (as opposed to reaching the end)
  int fixed;   // holds given bytes and reads from no socket: its input ends after them
};

namespace {

// Makes room behind `end`: compacts, or grows when the buffer is full.
void makeRoom(HTBuffer* b) {
  if (b->start > 0 && b->start == b->end) {
    b->start = b->end = 0;
  }
  if (b->capacity - b->end < 1024 && b->start > 0) {
    memmove(b->data, b->data + b->start, b->end - b->start);
    b->end -= b->start;
    b->start = 0;
  }
  if (b->end == b->capacity) {
    size_t cap = b->capacity * 2;
    b->data = static_cast<char*>(HT_REALLOC(b->data, cap));
    b->capacity = cap;
  }
}

// Reads more bytes behind `end` (with `now`, only what has arrived).
// Returns the count read, 0 at the end of input, -1 on error (errno
// EAGAIN: nothing has arrived yet).
long fill(HTBuffer* b, bool now = false) {
  if (!b->socket) {
    if (b->fixed) return 0;
    b->failed = 1;
    errno = ENOTCONN;
    return -1;
  }
  makeRoom(b);
  long n = now ? HTSocket_readNow(b->socket, b->data + b->end, b->capacity - b->end)
               : HTSocket_read(b->socket, b->data + b->end, b->capacity - b->end);
  if (n > 0) {
    b->end += static_cast<size_t>(n);
    b->received += static_cast<uint64_t>(n);
  } else if (n < 0 && !(now && errno == EAGAIN)) {
    b->failed = 1;
  }
  return n;
}

std::atomic<int (*)(LTHD*)> g_clientReadStart{nullptr};
std::atomic<void (*)(LTHD*)> g_clientReadStop{nullptr};

// The client-read timer for the time the guard lives, when the read may
// have to wait for the socket: no byte is buffered (a block), or no line
// end (a line).
class ClientReadTimer {
 public:
  ClientReadTimer(HTBuffer* b, LTHD* lthd, bool line) {
    if (!lthd || !b) return;
    if (line ? memchr(b->data + b->start, '\n', b->end - b->start) != nullptr : b->end > b->start) return;
    if (!line && b->socket && b->socket->io->pending(b->socket) > 0) return;
    int (*start)(LTHD*) = g_clientReadStart.load();
    stop_ = g_clientReadStop.load();
    if (start && stop_ && start(lthd)) lthd_ = lthd;
  }
  ~ClientReadTimer() {
    if (lthd_) stop_(lthd_);
  }
  ClientReadTimer(const ClientReadTimer&) = delete;
  ClientReadTimer& operator=(const ClientReadTimer&) = delete;

 private:
  LTHD* lthd_ = nullptr;
  void (*stop_)(LTHD*) = nullptr;
};

}  // namespace

void HTLib_setClientReadTimer(int (*start)(LTHD*), void (*stop)(LTHD*)) {
  g_clientReadStart.store(start);
  g_clientReadStop.store(stop);
}

const char* HTInput_readBody(HTBuffer* buffer, int* length, LTHD* lthd) {
  ClientReadTimer timer(buffer, lthd, false);
  return HTInput_read(buffer, length);
}

int HTInput_readBodyLine(HTBuffer* buffer, size_t limit, char** line, size_t* length, LTHD* lthd) {
  ClientReadTimer timer(buffer, lthd, true);
  return HTInput_readLine(buffer, limit, line, length, lthd);
}

const char* HTInput_peekBody(HTBuffer* buffer, int* length, LTHD* lthd) {
  ClientReadTimer timer(buffer, lthd, false);
  return HTInput_peek(buffer, length);
}

HTBuffer* HTBuffer_get(int, int) {
  auto* b = static_cast<HTBuffer*>(calloc(1, sizeof(HTBuffer)));
  if (!b) return nullptr;
  b->data = static_cast<char*>(malloc(kInitialSize));
  if (!b->data) {
    free(b);
    return nullptr;
  }
  b->capacity = kInitialSize;
  return b;
}

HTBuffer* HTBuffer_fromBytes(const char* data, size_t length) {
  auto* b = static_cast<HTBuffer*>(calloc(1, sizeof(HTBuffer)));
  if (!b) return nullptr;
  b->data = static_cast<char*>(malloc(length + 1));
  if (!b->data) {
    free(b);
    return nullptr;
  }
  if (length) memcpy(b->data, data, length);
  b->data[length] = '\0';
  b->capacity = length + 1;
  b->end = length;
  b->received = length;
  b->fixed = 1;
  return b;
}

void HTBuffer_put(HTBuffer* buffer) {
  if (!buffer) return;
  free(buffer->data);
  free(buffer);
}

uint64_t HTBuffer_size(const HTBuffer* buffer) { return buffer ? buffer->received : 0; }

void HTInput_countReceived(LTHD* lthd, int64_t bytes) {
  if (lthd && bytes > 0) lthd->HTClientBytesReceived += bytes;
}
HTSocket* HTBuffer_socket(const HTBuffer* buffer) { return buffer ? buffer->socket : nullptr; }

void HTInput_attach(HTBuffer* buffer, HTSocket* socket) {
  if (!buffer) return;
  buffer->socket = socket;
  buffer->start = buffer->end = 0;
  buffer->received = 0;
  buffer->failed = 0;
  buffer->fixed = 0;
  // A buffer grown by one long request goes back to its normal size.
  if (buffer->capacity > kInitialSize * 4) {
    free(buffer->data);
    buffer->data = static_cast<char*>(HT_MALLOC(kInitialSize));
    buffer->capacity = kInitialSize;
  }
}

int HTInput_pending(HTBuffer* buffer, int* count) {
  int n = 0;
  if (buffer) {
    n = static_cast<int>(buffer->end - buffer->start);
    if (buffer->socket) n += buffer->socket->io->pending(buffer->socket);
  }
  if (count) *count = n;
  return n;
}

const char* HTInput_view(HTBuffer* b, size_t* length) {
  if (!b) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = b->end - b->start;
  return b->data + b->start;
}

namespace {

// Reads what has arrived without waiting until the unconsumed bytes reach
// `until`; with `drain` false it also stops after a read that did not fill
// the room it had: a stream socket hands over everything it holds up to
// the length asked for, so asking again would only meet EAGAIN. Bytes a
// TLS layer still holds are read on either way.
int fillArrived(HTBuffer* b, size_t until, bool drain) {
  if (!b) return HT_FILL_ERROR;
  while (b->end - b->start < until) {
    makeRoom(b);
    const size_t room = b->capacity - b->end;
    long got = fill(b, true);
    if (got == 0) return HT_FILL_EOF;
    if (got < 0) return errno == EAGAIN ? HT_FILL_WAIT : HT_FILL_ERROR;
    if (!drain && static_cast<size_t>(got) < room && b->end - b->start < until &&
        b->socket->io->pending(b->socket) == 0)
      return HT_FILL_WAIT;
  }
  return HT_FILL_FULL;
}

}  // namespace

int HTInput_fillNow(HTBuffer* b, size_t until) { return fillArrived(b, until, true); }

int HTInput_fillArrived(HTBuffer* b, size_t until) { return fillArrived(b, until, false); }

int HTInput_readLine(HTBuffer* b, size_t limit, char** line, size_t* length, LTHD* lthd) {
  if (line) *line = nullptr;
  if (length) *length = 0;
  if (!b) return HT_INPUT_ERROR;
  size_t cap = limit && limit < kHardLineCap ? limit : kHardLineCap;
  size_t scanned = 0;
  for (;;) {
    char* begin = b->data + b->start;
    size_t avail = b->end - b->start;
    auto* lf = static_cast<char*>(memchr(begin + scanned, '\n', avail - scanned));
    if (lf) {
      size_t n = static_cast<size_t>(lf - begin);
      size_t consumed = n + 1;
      if (n > 0 && begin[n - 1] == '\r') --n;
      if (n > cap) {
        b->start += consumed;
        return HT_INPUT_TOOLONG;
      }
      char* text = static_cast<char*>(HTPool_alloc(n + 1, lthd));
      memcpy(text, begin, n);
      text[n] = '\0';
      b->start += consumed;
      if (line) *line = text;
      if (length) *length = n;
      return HT_INPUT_OK;
    }
    scanned = avail;
    if (avail > cap + 1) return HT_INPUT_TOOLONG;
    // fill may move the unconsumed bytes to the front; `scanned` is relative to start.
    long got = fill(b);
    if (got == 0) {
      // The peer ended the input inside a line: the partial line is dropped.
      b->start = b->end;
      return avail == 0 ? HT_INPUT_EOF : HT_INPUT_ERROR;
    }
    if (got < 0) return HT_INPUT_ERROR;
  }
}

const char* HTInput_read(HTBuffer* b, int* length) {
  int want = length ? *length : 0;
  if (length) *length = 0;
  if (!b) return nullptr;
  if (b->end == b->start) {
    b->start = b->end = 0;
    long got = fill(b);
    if (got <= 0) return nullptr;
  }
  size_t avail = b->end - b->start;
  size_t n = want > 0 && static_cast<size_t>(want) < avail ? static_cast<size_t>(want) : avail;
  const char* p = b->data + b->start;
  b->start += n;
  if (length) *length = static_cast<int>(n);
  return p;
}

long HTInput_drain(HTBuffer* b, int* count) {
  int want = count ? *count : 0;
  if (count) *count = 0;
  if (!b || want <= 0) return 0;
  int n = want;
  const char* p = HTInput_read(b, &n);
  if (!p) return b->failed ? -1 : 0;
  if (count) *count = n;
  return n;
}

const char* HTInput_peek(HTBuffer* b, int* length) {
  if (length) *length = 0;
  if (!b) return nullptr;
  if (b->end == b->start) {
    b->start = b->end = 0;
    if (fill(b) <= 0) return nullptr;
  }
  size_t avail = b->end - b->start;
  if (length) *length = avail > INT_MAX ? INT_MAX : static_cast<int>(avail);
  return b->data + b->start;
}

void HTInput_consume(HTBuffer* b, size_t n) {
  if (!b) return;
  size_t avail = b->end - b->start;
  b->start += n < avail ? n : avail;
}
