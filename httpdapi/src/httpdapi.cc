// libhttpdapi.so: the plug-in API library. The engine loads it at start and
// hands it its callback table (set_api_callbacks); plug-ins call the HTTPD_
// operations, each of which goes to the engine through one slot of the
// table. The library keeps no request state of its own beyond the plug-in
// data record it makes for the engine and the filter streams it builds.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvlib/stream.h"
#include "httpdapi.h"
#include "httpdapi/api_abi.h"

// Plug-in calls leave through slot(), which looks up one entry of the engine's table and answers
// null until that table has been installed, so set_api_callbacks has to run first. In the other
// direction, the engine stacks a filter on a response chain through HTTransmogrify_new or
// HTFilterstream_new, then drives it through a stream class. A filter passes the reply's header
// section down, opens the plug-in at the first body byte, and hands body blocks to its write
// function. During those calls the filter is published in the request's HTAPIdata, which ties a
// plug-in's HTTPD_send_data to the right place in the chain.
#define API_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// Filled by set_api_callbacks before g_ready is raised. Readers go through slot(), which tests the
// flag first.
void* g_table[API_CALLBACK_SLOTS];
std::atomic<bool> g_ready{false};

template <typename Fn>
Fn slot(ApiSlot s) {
  // The acquire load pairs with the release store in set_api_callbacks: a thread that sees true
  // also sees the copied entries. Before that the caller gets null, just as for an empty slot.
  if (!g_ready.load(std::memory_order_acquire)) return nullptr;
  // The cast checks nothing, so the caller must name the function type that belongs to the slot. A
  // mismatch compiles and then calls with the wrong signature.
  return reinterpret_cast<Fn>(g_table[s]);
}

LTHD* lthdOf(HTTPD_HANDLE h) { return static_cast<LTHD*>(h); }

// The result pointer is optional in the operations that report through it. Returning void lets
// them leave with "return setRc(...)" in one statement.
void setRc(long* rc, long value) {
  if (rc) *rc = value;
}

// A name given with a length (0: NUL-terminated) as a string.
std::string nameText(const char* name, const unsigned long* length) {
  if (!name) return std::string();
  if (length && *length > 0) {
    // The length is an upper bound, and an earlier NUL ends the name: "PATH" followed by a NUL,
    // with length 10, gives four characters. Without a positive length the text must be
    // NUL-terminated.
    size_t n = strnlen(name, *length);
    return std::string(name, n);
  }
  return std::string(name);
}

// A URL whose length may count a trailing NUL.
size_t urlLength(const char* url, const unsigned long* length) {
  if (!url) return 0;
  // "/a" plus its NUL, passed with length 3, yields 2. A null or zero length falls back to strlen,
  // which needs a terminated URL.
  size_t n = length && *length > 0 ? strnlen(url, *length) : strlen(url);
  return n;
}

}  // namespace

// ---- Entry points of the engine -------------------------------------------

API_ENTRY int set_api_callbacks(void* const* table) {
  // A null table is refused with 1 and leaves whatever was installed before in force.
  if (!table) return 1;
  // Copies API_CALLBACK_SLOTS pointers, so the engine's table must hold at least that many. The
  // engine's own array is not referenced afterwards.
  memcpy(g_table, table, sizeof g_table);
  // The flag must be raised after the copy. In the other order a plug-in thread could pass the
  // test in slot() and read an entry that is not there yet.
  g_ready.store(true, std::memory_order_release);
  return 0;
}

// Makes the record that withFilter later uses to publish the running filter. calloc leaves the
// fields not set here zero, so no filter is running at first. The record must go back through
// HTAPIdata_delete, which matches the allocation with free.
API_ENTRY HTAPIdata* HTAPIdata_new(LTHD* lthd) {
  auto* d = static_cast<HTAPIdata*>(calloc(1, sizeof(HTAPIdata)));
  if (!d) return nullptr;
  d->eye = HT_APIDATA_EYE;
  d->lthd = lthd;
  d->localRedirect = 1;
  // A start value of -1 stays distinct from a length of 0.
  d->bodyLength = -1;
  return d;
}

