// Response stream helpers and the client writer over a socket.
#include "corvlib/stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"

namespace {

// Carries an HTTP reply from heads and body blocks down to a client socket, through streams that
// dispatch on a class table. The stream at the bottom collects small blocks in a 16 KiB buffer;
// classes above it can use the pass functions to hand calls to their target. A head is parsed or
// built as a list of lines, edited there, then written through the same stream calls as the body.
// File content goes by sendfile when the writer sits directly on a plain socket, and otherwise is
// read and pushed in blocks. A failed send marks the writer broken, and later blocks and flushes
// then fail.
constexpr int kWriterBuffer = 16 * 1024;
constexpr int kWriterIdentity = 1;

// base must stay the first member, because writerOf casts the HTRespStream pointer straight back.
// The first `used` bytes of buffer are accepted but not yet sent, with used between 0 and
// kWriterBuffer; written counts bytes already sent.
struct SocketWriter {
  HTRespStream base;
  HTSocket* socket;
  LTHD* lthd;
  char* buffer;
  int used;
  int broken;
  int64_t written;
  int dontBuffer;  // HTMSG_DONT_BUFFER: every block goes out at once
  int closeAfter;  // HTMSG_CLOSE_CONNECTION was received
};

// Valid only for a stream whose cls is kSocketWriterClass. The public functions compare cls before
// they cast; the class's own methods rely on the dispatch.
SocketWriter* writerOf(HTRespStream* s) { return reinterpret_cast<SocketWriter*>(s); }

// Bytes that reached the client's socket.
void wrote(SocketWriter* w, int64_t n) {
  w->written += n;
  HTOutput_countSent(w->lthd, n);
}

// Runs before anything that bypasses the buffer, so bytes leave in the order they were put. A
// broken writer fails here even with nothing buffered.
int flush(SocketWriter* w) {
  if (w->broken) return HT_STREAM_ERROR;
  if (w->used == 0) return HT_STREAM_OK;
  long n = HTSocket_writeAll(w->socket, w->buffer, static_cast<size_t>(w->used));
  // Cleared before the result is tested, so bytes of a failed send are not offered again.
  w->used = 0;
  if (n < 0) {
    w->broken = 1;
    return HT_STREAM_ERROR;
  }
  wrote(w, n);
  return HT_STREAM_OK;
}

// Sends part of a file straight to the writer's socket; bytes sent, or -1.
long writerSendFile(SocketWriter* w, int fd, int64_t offset, int64_t length) {
  // A buffered head has to leave before the file's bytes. This is the one place that returns -1; a
  // failure further down returns the bytes sent so far.
  if (flush(w) != HT_STREAM_OK) return -1;
  off_t at = static_cast<off_t>(offset);
  int64_t done = 0;
  while (done < length) {
    // One call asks for at most 1 GiB, so a 2.5 GiB range needs at least three. sendfile advances
    // `at` itself, which lets a partial send resume at the right offset.
    size_t chunk = static_cast<size_t>(length - done > (1 << 30) ? (1 << 30) : length - done);
    ssize_t n = sendfile(w->socket->fd, fd, &at, chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range did: the loop stops without marking the writer
    // broken, and the caller notices the short count.
    if (n <= 0) {
      if (n < 0) {
        w->socket->lastError = errno;
        w->broken = 1;
      }
      break;
    }
    done += n;
    wrote(w, n);
  }
  return static_cast<long>(done);
}

// Picks one of three ways by size. With 10000 bytes buffered, a block of 5000 is appended (15000);
// a further 3000 would pass 16384, so the 15000 are flushed and the 3000 start a new buffer; a
// block of 20000 is sent directly behind whatever is buffered.
int writerBlock(HTRespStream* s, const char* data, int length) {
  SocketWriter* w = writerOf(s);
  if (w->broken) return HT_STREAM_ERROR;
  if (!data || length <= 0) return HT_STREAM_OK;
  if (w->used + length <= kWriterBuffer) {
    memcpy(w->buffer + w->used, data, static_cast<size_t>(length));
    w->used += length;
    return w->dontBuffer ? flush(w) : HT_STREAM_OK;
  }
  if (length >= kWriterBuffer) {
    // What is buffered (a reply's head, say) and the large block go out
    // together, in one send where the socket allows it.
    size_t sent = 0;
    long n = HTSocket_writeAll2(w->socket, w->buffer, static_cast<size_t>(w->used), data, static_cast<size_t>(length),
                                &sent);
    w->used = 0;
    // Counted before the failure test, so that a part reported in `sent` is not lost from the
    // totals.
    wrote(w, static_cast<int64_t>(sent));
    if (n < 0) {
      w->broken = 1;
      return HT_STREAM_ERROR;
    }
    return HT_STREAM_OK;
  }
  // Not reached with dontBuffer set: that mode leaves used at 0 after every block, so any block
  // below 16384 bytes takes the first branch.
  if (flush(w) != HT_STREAM_OK) return HT_STREAM_ERROR;
  memcpy(w->buffer, data, static_cast<size_t>(length));
  w->used = length;
  return HT_STREAM_OK;
}

int writerString(HTRespStream* s, const char* text) {
  return text ? writerBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int writerCharacter(HTRespStream* s, int c) {
  char ch = static_cast<char>(c);
  return writerBlock(s, &ch, 1);
}

// Sends the remainder but releases no memory and leaves the socket open; writer and buffer came
// from the pool.
int writerFree(HTRespStream* s) { return flush(writerOf(s)); }

// Drops what is still buffered. Bytes sent earlier stay sent and counted, and the writer is not
// marked broken.
int writerAbort(HTRespStream* s) {
  writerOf(s)->used = 0;
  return HT_STREAM_OK;
}

int writerQuery(HTRespStream*, int* out) {
  if (out) *out = 0;
  return HT_STREAM_OK;
}

int writerMessage(HTRespStream* s, int code, void* arg) {
  SocketWriter* w = writerOf(s);
  switch (code) {
    case HTMSG_IDENTIFY:
      if (arg) *static_cast<int*>(arg) = kWriterIdentity;
      return HT_STREAM_OK;
    case HTMSG_CONTINUE: {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      // Earlier output must go first. The interim reply then skips the buffer, because the client
      // may be waiting for it before sending its body; its 25 bytes count as written.
      if (flush(w) != HT_STREAM_OK) return HT_STREAM_ERROR;
      long n = HTSocket_writeAll(w->socket, kContinue, sizeof kContinue - 1);
      if (n < 0) {
        w->broken = 1;
        return HT_STREAM_ERROR;
      }
      wrote(w, n);
      return HT_STREAM_OK;
    }
    case HTMSG_BYTES_BODY:
    case HTMSG_BYTES_TOTAL:
      // arg must point to an int64_t here, while the identify and error queries write an int.
      if (arg) *static_cast<int64_t*>(arg) = w->written + w->used;
      return HT_STREAM_OK;
    // Flushing at once keeps bytes buffered under the old mode from waiting for the next block.
    case HTMSG_DONT_BUFFER: w->dontBuffer = 1; return flush(w);
    case HTMSG_FLUSH: return flush(w);
    case HTMSG_CLOSE_CONNECTION: w->closeAfter = 1; return HT_STREAM_OK;
    case HTMSG_ERROR_QUERY:
      // A healthy writer leaves *arg untouched, so the caller has to set it beforehand.
      if (arg && w->broken) *static_cast<int*>(arg) = -1;
      return HT_STREAM_OK;
    default: return HT_STREAM_OK;
  }
}

int writerHeaders(HTRespStream* s, HTRespHead* head) { return HTRespHead_write(s, head); }

}  // namespace

// Works on any stream, since it uses only the class's put functions. Stored lines already carry
// their CRLF and go out unchanged; the final CRLF is the empty line that ends the head. A missing
// head writes nothing and counts as success.
int HTRespHead_write(HTRespStream* s, const HTRespHead* head) {
  if (!s || !head) return HT_STREAM_OK;
  if (head->statusLine && s->cls->put_string(s, head->statusLine) != HT_STREAM_OK) return HT_STREAM_ERROR;
  HTList* cur = head->lines;
  while (void* line = HTList_nextObject(&cur)) {
    if (s->cls->put_string(s, static_cast<const char*>(line)) != HT_STREAM_OK) return HT_STREAM_ERROR;
  }
  return s->cls->put_block(s, "\r\n", 2);
}

namespace {

// The address of this table also serves as the type test for a socket writer, so it must remain a
// single object.
const HTRespStreamClass kSocketWriterClass = {
    .name = "SocketWriter",
    .free = writerFree,
    .abort = writerAbort,
    .put_character = writerCharacter,
    .put_string = writerString,
    .put_block = writerBlock,
    .query = writerQuery,
    .message = writerMessage,
    .put_headers = writerHeaders,
};

}  // namespace

HTRespStream* HTRespStream_forSocket(HTSocket* socket, LTHD* lthd) {
  if (!socket) return nullptr;
  auto* w = static_cast<SocketWriter*>(HTPool_calloc(1, sizeof(SocketWriter), lthd));
  // The zeroed allocation already gives an empty, unbroken, buffering writer, so only the pointers
  // need setting.
  w->base.cls = &kSocketWriterClass;
  w->socket = socket;
  w->lthd = lthd;
  w->buffer = static_cast<char*>(HTPool_alloc(kWriterBuffer, lthd));
  return &w->base;
}

// Expects the bottom stream itself: a stream of another class stacked on the writer yields 0,
// whatever the state below.
int HTRespStream_broken(HTRespStream* bottom) {
  return bottom && bottom->cls == &kSocketWriterClass ? writerOf(bottom)->broken : 0;
}

int64_t HTRespStream_bytesWritten(HTRespStream* bottom) {
  if (!bottom || bottom->cls != &kSocketWriterClass) return 0;
  // Includes bytes still waiting: 20000 sent and 300 buffered give 20300.
  return writerOf(bottom)->written + writerOf(bottom)->used;
}

int HTRespStream_closeRequested(HTRespStream* bottom) {
  return bottom && bottom->cls == &kSocketWriterClass ? writerOf(bottom)->closeAfter : 0;
}

// This and the wrappers below turn a missing stream into an error, which is how most pass
// functions cope with a missing target.
int HTRespStream_putBlock(HTRespStream* s, const char* data, int length) {
  return s ? s->cls->put_block(s, data, length) : HT_STREAM_ERROR;
}
int HTRespStream_putString(HTRespStream* s, const char* text) {
  return s ? s->cls->put_string(s, text) : HT_STREAM_ERROR;
}
int HTRespStream_free(HTRespStream* s) { return s ? s->cls->free(s) : HT_STREAM_ERROR; }
int HTRespStream_abort(HTRespStream* s) { return s ? s->cls->abort(s) : HT_STREAM_ERROR; }
int HTRespStream_message(HTRespStream* s, int code, void* arg) {
  return s ? s->cls->message(s, code, arg) : HT_STREAM_ERROR;
}
int HTRespStream_putHeaders(HTRespStream* s, HTRespHead* head) {
  return s ? s->cls->put_headers(s, head) : HT_STREAM_ERROR;
}

int HTRespStream_passFree(HTRespStream* s) { return HTRespStream_free(s->target); }
int HTRespStream_passAbort(HTRespStream* s) { return HTRespStream_abort(s->target); }
// Characters and queries have no null-checking wrapper, so these pass functions test the target
// themselves.
int HTRespStream_passCharacter(HTRespStream* s, int c) {
  return s->target ? s->target->cls->put_character(s->target, c) : HT_STREAM_ERROR;
}
int HTRespStream_passString(HTRespStream* s, const char* text) { return HTRespStream_putString(s->target, text); }
int HTRespStream_passBlock(HTRespStream* s, const char* data, int length) {
  return HTRespStream_putBlock(s->target, data, length);
}
int HTRespStream_passQuery(HTRespStream* s, int* out) {
  return s->target ? s->target->cls->query(s->target, out) : HT_STREAM_ERROR;
}
int HTRespStream_passMessage(HTRespStream* s, int code, void* arg) {
  return HTRespStream_message(s->target, code, arg);
}
int HTRespStream_passHeaders(HTRespStream* s, HTRespHead* head) { return HTRespStream_putHeaders(s->target, head); }

int HTOutput_sendFileRange(int fd, int64_t offset, int64_t length, HTRespStream* stream, int64_t* counter, LTHD*) {
  if (!stream || fd < 0 || offset < 0) return HT_STREAM_ERROR;
  if (length <= 0) return HT_STREAM_OK;
  if (stream->cls == &kSocketWriterClass) {
    SocketWriter* w = writerOf(stream);
    if (w->broken) return HT_STREAM_ERROR;
    // sendfile hands file bytes to the descriptor directly, so it must not be used where TLS or
    // another io layer has to process them. Such sockets take the copying loop.
    if (w->socket && w->socket->fd >= 0 && !w->socket->tls && w->socket->io == HTSocket_plainIo()) {
      long sent = writerSendFile(w, fd, offset, length);
      // Bytes sent before a failure are counted too, so the counter can grow although the result
      // is an error.
      if (sent > 0 && counter) *counter += sent;
      return sent == length ? HT_STREAM_OK : HT_STREAM_ERROR;
    }
  }
  char buffer[64 * 1024];
  int64_t done = 0;
  while (done < length) {
    size_t want =
        static_cast<size_t>(length - done > static_cast<int64_t>(sizeof buffer) ? sizeof buffer : length - done);
    // pread takes an explicit offset and leaves the descriptor's position alone. A range of 150000
    // bytes is read as 65536, 65536 and 18928 when each read is full.
    ssize_t n = pread(fd, buffer, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file inside the range is an error as well, since the promised length cannot be met.
    if (n <= 0) return HT_STREAM_ERROR;
    if (HTRespStream_putBlock(stream, buffer, static_cast<int>(n)) != HT_STREAM_OK) return HT_STREAM_ERROR;
    if (counter) *counter += n;
    done += n;
  }
  return HT_STREAM_OK;
}

void HTOutput_countSent(LTHD* lthd, int64_t bytes) {
  if (lthd && bytes > 0) lthd->HTClientBytesSent += bytes;
}

int HTOutput_write(const char* data, int length, HTRespStream* stream, int64_t* counter, LTHD*) {
  int rc = HTRespStream_putBlock(stream, data, length);
  if (rc == HT_STREAM_OK && counter && length > 0) *counter += length;
  return rc;
}

int64_t HTOutput_sendFile(HTRqstObj* request, FILE* file, HTRespStream* stream, LTHD* lthd) {
  if (!file || !stream) return -1;
  struct stat st;
  off_t at = ftello(file);
  // ftello gives the position as the FILE's reader sees it, which can differ from the descriptor's
  // own offset because of read-ahead.
  if (at < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a plain file at a known position: copy what can be read.
    char block[16 * 1024];
    int64_t copied = 0;
    for (;;) {
      size_t n = fread(block, 1, sizeof block, file);
      if (n > 0) {
        if (HTRespStream_putBlock(stream, block, static_cast<int>(n)) != HT_STREAM_OK) return -1;
        copied += static_cast<int64_t>(n);
        if (request) {
          request->bytesBody += static_cast<int64_t>(n);
          request->bytesTotal += static_cast<int64_t>(n);
        }
      }
      // fread returns a short block only at the end or on an error, and ferror tells the two
      // apart.
      if (n < sizeof block) return ferror(file) ? -1 : copied;
    }
  }
  int64_t length = st.st_size > at ? static_cast<int64_t>(st.st_size - at) : 0;
  int64_t copied = 0;
  int rc = HTOutput_sendFileRange(fileno(file), at, length, stream, &copied, lthd);
  // Neither sendfile with an offset nor pread moves the FILE, so its position is advanced by the
  // bytes actually passed on, also after a failure.
  fseeko(file, at + static_cast<off_t>(copied), SEEK_SET);
  if (request) {
    request->bytesBody += copied;
    request->bytesTotal += copied;
  }
  return rc == HT_STREAM_OK ? copied : -1;
}

int HTRespStream_defaultQuery(HTRespStream*, int* out) {
  if (out) *out = 0;
  return HT_STREAM_OK;
}

int HTRespStream_defaultMessage(HTRespStream* s, int code, void* arg) {
  // Codes 1 to 64 are answered here and do not reach the target; others travel down and fail when
  // there is no target.
  if (code >= 1 && code <= 64) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

int HTRespStream_defaultPutHdrs(HTRespStream* s, HTRespHead* head) { return HTRespStream_putHeaders(s->target, head); }

int HTLib_streamStep(HTRespStream* target, HTRespHead* head, LTHD*) { return HTRespStream_putHeaders(target, head); }

// ---- Response heads ----

namespace {

// Length of a header name given with or without its colon.
size_t nameLength(const char* name) {
  size_t n = strlen(name);
  return n && name[n - 1] == ':' ? n - 1 : n;
}

// Requiring the colon right after the name keeps "Content" from matching "Content-Type:
// text/html".
bool lineHasName(const char* line, const char* name, size_t n) {
  return strncasecomp(line, name, n) == 0 && line[n] == ':';
}

// A break inside a name or value would otherwise end the line early and start another one in the
// head.
bool hasLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

}  // namespace

HTRespHead* HTRespHead_new(HTRqstObj* request, LTHD* lthd) {
  auto* head = static_cast<HTRespHead*>(HTPool_calloc(1, sizeof(HTRespHead), lthd));
  head->lines = HTList_new();
  if (request) {
    head->nextOfRequest = request->heads;
    request->heads = head;
  }
  return head;
}

HTRespHead* HTRespHead_parse(HTRqstObj* request, const char* text, size_t length, LTHD* lthd) {
  if (!text) return nullptr;
  size_t eol = 0;
  while (eol < length && text[eol] != '\n') ++eol;
  size_t lineEnd = eol > 0 && text[eol - 1] == '\r' ? eol - 1 : eol;
  // Tested before the head is created, so rejected text leaves nothing linked to the request. The
  // first line must be non-empty and end in a newline.
  if (lineEnd == 0 || eol >= length) return nullptr;
  HTRespHead* head = HTRespHead_new(request, lthd);
  head->statusLine = HTPool_concat(lthd, std::string(text, lineEnd).c_str(), "\r\n", nullptr);
  const char* blank = static_cast<const char*>(memchr(text, ' ', lineEnd));
  if (blank) head->status = atoi(blank + 1);
  HTList* last = head->lines;
  std::string current;
  // A line is stored one step late, because a continuation may still follow. "A: 1", then "  b",
  // becomes the single line "A: 1 b" and count 1.
  auto finish = [&]() {
    if (current.empty()) return;
    current += "\r\n";
    last = HTList_addObject(last, HTPool_strndup(current.data(), current.size(), lthd));
    head->count += 1;
    current.clear();
  };
  size_t pos = eol + 1;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    if (stop == pos) break;  // the empty line ends the section
    if ((text[pos] == ' ' || text[pos] == '\t') && !current.empty()) {
      // A continuation line joins the line before it with one blank.
      size_t from = pos;
      while (from < stop && (text[from] == ' ' || text[from] == '\t')) ++from;
      current += ' ';
      current.append(text + from, stop - from);
    } else {
      finish();
      current.assign(text + pos, stop - pos);
    }
    pos = end + 1;
  }
  finish();
  return head;
}

char* HTRespHead_find(const HTRespHead* head, const char* name) {
  if (!head || !name) return nullptr;
  size_t n = nameLength(name);
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    if (lineHasName(static_cast<char*>(o), name, n)) return static_cast<char*>(o);
  }
  return nullptr;
}

// Returns a trimmed pool copy, so "Server:  x \r\n" gives "x". Null means there is no such line; a
// line with nothing after the colon has a value of length 0.
char* HTRespHead_value(const HTRespHead* head, const char* name, LTHD* lthd) {
  char* line = HTRespHead_find(head, name);
  if (!line) return nullptr;
  const char* v = line + nameLength(name) + 1;
  while (*v == ' ' || *v == '\t') ++v;
  size_t n = strcspn(v, "\r\n");
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
  return HTPool_strndup(v, n, lthd);
}

// The line must already end in CRLF, as HTRespHead_write adds none.
void HTRespHead_addLine(HTRespHead* head, char* line) {
  if (!head || !line) return;
  HTList_append(head->lines, line);
  head->count += 1;
}

int HTRespHead_add(HTRespHead* head, const char* name, const char* value, LTHD* lthd) {
  if (!head || !name || !value || hasLineBreak(name) || hasLineBreak(value)) return -1;
  std::string n(name, nameLength(name));
  HTRespHead_addLine(head, HTPool_concat(lthd, n.c_str(), ": ", value, "\r\n", nullptr));
  return 0;
}

int HTRespHead_remove(HTRespHead* head, const char* name) {
  if (!head || !name) return 0;
  size_t n = nameLength(name);
  int removed = 0;
  // The list starts with a node that holds no line, so the first line is unlinked like the others.
  // prev stays put after a removal, which also catches adjacent duplicates.
  for (HTList* prev = head->lines; prev && prev->next;) {
    HTList* node = prev->next;
    if (lineHasName(static_cast<char*>(node->object), name, n)) {
      prev->next = node->next;
      HTList_freeNode(node);
      ++removed;
    } else {
      prev = node;
    }
  }
  head->count -= removed;
  return removed;
}

int HTRespHead_set(HTRespHead* head, const char* name, const char* value, LTHD* lthd) {
  // The checks of HTRespHead_add are repeated before the removal, so a rejected value leaves the
  // existing lines in place.
  if (!head || !name || !value || hasLineBreak(name) || hasLineBreak(value)) return -1;
  HTRespHead_remove(head, name);
  return HTRespHead_add(head, name, value, lthd);
}

int HTOutput_writeHead(HTRqstObj* request, const char* section, int length, HTRespStream* stream, LTHD* lthd) {
  if (!section || length <= 0 || !stream) return HT_STREAM_ERROR;
  HTRespHead* head = HTRespHead_parse(request, section, static_cast<size_t>(length), lthd);
  if (!head) return HT_STREAM_ERROR;
  // Counts the section as given and before it is written; bytesBody is left alone because these
  // are not body bytes.
  if (request) request->bytesTotal += length;
  return HTRespStream_putHeaders(stream, head);
}
