// The method table and the authentication scheme names.
#include "corvlib/methods.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"

// An entry is written whole before `count` is raised past it (release), and
// readers load `count` (acquire) before they look at entries below it.
struct HTMethodTab {
  struct Entry {
    // Holds at most 31 characters and a terminating zero. The name is written before its number is
    // published and left alone afterwards, so readers compare it without taking the lock.
    char name[32];
    // Atomic because enable and disable change it without the lock while other threads may be
    // reading it.
    std::atomic<unsigned char> enabled;
    std::atomic<unsigned> flags;
  };
  Entry entry[HT_METHOD_MAX];  // entry[0] is unused (method 0 is "none")
  std::atomic<int> count;      // one more than the highest number in use
  std::mutex lock;             // serialises definitions
};

namespace {

struct Builtin {
  const char* name;
  bool enabled;
  unsigned flags;
};

// Built-in methods and their settings before any directive.
constexpr Builtin kBuiltins[] = {
    {"HEAD", true, 0},
    {"GET", true, 0},
    {"POST", true, HT_METHOD_WITH_BODY},
    {"PUT", false, HT_METHOD_WITH_BODY},
    {"DELETE", false, 0},
    {"OPTIONS", true, 0},
    {"TRACE", true, 0},
    {"CONNECT", false, 0},
};

// Numbers the built-ins from 1 in array order: HEAD becomes 1, GET 2, POST 3 and CONNECT 8, and
// `count` ends at 9. Reordering kBuiltins would renumber the methods. It takes no lock, so the
// table must be zeroed and not yet visible to other threads.
void fill(HTMethodTab* t) {
  int n = 1;
  for (const Builtin& b : kBuiltins) {
    HTMethodTab::Entry& e = t->entry[n++];
    // Copies at most 31 bytes; the zeroed last byte of the field ends the name.
    strncpy(e.name, b.name, sizeof e.name - 1);
    e.enabled.store(b.enabled ? 1 : 0, std::memory_order_relaxed);
    e.flags.store(b.flags, std::memory_order_relaxed);
  }
  t->count.store(n, std::memory_order_release);
}

HTMethodTab* defaultTable() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together. HTMethodTab_free refuses this table, so pointers to it stay valid while the process
  // runs.
  static HTMethodTab* table = [] {
    auto* t = new (std::nothrow) HTMethodTab{};
    if (!t) HTMemory_outOfMemory("corvlib/methods", "defaultTable", __LINE__, sizeof(HTMethodTab));
    fill(t);
    return t;
  }();
  return table;
}

// Null means that this thread works with the default table.
thread_local HTMethodTab* t_current = nullptr;

// A null table stands for the calling thread's current one; the short forms without a table
// argument rely on this.
HTMethodTab* resolve(HTMethodTab* table) { return table ? table : HTMethodTab_current(); }
const HTMethodTab* resolve(const HTMethodTab* table) { return table ? table : HTMethodTab_current(); }

// The entry of a method number in use, or NULL.
HTMethodTab::Entry* entryOf(const HTMethodTab* t, int method) {
  // The acquire load pairs with the release stores in fill and HTMethodTab_defineIn, so a number
  // below `count` has a complete entry. Zero, negative and too large numbers give null.
  if (!t || method <= 0 || method >= t->count.load(std::memory_order_acquire)) return nullptr;
  return const_cast<HTMethodTab::Entry*>(&t->entry[method]);
}

constexpr const char* kSchemes[HT_AUTH_SCHEMES] = {"None", "Anonymous", "Basic", "New"};

}  // namespace

HTMethodTab* HTMethodTab_default(void) { return defaultTable(); }

// Starts from the built-in settings, not from a copy of the current table. The caller owns the
// result and hands it back to HTMethodTab_free.
HTMethodTab* HTMethodTab_new(void) {
  auto* t = new (std::nothrow) HTMethodTab{};
  if (!t) HTMemory_outOfMemory("corvlib/methods", "HTMethodTab_new", __LINE__, sizeof(HTMethodTab));
  fill(t);
  return t;
}

// The shared default table is left in place. If the freed table is current in this thread, the
// thread falls back to the default. The setting of other threads is not touched, so they must have
// switched away first.
void HTMethodTab_free(HTMethodTab* table) {
  if (table && table != defaultTable()) {
    if (t_current == table) t_current = nullptr;
    delete table;
  }
}

// Returns the table in effect before, so that a caller can restore it later; with none set this is
// the default table, not null. Passing null goes back to the default.
HTMethodTab* HTMethodTab_setCurrent(HTMethodTab* table) {
  HTMethodTab* previous = HTMethodTab_current();
  t_current = table;
  return previous;
}

HTMethodTab* HTMethodTab_current(void) { return t_current ? t_current : defaultTable(); }