API_ENTRY void HTAPIdata_delete(HTAPIdata* d) {
  if (!d) return;
  d->eye = 0;
  free(d);
}

// The completion function travels as an untyped pointer and gets its type back here. A null one
// means that nobody is told; context and rc are handed over unchanged.
API_ENTRY void HTAPIAsyncReq_done(void* done, void* context, long rc) {
  if (done) reinterpret_cast<HTTPD_done_function>(done)(context, rc);
}

// ---- Filter streams --------------------------------------------------------
//
// A Transmogrifier or DataFilter stream hands each block of the response to
// the plug-in's write function; what the plug-in passes on with
// HTTPD_send_data goes to the stream below. The plug-in's open function runs
// at the first block (or at the end, for an empty response), its close
// function at the end, and a Transmogrifier's error function when the
// response is aborted.

namespace {

// One filter in a response chain. base must stay the first member, because the chain holds an
// HTRespStream pointer and filterOf casts it straight back to this type. The zeroed state left by
// makeFilter is the valid start: header section undecided, not opened, not failed, not ended.
struct FilterStream {
  HTRespStream base;
  ApiFilterState state;
  LTHD* lthd;
  HTTPD_open_function open;
  HTTPD_write_function write;
  HTTPD_close_function close;
  HTTPD_close_function error;
  // What the plug-in's open function returned. It is handed back unchanged to write, close and
  // error.
  void* correlator;
  int headers;  // 0 not known yet, 1 inside the reply's header section, 2 in the body
  int matched;  // bytes of the "\r\n\r\n" that ends the header section seen so far
  int opened;   // the open function has run
  int failed;   // the plug-in refused the response: pass it through unchanged
  int ended;
};

FilterStream* filterOf(HTRespStream* s) { return reinterpret_cast<FilterStream*>(s); }

// Declared ahead because withFilter needs it, while its definition follows the stream functions.
HTAPIdata* apiDataOf(LTHD* lthd);

// Runs one plug-in call with this stream as the running filter, so that
// HTTPD_send_data inside it reaches the stream below.
template <typename Call>
void withFilter(FilterStream* f, Call call) {
  HTAPIdata* d = apiDataOf(f->lthd);
  // The previous filter is saved because calls nest: while filter A's write function runs, data it
  // sends can reach filter B below, which publishes itself. On return A has to be current again,
  // or its next send would start from the wrong stream. Without a record the plug-in function
  // still runs, with no filter published.
  ApiFilterState* saved = d ? d->filter : nullptr;
  if (d) d->filter = &f->state;
  call();
  if (d) d->filter = saved;
}

// Plug-ins may answer with 0 or an HTTP success status. Thus 0, 200 and 299 pass, while 199 and
// 300 count as refusal.
bool accepted(long rc) { return rc == 0 || (rc >= 200 && rc <= 299); }

// Runs at most once per stream. opened is set before the plug-in is called, so data arriving
// during that call does not open it again. With no open function, rc stays 0 and the filter counts
// as accepted with a null correlator.
void openFilter(FilterStream* f) {
  if (f->opened) return;
  f->opened = 1;
  long rc = 0;
  withFilter(f, [&] { f->correlator = f->open ? f->open(f->lthd, &rc) : nullptr; });
  // Refusal lasts for the rest of the response: filterBlock then passes blocks through, and
  // neither close nor error is called.
  if (!accepted(rc)) f->failed = 1;
}

// The reply's header section, written into the chain ahead of the body,
// goes to the stream below unchanged: the plug-in sees the body only.
int headerPart(FilterStream* f, const char* data, int length) {
  // Decided once, on the first non-empty block: if it does not start with "HTTP/", the whole
  // stream is taken as body. The length test keeps memcmp inside the block.
  if (f->headers == 0) f->headers = length >= 5 && memcmp(data, "HTTP/", 5) == 0 ? 1 : 2;
  if (f->headers == 2) return 0;
  static const char kEnd[] = "\r\n\r\n";
  int i = 0;
  while (i < length && f->matched < 4) {
    // matched survives between calls, so the end mark may be split: a block ending in "\r\n"
    // leaves 2, and a next block starting with "\r\n" completes it after two bytes. On a mismatch
    // a '\r' may itself begin the mark and counts as 1; "\r\r\n\r\n" is therefore still
    // recognised.
    f->matched = data[i] == kEnd[f->matched] ? f->matched + 1 : (data[i] == '\r' ? 1 : 0);
    ++i;
  }
  if (f->matched == 4) f->headers = 2;
  return i;
}

// Central path for response data; filterString and filterCharacter end here too. Empty or null
// input succeeds without opening the plug-in.
int filterBlock(HTRespStream* s, const char* data, int length) {
  FilterStream* f = filterOf(s);
  if (length <= 0 || !data) return HT_STREAM_OK;
  if (f->headers != 2) {
    int n = headerPart(f, data, length);
    if (n > 0) {
      int r = f->base.target->cls->put_block(f->base.target, data, n);
      // Stops when the stream below failed or the block was header bytes to its end. The plug-in
      // is therefore not opened until a body byte exists; otherwise the remainder continues below
      // as body.
      if (r != HT_STREAM_OK || n == length) return r;
      data += n;
      length -= n;
    }
  }
  openFilter(f);
  // Reached after a refused open or without a write function: the body goes down untouched.
  if (f->failed || !f->write) return f->base.target->cls->put_block(f->base.target, data, length);
  long rc = 0;
  // The plug-in gets the address of a local copy, so a changed length has no effect here.
  unsigned long n = static_cast<unsigned long>(length);
  withFilter(f, [&] { f->write(f->lthd, data, &n, f->correlator, &rc); });
  // The original block is not forwarded after write; what the plug-in sent itself is the output. A
  // refusing code becomes a stream error for this block but does not set failed.
  return accepted(rc) ? HT_STREAM_OK : HT_STREAM_ERROR;
}

// The text must be NUL-terminated, since its length comes from strlen. Null is treated as nothing
// to write.
int filterString(HTRespStream* s, const char* text) {
  return text ? filterBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

// Once in the body, each character means a separate one-byte call of the plug-in's write function.
int filterCharacter(HTRespStream* s, int c) {
  char ch = static_cast<char>(c);
  return filterBlock(s, &ch, 1);
}

// Normal end of the response. An empty body has not opened the plug-in yet, so that happens here,
// and close follows if it accepted. The stream below is freed last, because close may still send
// data to it. The filter does not release its own memory, which came from the engine's pool
// allocator.
int filterFree(HTRespStream* s) {
  FilterStream* f = filterOf(s);
  if (!f->ended) {
    // Shared with filterAbort, so that one stream gets either close or error, and not twice. It is
    // set before the plug-in runs.
    f->ended = 1;
    openFilter(f);
    if (!f->failed && f->close) {
      long rc = 0;
      withFilter(f, [&] { f->close(f->lthd, f->correlator, &rc); });
    }
  }
  return f->base.target->cls->free(f->base.target);
}

// Error is called only when open has run and accepted; a plug-in that never started has nothing to
// be told. A DataFilter has a null error function and just passes the abort down.
int filterAbort(HTRespStream* s) {
  FilterStream* f = filterOf(s);
  if (!f->ended) {
    f->ended = 1;
    if (f->opened && !f->failed && f->error) {
      long rc = 0;
      withFilter(f, [&] { f->error(f->lthd, f->correlator, &rc); });
    }
  }
  return f->base.target->cls->abort(f->base.target);
}

int filterQuery(HTRespStream* s, int* out) { return s->target->cls->query(s->target, out); }
int filterMessage(HTRespStream* s, int code, void* arg) { return s->target->cls->message(s->target, code, arg); }
// The head is kept for the plug-in, whose PROXY_ variables read its lines.
int filterHeaders(HTRespStream* s, HTRespHead* head) {
  // Only the pointer is stored, so the head has to stay valid as long as the filter state is used
  // to read it.
  filterOf(s)->state.head = head;
  return s->target->cls->put_headers(s->target, head);
}

// Both classes use the same functions and differ in name alone. The difference in behaviour comes
// from the error function, which HTFilterstream_new passes as null. Entries are positional and
// must follow the member order of HTRespStreamClass.
const HTRespStreamClass kTransmogrifierClass = {
    "Transmogrifier", filterFree,  filterAbort,   filterCharacter, filterString,
    filterBlock,      filterQuery, filterMessage, filterHeaders,
};
const HTRespStreamClass kDataFilterClass = {
    "DataFilter", filterFree,  filterAbort,   filterCharacter, filterString,
    filterBlock,  filterQuery, filterMessage, filterHeaders,
};

HTAPIdata* apiDataOf(LTHD* lthd) {
  // Null comes back before the table is installed, for an empty slot or for a null lthd;
  // withFilter copes with that.
  auto get = slot<ApiOp_apiDataFn>(API_SLOT_ApiOp_apiData);
  return get && lthd ? get(lthd) : nullptr;
}

// Puts a new filter on top of head and returns it as the new head of the chain. If there is no
// allocator, no head or no memory, the old head is returned, so the response flows on unfiltered.
HTRespStream* makeFilter(const HTRespStreamClass* cls, HTRespStream* head, void* open, void* write, void* close,
                         void* error, LTHD* lthd) {
  auto alloc = slot<ApiPoolAllocFn>(API_SLOT_HTPool_alloc);
  if (!alloc || !head) return head;
  auto* f = static_cast<FilterStream*>(alloc(sizeof(FilterStream), lthd));
  if (!f) return head;
  // The pool memory must be cleared: the stream functions rely on headers, matched and the flags
  // starting at 0.
  memset(f, 0, sizeof *f);
  f->base.cls = cls;
  f->base.target = head;
  // The same stream as base.target: the filter's own pass-through uses target, while state is what
  // gets published for the plug-in's sends.
  f->state.next = head;
  f->lthd = lthd;
  f->open = reinterpret_cast<HTTPD_open_function>(open);
  f->write = reinterpret_cast<HTTPD_write_function>(write);
  f->close = reinterpret_cast<HTTPD_close_function>(close);
  f->error = reinterpret_cast<HTTPD_close_function>(error);
  return &f->base;
}

}  // namespace

// functions must hold four entries, in the order open, write, close, error. Single entries may be
// null; a null array leaves the chain as it was.
API_ENTRY HTRespStream* HTTransmogrify_new(HTRespStream* head, void* const* functions, LTHD* lthd) {
  if (!functions) return head;
  return makeFilter(&kTransmogrifierClass, head, functions[0], functions[1], functions[2], functions[3], lthd);
}

API_ENTRY HTRespStream* HTFilterstream_new(HTRespStream* head, void* open, void* write, void* close, LTHD* lthd) {
  return makeFilter(&kDataFilterClass, head, open, write, close, nullptr, lthd);
}

API_ENTRY const char* HTTransmogrify_makeWarning(LTHD* lthd) {
  // The configured text of transformed replies, from the engine; none when
  // it has none.
  using TextFn = const char* (*)(LTHD*);
  auto text = slot<TextFn>(API_SLOT_HTWarning_getTransmogrifyText);
  return text ? text(lthd) : nullptr;
}

// ---- Operations of the plug-ins ------------------------------------------

HTTPD_API void HTTPD_copy_variable(HTTPD_HANDLE h, const char* name, unsigned long* name_length, char* buffer,
                                   unsigned long* size, long* rc) {
  auto get = slot<ApiOp_getVariableFn>(API_SLOT_ApiOp_getVariable);
  if (!get) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !name || !size) return setRc(rc, HTTPD_PARAMETER_ERROR);
  std::string n = nameText(name, name_length);
  const char* value = get(lthdOf(h), n.c_str(), 0);
  if (!value) return setRc(rc, HTTPD_VARIABLE_NOT_FOUND);
  unsigned long len = strlen(value);
  // size is the capacity on entry and must leave room for the NUL. For "8080" a size of 4 is too
  // small and becomes 5; called again with 5, the text is copied and size becomes 4, the length
  // without the NUL. A null buffer thus serves to ask for the size.
  if (!buffer || len >= *size) {
    *size = len + 1;
    return setRc(rc, HTTPD_BUFFER_TOO_SMALL);
  }
  memcpy(buffer, value, len + 1);
  *size = len;
  setRc(rc, HTTPD_SUCCESS);
}

