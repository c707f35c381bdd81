// Cache store texts: catalog 5 with the built-in table of catalogs/cat5.def,
// and the texts of error codes.
#include "server/cache/store_messages.h"

#include <string.h>

#include <map>
#include <mutex>

#include "corvlib/catalog.h"
#include "server/cache/store_hooks.h"
#include "server/runtime/nls_format.h"

namespace {

// Supplies the text of each store message and error code, preferring an opened catalog's wording
// and falling back to the built-in table. A lookup first runs the one-time setup, which registers
// this table and opens the catalog, then asks the catalog with the built-in text as fallback. A
// differing text is used only when its conversions read the same arguments, since the result may
// serve as a printf format. Error codes map to a message of their own or are formatted into the
// caller's buffer.
const HTCatalogEntry kStoreMessages[] = {
#define QEL_MSG(set, number, name, text) {set, number, text},
#include "catalogs/cat5.def"
#undef QEL_MSG
};

constexpr int kTableSize = static_cast<int>(sizeof kStoreMessages / sizeof kStoreMessages[0]);
// HTC_MESSAGE_COUNT also sizes Builtins::text and bounds the number checks, so a message added to
// the .def file needs the macro raised with it.
static_assert(kTableSize == HTC_MESSAGE_COUNT, "catalog 5 has messages 1 to 137");

// Built-in text by message number.
struct Builtins {
  // Indexed directly by message number; slot 0 stays null because numbers start at 1.
  const char* text[HTC_MESSAGE_COUNT + 1] = {};
  Builtins() {
    for (const HTCatalogEntry& e : kStoreMessages) {
      if (e.set == 1 && e.number >= 1 && e.number <= HTC_MESSAGE_COUNT) text[e.number] = e.text;
    }
  }
};

const Builtins& builtins() {
  // Built on the first call, which C++ makes thread-safe, and independent of HTCNls_InitOnce.
  static const Builtins b;
  return b;
}

std::once_flag g_initOnce;

// One conversion's argument type, by what va_arg must read.
enum ArgType : char {
  kInt = 'i',   // int and narrower
  kLong = 'l',  // 64-bit integers (long, long long, size_t, intmax_t, ptrdiff_t)
  kDouble = 'f',
  kLongDouble = 'F',
  kString = 's',
  kPointer = 'p',
  kBad = '?',  // %n, an unknown conversion or a broken format
};

// The arguments a format reads: argument number -> type. False when the
// format has a conversion that is never acceptable.
bool signature(const char* format, std::map<int, char>* out) {
  // Number of the next unnumbered argument, shared by '*' and the conversions themselves: "%*d %s"
  // gives 1 int, 2 int, 3 string.
  int next = 1;
  auto add = [&](int index, char type) {
    // An argument may be read twice, but only as one type: "%1$d %1$d" passes, "%1$d %1$s" fails.
    auto [it, fresh] = out->emplace(index, type);
    return fresh || it->second == type;
  };
  // Moves p only past a complete "n$". For "%5d" it leaves p on the 5, which is then read as a
  // width.
  auto positional = [](const char*& p, int* index) {
    const char* q = p;
    int n = 0;
    while (*q >= '0' && *q <= '9') n = n * 10 + (*q++ - '0');
    if (q != p && *q == '$' && n > 0) {
      *index = n;
      p = q + 1;
      return true;
    }
    return false;
  };
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    int index = 0;
    bool numbered = positional(p, &index);
    while (*p && strchr("-+ #0'", *p)) ++p;
    for (int part = 0; part < 2; ++part) {  // width, then precision
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        ++p;
        int starIndex = 0;
        if (!positional(p, &starIndex)) starIndex = next++;
        if (!add(starIndex, kInt)) return false;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    int longs = 0;
    bool wide = false, longDouble = false;
    for (;; ++p) {
      // short and char arguments are promoted to int in a variable argument list, so 'h' changes
      // nothing.
      if (*p == 'h') continue;
      if (*p == 'l') {
        ++longs;
        continue;
      }
      if (*p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
        wide = true;
        continue;
      }
      if (*p == 'L') {
        longDouble = true;
        continue;
      }
      break;
    }
    char type = kBad;
    switch (*p) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': type = (longs > 0 || wide) ? kLong : kInt; break;
      case 'c': type = kInt; break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': type = longDouble ? kLongDouble : kDouble; break;
      case 's': type = kString; break;
      case 'p': type = kPointer; break;
      // A format that ends inside a conversion also lands here on its NUL, so "100%" is refused.
      default: return false;
    }
    // Taken after any '*', as printf reads width and precision first: "%.*s" is 1 int, 2 string.
    if (!numbered) index = next++;
    if (!add(index, type)) return false;
  }
  return true;
}