// Compares with case, so "get" does not find GET. Returns 0, which is no valid method number, for
// an unknown, null or empty name.
int HTMethodTab_numberIn(const HTMethodTab* table, const char* name) {
  const HTMethodTab* t = resolve(table);
  if (!name || !*name) return 0;
  int count = t->count.load(std::memory_order_acquire);
  for (int n = 1; n < count; ++n) {
    if (strcmp(t->entry[n].name, name) == 0) return n;
  }
  return 0;
}

// The text belongs to the table and is valid as long as the table is.
const char* HTMethodTab_nameIn(const HTMethodTab* table, int method) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  return e ? e->name : nullptr;
}

int HTMethodTab_isEnabledIn(const HTMethodTab* table, int method) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  if (!e) return HT_METHOD_IS_UNKNOWN;
  return e->enabled.load(std::memory_order_relaxed) ? HT_METHOD_IS_ENABLED : HT_METHOD_IS_DISABLED;
}

// Counts the unused number 0 too: a fresh table gives 9 for its 8 methods, and a loop over them
// runs from 1 to below this value.
int HTMethodTab_countIn(const HTMethodTab* table) { return resolve(table)->count.load(std::memory_order_acquire); }

// Returns the method number, or 0 when the name is empty, too long or no token, or when the table
// is full. A known name keeps its number and its enabled state and takes the new flags; a new one
// starts enabled.
int HTMethodTab_defineIn(HTMethodTab* table, const char* name, unsigned flags) {
  HTMethodTab* t = resolve(table);
  if (!name || !*name || strlen(name) >= sizeof t->entry[0].name) return 0;
  if (!HTStr_isToken(name, strlen(name))) return 0;
  std::lock_guard<std::mutex> guard(t->lock);
  // The search runs under the lock, so two threads defining the same name cannot both append it.
  // HTMethodTab_numberIn takes no lock itself and can be called here.
  if (int known = HTMethodTab_numberIn(t, name)) {
    t->entry[known].flags.store(flags, std::memory_order_relaxed);
    return known;
  }
  // A relaxed load is enough, because other definitions are shut out by the lock.
  int n = t->count.load(std::memory_order_relaxed);
  if (n >= HT_METHOD_MAX) return 0;
  HTMethodTab::Entry& e = t->entry[n];
  memset(e.name, 0, sizeof e.name);
  memcpy(e.name, name, strlen(name));
  e.enabled.store(1, std::memory_order_relaxed);
  e.flags.store(flags, std::memory_order_relaxed);
  t->count.store(n + 1, std::memory_order_release);
  return n;
}

unsigned HTMethodTab_flagsIn(const HTMethodTab* table, int method) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  return e ? e->flags.load(std::memory_order_relaxed) : 0;
}

int HTMethodTab_enable(int method, HTMethodTab* table) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  if (!e) return -1;
  e->enabled.store(1, std::memory_order_relaxed);
  return 0;
}

int HTMethodTab_disable(int method, HTMethodTab* table) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  if (!e) return -1;
  e->enabled.store(0, std::memory_order_relaxed);
  return 0;
}

int HTMethodTab_setFlags(int method, HTMethodTab* table, unsigned flags) {
  HTMethodTab::Entry* e = entryOf(resolve(table), method);
  if (!e) return -1;
  e->flags.store(flags, std::memory_order_relaxed);
  return 0;
}

int HTMethodTab_number(const char* name) { return HTMethodTab_numberIn(nullptr, name); }
const char* HTMethodTab_name(int method) { return HTMethodTab_nameIn(nullptr, method); }
int HTMethodTab_isEnabled(int method) { return HTMethodTab_isEnabledIn(nullptr, method); }
int HTMethodTab_count(void) { return HTMethodTab_countIn(nullptr); }
int HTMethodTab_define(const char* name, unsigned flags) { return HTMethodTab_defineIn(nullptr, name, flags); }
unsigned HTMethodTab_flags(int method) { return HTMethodTab_flagsIn(nullptr, method); }

// The number is the position in kSchemes, compared without case: "basic" gives 2. Failure is -1
// because 0 is a valid scheme.
int HTAuthScheme_number(const char* name) {
  if (!name) return -1;
  for (int n = 0; n < HT_AUTH_SCHEMES; ++n) {
    if (strcasecomp(kSchemes[n], name) == 0) return n;
  }
  return -1;
}

const char* HTAuthScheme_name(int scheme) {
  return scheme >= 0 && scheme < HT_AUTH_SCHEMES ? kSchemes[scheme] : nullptr;
}

// Returns the position counted from 0, or -1. The scheme number is stored in the object pointer
// itself: in a list of 2 then 0, looking for 0 gives 1.
int HTAuthScheme_find(const HTList* schemes, int scheme) {
  if (!schemes) return -1;
  // Walk the nodes rather than the objects: scheme 0 is stored as a NULL
  // object, which would end an object walk.
  int position = 0;
  for (const HTList* node = schemes->next; node; node = node->next, ++position) {
    if (static_cast<int>(reinterpret_cast<intptr_t>(node->object)) == scheme) return position;
  }
  return -1;
}