HTTPD_API void HTTPD_store_variable(HTTPD_HANDLE h, const char* name, unsigned long* name_length, const char* value,
                                    unsigned long* value_length, long* rc) {
  auto set = slot<ApiOp_setVariableFn>(API_SLOT_ApiOp_setVariable);
  if (!set) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !name || !value) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // Both texts are copied because the engine's function takes them without lengths, so they need a
  // NUL at the right place.
  std::string n = nameText(name, name_length);
  std::string v = nameText(value, value_length);
  setRc(rc, set(lthdOf(h), n.c_str(), v.c_str(), 1));
}

// Hands out the engine's own pointer without copying. Null covers several cases alike: no table, a
// null argument, or no value.
HTTPD_API const char* HTTPD_get_variable(HTTPD_HANDLE h, const char* name, long* n) {
  auto get = slot<ApiOp_getVariableFn>(API_SLOT_ApiOp_getVariable);
  if (!get || !h || !name) return nullptr;
  return get(lthdOf(h), name, n ? *n : 0);
}

HTTPD_API long HTTPD_set_variable(HTTPD_HANDLE h, const char* name, const char* value, long* mode) {
  auto set = slot<ApiOp_setVariableFn>(API_SLOT_ApiOp_setVariable);
  if (!set) return HTTPD_UNSUPPORTED;
  if (!h || !name || !value) return HTTPD_PARAMETER_ERROR;
  // A missing mode means 1, the same value HTTPD_store_variable uses.
  return set(lthdOf(h), name, value, mode ? *mode : 1);
}

