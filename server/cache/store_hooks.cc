// Process-wide hooks, trace mask, message printers and delete callbacks of
// the cache store.
#include "server/cache/store_hooks.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "corvlib/memory.h"
#include "server/cache/store_messages.h"
#include "server/runtime/nls_format.h"

namespace {

std::atomic<HTCFsPrinter> g_infoPrinter{nullptr};
std::atomic<HTCFsPrinter> g_errorPrinter{nullptr};
std::atomic<HTCFsTracePrinter> g_tracePrinter{nullptr};
std::atomic<HTCFsThreadStartFn> g_threadStart{nullptr};
std::atomic<uint32_t> g_traceMask{0};

struct DeleteCallbacks {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  HTCFsDeleteCallback* list = nullptr;
  int count = 0;
  int capacity = 0;
};

DeleteCallbacks g_delete;
std::once_flag g_deleteOnce;

int logMessage(std::atomic<HTCFsPrinter>& printer, HTCMsgNumber number, va_list args) {
  HTCFsPrinter print = printer.load(std::memory_order_acquire);
  if (!print) return 0;
  const char* format;
  if (number == HTC_MSG_OWN_FORMAT) {
    format = va_arg(args, const char*);
  } else {
    format = HTCNls_GetMessage(number);
  }
  char line[HTC_MESSAGE_LINE];
  nlsVsnprintf(line, sizeof line, format ? format : "", args);
  return print(line);
}

char* toHex(const unsigned char* bytes, int n, char* buffer) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    buffer[2 * i] = kDigits[bytes[i] >> 4];
    buffer[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  buffer[2 * n] = '\0';
  return buffer;
}

}  // namespace

void HTCFs_SetEventLogCallbacks(HTCFsPrinter infoPrinter, HTCFsPrinter errorPrinter) {
  g_infoPrinter.store(infoPrinter, std::memory_order_release);
  g_errorPrinter.store(errorPrinter, std::memory_order_release);
}

void HTCFs_SetTraceCallback(HTCFsTracePrinter printer) { g_tracePrinter.store(printer, std::memory_order_release); }

void HTCFs_SetThreadStartCallback(HTCFsThreadStartFn fn) { g_threadStart.store(fn, std::memory_order_release); }

void HTCFs_CallThreadStart(void) {
  if (HTCFsThreadStartFn fn = g_threadStart.load(std::memory_order_acquire)) fn(0);
}

void HTCFs_SetTraceMask(uint32_t mask) { g_traceMask.store(mask, std::memory_order_relaxed); }

uint32_t HTCFs_SetTraceBits(uint32_t bits) {
  g_traceMask.fetch_or(bits, std::memory_order_relaxed);
  return bits;
}

uint32_t HTCFs_ClearTraceBits(uint32_t bits) {
  g_traceMask.fetch_and(~bits, std::memory_order_relaxed);
  return ~bits;
}

uint32_t HTCFs_GetTraceMask(void) { return g_traceMask.load(std::memory_order_relaxed); }

int HTCTrace_isOn(uint32_t bits) {
  return (g_traceMask.load(std::memory_order_relaxed) & bits) != 0 &&
         g_tracePrinter.load(std::memory_order_acquire) != nullptr;
}

void HTCTrace_print(const char* format, ...) {
  HTCFsTracePrinter print = g_tracePrinter.load(std::memory_order_acquire);
  if (!print) return;
  char line[HTC_TRACE_LINE];
  va_list args;
  va_start(args, format);
  nlsVsnprintf(line, sizeof line, format, args);
  va_end(args);
  print(line);
}

char* HTCTrace_uri(const char* uri, char* out, size_t size) {
  if (!out || size == 0) return out;
  if (!uri) uri = "";
  size_t n = strnlen(uri, HTC_TRACE_URI_MAX + 1);
  bool cut = n > HTC_TRACE_URI_MAX;
  if (cut) n = HTC_TRACE_URI_MAX;
  // The authority runs from after "//" to the next '/', '?' or '#'; a ':'
  // before its last '@' starts a password.
  size_t authority = 0, end = 0, at = 0, colon = 0;
  const char* slashes = static_cast<const char*>(memmem(uri, n, "//", 2));
  if (slashes) {
    authority = static_cast<size_t>(slashes - uri) + 2;
    end = authority;
    while (end < n && !strchr("/?#", uri[end])) ++end;
    for (size_t i = authority; i < end; ++i) {
      if (uri[i] == '@') at = i;
    }
    if (at) {
      for (size_t i = authority; i < at; ++i) {
        if (uri[i] == ':') {
          colon = i;
          break;
        }
      }
    }
  }
  size_t w = 0;
  auto put = [&](const char* s, size_t len) {
    for (size_t i = 0; i < len && w + 1 < size; ++i) out[w++] = s[i];
  };
  if (colon) {
    put(uri, colon + 1);
    put("****", 4);
    put(uri + at, n - at);
  } else {
    put(uri, n);
  }
  if (cut) put(" (truncated)", 12);
  out[w] = '\0';
  return out;
}

int HTCFs_LogInfo(HTCMsgNumber number, ...) {
  va_list args;
  va_start(args, number);
  int r = logMessage(g_infoPrinter, number, args);
  va_end(args);
  return r;
}

int HTCFs_LogError(HTCMsgNumber number, ...) {
  va_list args;
  va_start(args, number);
  int r = logMessage(g_errorPrinter, number, args);
  va_end(args);
  return r;
}

char* HTCFs_FileIdToHex(const unsigned char* fileId, char* buffer) { return toHex(fileId, 20, buffer); }

char* HTCFs_VariantIdToHex(const unsigned char* variantId, char* buffer) { return toHex(variantId, 6, buffer); }

void HTCFs_InitDeleteCallbacks(void) {
  std::call_once(g_deleteOnce, [] {
    g_delete.list = static_cast<HTCFsDeleteCallback*>(HT_CALLOC(4, sizeof(HTCFsDeleteCallback)));
    g_delete.capacity = 4;
    g_delete.count = 0;
  });
}

void HTCFs_RegisterDeleteCallback(HTCFsDeleteCallback callback) {
  HTCFs_InitDeleteCallbacks();
  pthread_mutex_lock(&g_delete.mutex);
  if (g_delete.count == g_delete.capacity) {
    int capacity = g_delete.capacity + 4;
    g_delete.list = static_cast<HTCFsDeleteCallback*>(
        HT_REALLOC(g_delete.list, static_cast<size_t>(capacity) * sizeof(HTCFsDeleteCallback)));
    g_delete.capacity = capacity;
  }
  g_delete.list[g_delete.count++] = callback;
  pthread_mutex_unlock(&g_delete.mutex);
}

void HTCFs_LockDeleteCallbacks(void) { pthread_mutex_lock(&g_delete.mutex); }

void HTCFs_UnlockDeleteCallbacks(void) { pthread_mutex_unlock(&g_delete.mutex); }

void HTCFs_CallDeleteCallbacks(const unsigned char fileId[20]) {
  HTCFs_InitDeleteCallbacks();
  pthread_mutex_lock(&g_delete.mutex);
  for (int i = 0; i < g_delete.count; ++i) {
    if (g_delete.list[i]) g_delete.list[i](fileId);
  }
  pthread_mutex_unlock(&g_delete.mutex);
}

int HTCFs_DeleteCallbackCapacity(void) {
  HTCFs_InitDeleteCallbacks();
  pthread_mutex_lock(&g_delete.mutex);
  int capacity = g_delete.capacity;
  pthread_mutex_unlock(&g_delete.mutex);
  return capacity;
}
