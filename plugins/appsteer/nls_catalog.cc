// ICU-backed message catalog of the application router.
#include "plugins/appsteer/nls_catalog.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <string>

#include "plugins/appsteer/rule_tables.h"
#include "server/runtime/arena.h"
#include "server/runtime/locale_info.h"
#include "server/runtime/mutex_objects.h"

namespace {

// Serves message texts from an ICU resource bundle by set and number. nlsOpenCatalog opens the
// bundle and picks a converter for its code page; nlsLoadMessages then reads all sets at once, or
// nlsGetMessage fetches single texts on demand while that has not happened. Both go through store,
// which keeps the text in the catalog's arena and enters it in the hash table. The catalog's mutex
// covers the converter, the arena and the table during these calls. Texts handed out live until
// nlsCloseCatalog.
constexpr size_t kBuckets = 256;
constexpr int kSpareNodes = 512;
constexpr size_t kArenaSize = 128000;

struct NlsMessage {
  int set;
  int number;
  UChar* text;
  char* converted;
};

// Returns 0 for equal, as hashFind expects. The texts are not compared, so a key needs just its
// set and number.
int equalMessage(const void* a, const void* b) {
  const NlsMessage* x = static_cast<const NlsMessage*>(a);
  const NlsMessage* y = static_cast<const NlsMessage*>(b);
  return x->set == y->set && x->number == y->number ? 0 : 1;
}

size_t hashMessage(size_t size, const void* key) {
  const NlsMessage* m = static_cast<const NlsMessage*>(key);
  size_t spread = size / 5;
  // Spreads sets by a fifth of the table. With 256 buckets the step is 51, so set 1 number 5 lands
  // in 56 and set 2 number 5 in 107.
  return (spread * static_cast<size_t>(m->set) + static_cast<size_t>(m->number)) % size;
}

// Stores one message text, in UTF-16 and converted, in the catalog.
NlsMessage* store(NlsCatalog* c, int set, int number, const UChar* text, int32_t length) {
  NlsMessage* m = static_cast<NlsMessage*>(arenaAlloc(c->arena, sizeof(NlsMessage)));
  UChar* copy = static_cast<UChar*>(arenaAllocArray(c->arena, static_cast<size_t>(length) + 1, sizeof(UChar)));
  UErrorCode status = U_ZERO_ERROR;
  // A sizing pass: with no buffer ICU returns the needed length without the terminator and reports
  // an overflow in status, which is why status is reset before the real conversion.
  int32_t need = ucnv_fromUChars(c->converter, nullptr, 0, text, length, &status);
  char* converted = static_cast<char*>(arenaAlloc(c->arena, static_cast<size_t>(need) + 1));
  if (!m || !copy || !converted) return nullptr;
  u_memcpy(copy, text, length);
  copy[length] = 0;
  status = U_ZERO_ERROR;
  ucnv_fromUChars(c->converter, converted, need + 1, text, length, &status);
  converted[need] = '\0';
  *m = NlsMessage{set, number, copy, converted};
  // When the insert fails, the three blocks stay in the arena and are released with it.
  if (!hashInsert(c->messages, m)) return nullptr;
  return m;
}

// A set number from a resource key: its decimal value, or -1 when the key
// is not a number ("force_encoding" and the like).
int setNumber(const char* key) {
  if (!key || !*key) return -1;
  char* end = nullptr;
  long n = strtol(key, &end, 10);
  // The whole key must be digits that strtol consumes: "12" gives 12, while "12a" and "100000"
  // give -1.
  return *end == '\0' && n >= 0 && n < 100000 ? static_cast<int>(n) : -1;
}

}  // namespace

// Builds the catalog in steps and hands back null if one of the checked steps fails, with what was
// opened until then closed again. The result belongs to the caller, who ends it with
// nlsCloseCatalog.
NlsCatalog* nlsOpenCatalog(const char* locale, const char* directory, const char* name) {
  if (!directory || !*directory || !name) return nullptr;
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += name;
  UErrorCode status = U_ZERO_ERROR;
  UResourceBundle* bundle = ures_open(path.c_str(), locale ? locale : uloc_getDefault(), &status);
  if (U_FAILURE(status) || !bundle) {
    if (bundle) ures_close(bundle);
    return nullptr;
  }
  NlsCatalog* c = static_cast<NlsCatalog*>(calloc(1, sizeof(NlsCatalog)));
  if (!c) {
    ures_close(bundle);
    return nullptr;
  }
  c->bundle = bundle;
  status = U_ZERO_ERROR;
  int32_t length = 0;
  const UChar* forced = ures_getStringByKey(bundle, "force_encoding", &length, &status);
  if (U_SUCCESS(status) && forced) {
    u_austrncpy(c->converterName, forced, sizeof c->converterName - 1);
    // The bounded copy need not terminate a name that fills the buffer.
    c->converterName[sizeof c->converterName - 1] = '\0';
  } else {
    // A bundle found through the default-locale fallback lends its own
    // locale to the code page.
    status = U_ZERO_ERROR;
    const char* actual = ures_getLocaleByType(bundle, ULOC_ACTUAL_LOCALE, &status);
    char page[LOCALE_CODEPAGE_LEN] = "";
    // The root bundle names no language, so for "root", or when the actual locale cannot be read,
    // the requested locale decides the code page.
    localeCodePage(U_SUCCESS(status) && actual && strcmp(actual, "root") != 0 ? actual : locale, page);
    strncpy(c->converterName, page, sizeof c->converterName - 1);
  }
  // ICU calls do nothing when handed a failing status, so an error left by the lookups above would
  // keep the converter from opening.
  status = U_ZERO_ERROR;
  c->converter = ucnv_open(c->converterName, &status);
  c->mutex = mutexCreate();
  // Created without bucket locks, because inserts and lookups run under the catalog's own mutex.
  c->messages = hashCreate(kBuckets, equalMessage, hashMessage, 0);
  c->arena = arenaNew(kArenaSize);
  if (U_FAILURE(status) || !c->converter || !c->messages || !c->arena) {
    nlsCloseCatalog(c);
    return nullptr;
  }
  hashSetSpare(c->messages, kSpareNodes);
  // Allocates the 512 nodes in one chunk now, so storing that many messages needs no further node
  // allocation.
  hashFill(c->messages);
  return c;
}