HTTPD_API long HTTPD_get_int_variable(HTTPD_HANDLE h, const char* name, long* value) {
  if (!value) return HTTPD_PARAMETER_ERROR;
  // Since HTTPD_get_variable returns null for a bad handle or name too, those cases are also
  // reported as not found.
  const char* text = HTTPD_get_variable(h, name, nullptr);
  if (!text) return HTTPD_VARIABLE_NOT_FOUND;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // Text without leading digits, such as "abc", fails and leaves *value alone. Trailing text is
  // ignored: "12ab" gives 12.
  if (end == text) return HTTPD_FAILURE;
  *value = v;
  return HTTPD_SUCCESS;
}

// Arguments are checked in HTTPD_set_variable, whose code is returned directly.
HTTPD_API long HTTPD_set_int_variable(HTTPD_HANDLE h, const char* name, long value) {
  std::string text = std::to_string(value);
  long mode = 1;
  return HTTPD_set_variable(h, name, text.c_str(), &mode);
}

HTTPD_API void HTTPD_read_body(HTTPD_HANDLE h, char* buffer, unsigned long* length, long* rc) {
  auto read = slot<ApiOp_readBodyFn>(API_SLOT_ApiOp_readBody);
  if (!read) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !buffer || !length) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // length goes over as a pointer, so the engine can use it both ways.
  setRc(rc, read(lthdOf(h), buffer, length));
}

