// The application router's message catalog: an ICU resource bundle whose
// top-level resources are message sets (the key read as a decimal number),
// a string being message 1 and an array messages 1, 2, ..., each kept in
// UTF-16 and converted to the catalog's code page.
#pragma once
#include <unicode/ucnv.h>
#include <unicode/ures.h>

struct Arena;
struct HashTable;
struct MutexObject;

struct NlsCatalog {
  UResourceBundle* bundle;
  UConverter* converter;
  char converterName[128];
  int loaded;
  MutexObject* mutex;
  HashTable* messages;
  Arena* arena;
};

// Opens the bundle `name` in `directory` for the locale (null: the
// default locale); null when there is no directory, the bundle does not
// open or its converter does not.
NlsCatalog* nlsOpenCatalog(const char* locale, const char* directory, const char* name);
// Loads every message of the bundle; 0, or -1 without a catalog.
int nlsLoadMessages(NlsCatalog* catalog);
// The text of (set, number) from the catalog, or defaultText when the
// catalog is null or lacks the message.
const char* nlsGetMessage(NlsCatalog* catalog, int set, int number, const char* defaultText);
void nlsCloseCatalog(NlsCatalog* catalog);

// The built-in texts of set 1, numbered from 1.
#define APPSTEER_MESSAGES(X)                                                                  \
  X(1, MSG_CONFIG_FILE, "AppSteer.... ZKT ConfigFile:[%s]")                                   \
  X(2, MSG_PARSER_INIT_FAILED, "AppSteer.... initAppSteerParser failed. [rc:%d]")             \
  X(3, MSG_PARSE_FAILED, "AppSteer.... parse [%s] failed. [rc:%d]")                           \
  X(4, MSG_ADMIN_LISTENS, "AppSteer.... AdminThread listens on (%d)")                         \
  X(5, MSG_ADMIN_FAILED, "AppSteer.... failed to start admin thread. [rc:%d]")                \
  X(6, MSG_TIMEOUT_USES, "AppSteer.... timeoutThread use timeout (%d)")                       \
  X(7, MSG_TIMEOUT_INIT_FAILED, "AppSteer.... failed to initialize timeout thread. [rc:%d]")  \
  X(8, MSG_TIMEOUT_START_FAILED, "AppSteer.... failed to start timeout thread. [rc:%d]")      \
  X(9, MSG_INIT_TWIT_FAILED, "AppSteer.... initTWIT failed. [rc:%d]")                         \
  X(10, MSG_CTX_TABLE_FAILED, "AppSteer.... createTWIT for Context-root failed. [rc:%d]")     \
  X(11, MSG_NQ_TABLE_FAILED, "AppSteer.... createTWIT for NonQuillonableURI failed. [rc:%d]") \
  X(12, MSG_APP_COUNT, "AppSteer.... Number of registered application is (%d)")

enum AppSteerMessage {
#define APPSTEER_MESSAGE_ENUM(number, name, text) name = number,
  APPSTEER_MESSAGES(APPSTEER_MESSAGE_ENUM)
#undef APPSTEER_MESSAGE_ENUM
};

// The catalog's text of a set-1 message, else its built-in text.
const char* appsteerMessage(NlsCatalog* catalog, AppSteerMessage number);