int nlsLoadMessages(NlsCatalog* c) {
  if (!c) return -1;
  mutexLock(c->mutex);
  // Makes a repeated call cheap and keeps the messages from being entered twice.
  if (!c->loaded) {
    ures_resetIterator(c->bundle);
    UErrorCode status = U_ZERO_ERROR;
    while (ures_hasNext(c->bundle)) {
      status = U_ZERO_ERROR;
      UResourceBundle* item = ures_getNextResource(c->bundle, nullptr, &status);
      if (U_FAILURE(status) || !item) break;
      int set = setNumber(ures_getKey(item));
      int32_t length = 0;
      // A resource whose key is not a number has set -1 and is skipped, as is one that is neither
      // string nor array.
      if (set >= 0 && ures_getType(item) == URES_STRING) {
        status = U_ZERO_ERROR;
        const UChar* text = ures_getString(item, &length, &status);
        if (U_SUCCESS(status)) store(c, set, 1, text, length);
      } else if (set >= 0 && ures_getType(item) == URES_ARRAY) {
        int32_t n = ures_getSize(item);
        for (int32_t i = 0; i < n; ++i) {
          status = U_ZERO_ERROR;
          const UChar* text = ures_getStringByIndex(item, i, &length, &status);
          // Array positions count from 0 and messages from 1, so element 0 becomes message 1.
          if (U_SUCCESS(status)) store(c, set, i + 1, text, length);
        }
      }
      ures_close(item);
    }
    c->loaded = 1;
  }
  mutexUnlock(c->mutex);
  return 0;
}

const char* nlsGetMessage(NlsCatalog* c, int set, int number, const char* defaultText) {
  if (!c) return defaultText;
  NlsMessage key{set, number, nullptr, nullptr};
  mutexLock(c->mutex);
  NlsMessage* m = static_cast<NlsMessage*>(hashFind(c->messages, &key));
  // Once the bundle has been loaded, a message missing from the table is answered with the default
  // and the bundle is not asked again. Before that, message 3 is read as element 2 and stored for
  // the next call.
  if (!m && !c->loaded && number >= 1) {
    UErrorCode status = U_ZERO_ERROR;
    std::string setKey = std::to_string(set);
    UResourceBundle* item = ures_getByKey(c->bundle, setKey.c_str(), nullptr, &status);
    int32_t length = 0;
    const UChar* text = U_SUCCESS(status) ? ures_getStringByIndex(item, number - 1, &length, &status) : nullptr;
    if (U_SUCCESS(status) && text) m = store(c, set, number, text, length);
    if (item) ures_close(item);
  }
  mutexUnlock(c->mutex);
  // The text lies in the arena, so it stays valid after the unlock.
  return m ? m->converted : defaultText;
}

void nlsCloseCatalog(NlsCatalog* c) {
  if (!c) return;
  if (c->bundle) ures_close(c->bundle);
  if (c->converter) ucnv_close(c->converter);
  // Frees the table's own nodes but not the records, which belong to the arena released next.
  hashDestroy(c->messages);
  arenaFree(c->arena);
  mutexDestroy(c->mutex);
  free(c);
}

const char* appsteerMessage(NlsCatalog* catalog, AppSteerMessage number) {
  // The null in front lets a message number index the array directly: MSG_CONFIG_FILE is 1 and
  // finds its text at position 1. The list must therefore stay in numeric order without gaps.
  static const char* const kBuiltIn[] = {nullptr,
#define APPSTEER_MESSAGE_TEXT(number, name, text) text,
                                         APPSTEER_MESSAGES(APPSTEER_MESSAGE_TEXT)
#undef APPSTEER_MESSAGE_TEXT
  };
  return nlsGetMessage(catalog, 1, number, kBuiltIn[number]);
}