HTTPD_API void HTTPD_send_data(HTTPD_HANDLE h, const void* data, unsigned long* length, long* rc) {
  auto send = slot<ApiOp_sendDataFn>(API_SLOT_ApiOp_sendData);
  if (!send) return setRc(rc, HTTPD_UNSUPPORTED);
  // Null data is accepted with a length of 0, so an empty send is valid. The length is then passed
  // by value and the caller's variable stays as it was.
  if (!h || !length || (!data && *length > 0)) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, send(lthdOf(h), data, *length));
}

namespace {

// Common part of both logs; kind is 0 for the error log and 1 for the trace log. The handle is not
// required here, and a null one reaches the engine as a null LTHD.
void logLine(HTTPD_HANDLE h, int kind, const char* text, const unsigned long* length, long* rc) {
  auto log = slot<ApiOp_logFn>(API_SLOT_ApiOp_log);
  if (!log) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!text) return setRc(rc, HTTPD_PARAMETER_ERROR);
  unsigned long n = length && *length > 0 ? strnlen(text, *length) : strlen(text);
  setRc(rc, log(lthdOf(h), kind, text, n));
}

// open is 1 to open the next stream and 0 to close it; one engine slot serves both.
void nextStream(HTTPD_HANDLE h, int open, long* rc) {
  auto op = slot<ApiOp_nextStreamFn>(API_SLOT_ApiOp_nextStream);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h), open));
}

}  // namespace

