// Names of the catalog messages the programs look up, generated from the
// catalog tables (catalogs/cat4.def, catalogs/cat5.def), so that no code
// writes a message number bare: the functions that fetch a message take
// these types, and a plain number does not convert to them.
//
// Naming scheme: UPPER_SNAKE, a prefix per catalog and set, then what the
// message says in short (taken from its text; for page fragments and
// formats, what they show):
//   HT_MSG_<what>       catalog 4, set 1: the engine's messages (cat4.def)
//   HTC_MSG_<what>      catalog 5, set 1: the cache store's and storeformat's
//                       messages (cat5.def)
//   HT_FORM_MSG_<what>  catalog 1, set 2: texts of the form programs'
//                       catalog that the engine reads too (no table here)
// Related messages share a second word: STATUS_ (reason phrases of status
// codes), SPAN_ (time spans), REASON_ (reason words of error-log lines),
// PAGE_ (the usage pages), BAD_ (a refused directive value), GROUP_ (group
// definition syntax), CFG_ (the store's configuration report), FORMAT_
// (storeformat), PASS1_ to PASS3_ (the device check).
//
// A name given twice, or to two numbers, does not compile (the constant
// is defined twice). A number given twice in a table, or a name without
// its catalog's prefix, stops catgen and with it the build.
#pragma once

// Catalog numbers.
enum HTCatalogNumber : int {
  HT_CATALOG_FORMS = 1,   // the form programs
  HT_CATALOG_ENGINE = 4,  // the engine
  HT_CATALOG_STORE = 5,   // the cache store and storeformat
};

// Message sets within a catalog.
enum HTCatalogSet : int {
  HT_SET_ENGINE_MESSAGES = 1,  // catalog 4
  HT_SET_STORE_MESSAGES = 1,   // catalog 5
  HT_SET_FORM_ERRORS = 1,      // catalog 1: field-check error texts
  HT_SET_FORM_TEXTS = 2,       // catalog 1: status, label and value texts
};

// Catalog 4, set 1: a message number is a value of HTMsgNumber, and only a
// number with a row in catalogs/cat4.def makes one. The names below are
// generated from the table; HTMsgNumber(n) written in the code is checked
// while compiling (the constructor is consteval), so a number without a
// catalog entry (whose built-in text would be empty, giving an error-log
// line with nothing but its time stamp) does not build. A value converts to
// int wherever a number is taken (catalog look-ups, switch statements).
namespace qel_catalog {
// Engine message numbers lie below this bound (the catalog holds 1 to 1063).
inline constexpr int kEngineMessageLimit = 1100;
struct EngineNumbers {
  bool known[kEngineMessageLimit] = {};
  constexpr EngineNumbers() {
    known[0] = true;  // HT_MSG_NONE
#define QEL_MSG(set, number, name, text) known[number] = true;
#include "catalogs/cat4.def"
#undef QEL_MSG
  }
};
inline constexpr EngineNumbers kEngineNumbers{};
// Not a constant expression: a number without a row stops the compile here.
inline void messageNumberWithoutCatalogEntry() {}
}  // namespace qel_catalog

class HTMsgNumber {
 public:
  constexpr HTMsgNumber() = default;  // HT_MSG_NONE
  consteval explicit HTMsgNumber(int number) : number_(number) {
    if (number < 0 || number >= qel_catalog::kEngineMessageLimit || !qel_catalog::kEngineNumbers.known[number]) {
      qel_catalog::messageNumberWithoutCatalogEntry();
    }
  }
  constexpr operator int() const { return number_; }

 private:
  int number_ = 0;
};

inline constexpr HTMsgNumber HT_MSG_NONE{};  // no message (a table row without one)
#define QEL_MSG(set, number, name, text) inline constexpr HTMsgNumber name{number};
#include "catalogs/cat4.def"
#undef QEL_MSG

// Catalog 5, set 1.
enum HTCMsgNumber : int {
#define QEL_MSG(set, number, name, text) name = number,
#include "catalogs/cat5.def"
#undef QEL_MSG
};

// Every row of both tables belongs to set 1, the only set the names cover.
#define QEL_MSG(set, number, name, text) static_assert((set) == 1, #name " is not in set 1");
#include "catalogs/cat4.def"
#include "catalogs/cat5.def"
#undef QEL_MSG

// Catalog 1, set 2: the weekday and month names of the usage pages' dates.
enum HTFormMsgNumber : int {
  HT_FORM_MSG_MONDAY = 135,
  HT_FORM_MSG_TUESDAY = 136,
  HT_FORM_MSG_WEDNESDAY = 137,
  HT_FORM_MSG_THURSDAY = 138,
  HT_FORM_MSG_FRIDAY = 139,
  HT_FORM_MSG_SATURDAY = 140,
  HT_FORM_MSG_SUNDAY = 141,
  HT_FORM_MSG_JANUARY = 190,  // to HT_FORM_MSG_JANUARY + 11, December
};