// Formats a text with one int into the caller's buffer.
const char* formatNumber(char* buffer, HTCMsgNumber message, int value) {
  nlsSnprintf(buffer, HTC_ERROR_TEXT, HTCNls_GetMessage(message), value);
  return buffer;
}

}  // namespace

int HTCNls_SameConversions(const char* text, const char* reference) {
  if (!text || !reference) return 0;
  std::map<int, char> a, b;
  if (!signature(text, &a) || !signature(reference, &b)) return 0;
  // Order in the text does not matter, only the map: "%2$s: %1$d" equals "%d %s". A text that
  // drops or adds an argument differs.
  return a == b;
}

void HTCNls_InitOnce(void) {
  // Other threads wait here until the first has finished. Nothing inside may call
  // HTCNls_GetMessage, which would enter the same once_flag again and deadlock.
  std::call_once(g_initOnce, [] {
    HTCatalog_registerBuiltins(HT_CATALOG_STORE, kStoreMessages, kTableSize);
    HTC_TRACE(HTC_TRACE_ANY, "> HTCNls_InitOnce\n");
    if (!HTCatalog_open(HT_CATALOG_STORE, 0)) {
      HTC_TRACE(HTC_TRACE_ANY, "  failed to load localized text, using defaults\n");
    }
    HTC_TRACE(HTC_TRACE_ANY, "< HTCNls_InitOnce\n");
  });
}

const char* HTCNls_BuiltinMessage(HTCMsgNumber number) {
  if (number < 1 || number > HTC_MESSAGE_COUNT) return nullptr;
  return builtins().text[number];
}

const char* HTCNls_GetMessage(HTCMsgNumber number) {
  HTCNls_InitOnce();
  const char* builtin = HTCNls_BuiltinMessage(number);
  if (!builtin) return "";
  const char* text = HTCatalog_text(HT_CATALOG_STORE, HT_SET_STORE_MESSAGES, number, builtin);
  // An unchanged text needs no format parsing; this is the quick way out.
  if (text == builtin || strcmp(text, builtin) == 0) return builtin;
  // A translation that would read other arguments than the code passes is
  // not used.
  return HTCNls_SameConversions(text, builtin) ? text : builtin;
}

const char* HTCNls_ErrorText(int code, char* buffer) {
  // Tested before the system range, because thread codes are larger and would match that too. Code
  // 200011 gives 200000 - 200011 = -11, the original r.
  if (code > HTC_THREAD_ERROR) return formatNumber(buffer, HTC_MSG_ERROR_NUMBER, HTC_THREAD_ERROR - code);
  if (code > HTC_SYSTEM_ERROR) {
    int e = code - HTC_SYSTEM_ERROR;
    // Asked first because strerror_r makes up a text for an unknown number instead of failing.
    if (strerrordesc_np(e) == nullptr) return formatNumber(buffer, HTC_MSG_ERROR_NUMBER, e);
    char scratch[HTC_ERROR_TEXT];
    // This form may return a static string and leave scratch untouched, so the returned pointer is
    // what gets copied.
    const char* text = strerror_r(e, scratch, sizeof scratch);  // GNU form
    snprintf(buffer, HTC_ERROR_TEXT, "%s", text);
    return buffer;
  }
  // These texts are returned directly and the buffer stays unwritten, so callers must use the
  // return value.
  if (code >= 1 && code <= 24) return HTCNls_GetMessage(static_cast<HTCMsgNumber>(code));
  // There is no error 25, so from here messages run one behind the codes: 26 takes message 25, 30
  // takes 29.
  if (code >= 26 && code <= 30) return HTCNls_GetMessage(static_cast<HTCMsgNumber>(code - 1));
  if (code == 33) return HTCNls_GetMessage(HTC_MSG_DEVICE_IN_USE);
  // Reached by 0, 25, 31, 32, negative codes and the rest up to 100000.
  return formatNumber(buffer, HTC_MSG_UNKNOWN_ERROR, code);
}