HTTPD_API void HTTPD_error_log(HTTPD_HANDLE h, const char* text, unsigned long* length, long* rc) {
  logLine(h, 0, text, length, rc);
}

HTTPD_API void HTTPD_trace_log(HTTPD_HANDLE h, const char* text, unsigned long* length, long* rc) {
  logLine(h, 1, text, length, rc);
}

HTTPD_API void HTTPD_open_next_stream(HTTPD_HANDLE h, long* rc) { nextStream(h, 1, rc); }
HTTPD_API void HTTPD_close_next_stream(HTTPD_HANDLE h, long* rc) { nextStream(h, 0, rc); }

HTTPD_API void HTTPD_prepare_open(HTTPD_HANDLE h, long* rc) {
  auto op = slot<ApiOp_prepareOpenFn>(API_SLOT_ApiOp_prepareOpen);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h)));
}

HTTPD_API void HTTPD_cache_lookup(const char* url, unsigned long* length, long* cached, long* rc) {
  auto op = slot<ApiOp_cacheLookupFn>(API_SLOT_ApiOp_cacheLookup);
  // Cleared before the checks, so that a caller who ignores rc reads "not cached" after a failure.
  if (cached) *cached = 0;
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!url || !cached) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(url, urlLength(url, length), cached));
}

HTTPD_API void HTTPD_cache_invalidate(const char* url, unsigned long* length, long* rc) {
  auto op = slot<ApiOp_cacheInvalidateFn>(API_SLOT_ApiOp_cacheInvalidate);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!url) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(url, urlLength(url, length)));
}

HTTPD_API void HTTPD_cache_invalidate_owner(HTTPD_HANDLE h, const char* url, long* rc) {
  auto op = slot<ApiOp_cacheInvalidateOwnerFn>(API_SLOT_ApiOp_cacheInvalidateOwner);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h), url));
}

HTTPD_API void HTTPD_request_cacheable(HTTPD_HANDLE h, const char* url, const char* method, long* rc) {
  auto op = slot<ApiOp_requestCacheableFn>(API_SLOT_ApiOp_requestCacheable);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // Without a method the question is asked for a GET.
  setRc(rc, op(lthdOf(h), url, method ? method : "GET"));
}

HTTPD_API void HTTPD_cache_peek(HTTPD_HANDLE h, const char* url, unsigned long* length, long* found, long* rc) {
  auto op = slot<ApiCachePeekFn>(API_SLOT_HTCachePeek);
  if (found) *found = 0;
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url || !found) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // The engine takes the length by address; a local keeps any change away from the caller's
  // variable.
  unsigned n = static_cast<unsigned>(urlLength(url, length));
  *found = op(url, &n, lthdOf(h)) == 1 ? 1 : 0;
  setRc(rc, HTTPD_SUCCESS);
}

HTTPD_API void HTTPD_variant_insert(HTTPD_HANDLE h, const char* url, const char* dimension, const char* variant,
                                    const char* content_path, long* rc) {
  auto op = slot<ApiVariantInsertFn>(API_SLOT_HTVariant_insert);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url || !dimension || !variant || !content_path) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // The engine may cut the dimension in place: it gets a copy.
  std::string d(dimension);
  // d must outlive the call, as the engine works on its buffer. Here 0 from the engine means
  // success.
  setRc(rc, op(url, d.data(), variant, content_path, lthdOf(h)) == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_variant_lookup(HTTPD_HANDLE h, const char* url, const char* dimension, const char* variant,
                                    long* exists, long* rc) {
  auto op = slot<ApiVariantLookupFn>(API_SLOT_HTVariant_lookup);
  if (exists) *exists = 0;
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url || !dimension || !variant || !exists) return setRc(rc, HTTPD_PARAMETER_ERROR);
  *exists = op(url, dimension, variant, lthdOf(h)) == 1 ? 1 : 0;
  // A variant that does not exist is still a successful lookup; the answer is in *exists, and only
  // an engine result of 1 sets it.
  setRc(rc, HTTPD_SUCCESS);
}

HTTPD_API void HTTPD_set_cdf_support(long on, long* rc) {
  // Switching on and off are separate slots with the same signature. The outcome arrives through
  // the error argument, where 0 is success.
  auto op = slot<ApiCdfSwitchFn>(on ? API_SLOT_HTCache_enableCDF : API_SLOT_HTCache_disableCDF);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  int error = 0;
  op(&error);
  setRc(rc, error == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_cache_ids_active(long* active, long* rc) {
  auto op = slot<ApiUriTransActiveFn>(API_SLOT_HTUriTransTable_isInitialized);
  if (active) *active = 0;
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!active) return setRc(rc, HTTPD_PARAMETER_ERROR);
  *active = op() ? 1 : 0;
  setRc(rc, HTTPD_SUCCESS);
}

namespace {

// Shared by revalidate and remove, which differ in the slot. An empty URL is refused as well as a
// null one, while the handle is passed on unchecked.
void cacheIds(ApiSlot s, HTTPD_HANDLE h, const char* url, long* rc) {
  auto op = slot<ApiUriTransUrlFn>(s);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!url || !*url) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(url, lthdOf(h)) == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

}  // namespace

HTTPD_API void HTTPD_cache_ids_revalidate(HTTPD_HANDLE h, const char* url, long* rc) {
  cacheIds(API_SLOT_HTUriTransTable_revalidateUri, h, url, rc);
}

HTTPD_API void HTTPD_cache_ids_remove(HTTPD_HANDLE h, const char* url, long* rc) {
  cacheIds(API_SLOT_HTUriTransTable_unregisterEntry, h, url, rc);
}

// The two unnamed arguments belong to the signature and are ignored.
HTTPD_API void HTTPD_forward_request(HTTPD_HANDLE h, const char* url, unsigned long* length, void*, void*, long* rc) {
  auto op = slot<ApiOp_forwardRequestFn>(API_SLOT_ApiOp_forwardRequest);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !url) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h), url, urlLength(url, length)));
}

HTTPD_API const char* HTTPD_canonical_url(HTTPD_HANDLE h, const char* url) {
  auto op = slot<ApiOp_canonicalUrlFn>(API_SLOT_ApiOp_canonicalUrl);
  if (!op || !h || !url) return nullptr;
  return op(lthdOf(h), url);
}

HTTPD_API void HTTPD_rewrite_urls(HTTPD_HANDLE h, const char* data, unsigned long* length, const char* prefix,
                                  char** out, unsigned long* out_length, long* rc) {
  // The outputs are cleared ahead of the checks, so after an early return the caller holds a null
  // pointer and length 0, not leftovers.
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  auto op = slot<ApiOp_rewriteUrlsFn>(API_SLOT_ApiOp_rewriteUrls);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !data || !length || !out || !out_length) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h), data, *length, prefix ? prefix : "", out, out_length));
}

// rc stands before tag because the variable arguments must follow the last named one. The caller
// must end the attributes with a null const char pointer: "href", "src", null registers two. No
// attributes at all is valid and gives a count of 0.
HTTPD_API void HTTPD_register_rewrite_tag(HTTPD_HANDLE h, long* rc, const char* tag, ...) {
  auto op = slot<ApiOp_registerRewriteTagFn>(API_SLOT_ApiOp_registerRewriteTag);
  std::vector<const char*> attributes;
  va_list ap;
  va_start(ap, tag);
  // A missing tag ends the list at once: nothing follows to be read.
  if (tag) {
    while (const char* a = va_arg(ap, const char*)) attributes.push_back(a);
  }
  va_end(ap);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!tag) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(lthdOf(h), tag, attributes.data(), static_cast<int>(attributes.size())));
}

HTTPD_API void HTTPD_async_request(HTTPD_HANDLE h, HTTPD_work_function work, void* context, HTTPD_done_function done,
                                   long* rc) {
  auto op = slot<ApiAsyncRequestFn>(API_SLOT_ApiAsyncRequest);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !work) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // Function pointers cross as untyped pointers, the form in which HTAPIAsyncReq_done receives
  // done. A null done is allowed.
  int r = op(reinterpret_cast<void*>(work), context, reinterpret_cast<void*>(done), lthdOf(h));
  setRc(rc, r == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_client_request(HTTPD_HANDLE h, char* request, const char* body, char* buffer, int size,
                                    int* counter, int* failed, HTTPD_done_function done, void* context, long* rc) {
  auto op = slot<HTClientStartFn>(API_SLOT_HTClientStart);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!request || !buffer || size <= 0 || !counter || !failed) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // handle and block are locals and exist only until this function returns; buffer, counter and
  // failed remain the caller's memory.
  HTClientAsyncHandle handle{reinterpret_cast<void*>(done), context};
  HTClientRequestBlock block{request, body, buffer, size, &handle, counter, failed};
  // Success is 1 for this slot, unlike the operations whose engine function returns 0.
  setRc(rc, op(&block, lthdOf(h)) == 1 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_set_304_to_200(HTTPD_HANDLE h, long* rc) {
  auto op = slot<ApiSet304To200Fn>(API_SLOT_ApiSet304To200);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h) return setRc(rc, HTTPD_PARAMETER_ERROR);
  setRc(rc, op(1, lthdOf(h)) == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_get_304_to_200(HTTPD_HANDLE h, long* on, long* rc) {
  auto op = slot<ApiGet304To200Fn>(API_SLOT_ApiGet304To200);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !on) return setRc(rc, HTTPD_PARAMETER_ERROR);
  *on = op(lthdOf(h)) ? 1 : 0;
  setRc(rc, HTTPD_SUCCESS);
}

HTTPD_API void HTTPD_parse_rule(HTTPD_HANDLE h, const char* text, unsigned long* length, unsigned long* rule,
                                long* rc) {
  auto op = slot<ApiRuleParseFn>(API_SLOT_HTTPD_parse_rule);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  // The engine function has the plug-in signature and sets rc itself, so arguments go through
  // unchecked. Only a missing slot is answered here, as in HTTPD_supply_rule and HTTPD_free_rule.
  op(h, text, length, rule, rc);
}

HTTPD_API void HTTPD_supply_rule(HTTPD_HANDLE h, unsigned long* rule, long* rc) {
  auto op = slot<ApiRuleHandleFn>(API_SLOT_HTTPD_supply_rule);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  op(h, rule, rc);
}

HTTPD_API void HTTPD_supply_label(HTTPD_HANDLE h, const char* text, long* rc) {
  auto op = slot<ApiSupplyLabelFn>(API_SLOT_HTPicsDBLabel_supply);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h || !text) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // No result is taken from this call, so success means that the label was handed over.
  op(text, lthdOf(h));
  setRc(rc, HTTPD_SUCCESS);
}

HTTPD_API void HTTPD_label_parameters(HTTPD_HANDLE h, const char** service, const char** site, const char** path,
                                      long* rc) {
  auto op = slot<ApiLabelParametersFn>(API_SLOT_HTPicsDBLookup_parameters);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  if (!h) return setRc(rc, HTTPD_PARAMETER_ERROR);
  // The three output pointers go to the engine as given, without a null check here.
  setRc(rc, op(lthdOf(h), service, site, path) == 0 ? HTTPD_SUCCESS : HTTPD_FAILURE);
}

HTTPD_API void HTTPD_free_rule(HTTPD_HANDLE h, unsigned long* rule, long* rc) {
  auto op = slot<ApiRuleHandleFn>(API_SLOT_HTTPD_free_rule);
  if (!op) return setRc(rc, HTTPD_UNSUPPORTED);
  op(h, rule, rc);
}
