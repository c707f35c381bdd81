// The cache store's texts: catalog 5, set 1, messages 1 to 137, each with a
// built-in English text (catalogs/cat5.def, the source of the shipped
// catalog too), and the texts of the store's error codes.
#pragma once

#include "catalogs/messages.h"  // the message names
#include "corvlib/export.h"

// Store error codes (the last out-argument of every store operation).
enum HTCError {
  HTC_OK = 0,
  HTC_E_IN_USE = 1,
  HTC_E_READ_ONLY = 2,
  HTC_E_WRITE_ONLY = 3,
  HTC_E_NOT_VARIANT = 4,
  HTC_E_OFFLINE = 5,
  HTC_E_EXISTS = 6,
  HTC_E_DEVICE_EXISTS = 7,
  HTC_E_NO_DEVICES = 8,
  HTC_E_TOO_MANY_DEVICES = 9,
  HTC_E_NO_TEMP_CONTAINER = 10,
  HTC_E_BLOCK_SIZE = 11,
  HTC_E_LOW_WATER = 12,
  HTC_E_HIGH_WATER = 13,
  HTC_E_NOT_FILE_OR_DISK = 14,
  HTC_E_CONTAINER_SIZE = 15,
  HTC_E_FEW_CONTAINERS = 16,
  HTC_E_INVALID_STATE = 17,
  HTC_E_LABEL = 18,
  HTC_E_DEVICE_ID = 19,
  HTC_E_DATA_OFFSET = 20,
  HTC_E_URI_TOO_LONG = 21,
  HTC_E_BUFFER_LENGTH = 22,
  HTC_E_NOT_FOUND = 23,
  HTC_E_NO_MEMORY = 24,
  HTC_E_FULL = 26,
  HTC_E_FORMAT = 27,
  HTC_E_IO = 28,
  HTC_E_MANY_CONTAINERS = 29,
  HTC_E_NOT_FILE = 30,
  HTC_E_UNUSABLE = 31,
  HTC_E_NOT_SUPPORTED = 32,
  HTC_E_DEVICE_IN_USE = 33,
};

// A system error e is reported as HTC_SYSTEM_ERROR + e; a thread-library
// error r as HTC_SYSTEM_ERROR + r, or HTC_THREAD_ERROR - r when r < 0.
#define HTC_SYSTEM_ERROR 100000
#define HTC_THREAD_ERROR 200000

// The number of the last cache store message.
#define HTC_MESSAGE_COUNT 137
// Size of the buffer HTCNls_ErrorText writes into.
#define HTC_ERROR_TEXT 256

CORV_BEGIN_DECLS

// Opens catalog 5 once per process (whichever thread asks first); the
// built-in texts serve when it cannot be opened.
void HTCNls_InitOnce(void);
// The text of message n: the catalog's text when it has one whose
// conversions are those of the built-in text, else the built-in text; ""
// for a number that is not a message. Never freed.
const char* HTCNls_GetMessage(HTCMsgNumber number);
// The built-in text of message n, or NULL.
const char* HTCNls_BuiltinMessage(HTCMsgNumber number);
// The text of an error code: a store error's message itself, or a text
// formatted into `buffer` (HTC_ERROR_TEXT bytes) for system, thread-library
// and unknown codes.
const char* HTCNls_ErrorText(int code, char* buffer);

// Non-zero when `text` reads the same arguments as `reference`: the same
// conversion, argument by argument (positional or in order). Used for every
// catalog text that serves as a format.
int HTCNls_SameConversions(const char* text, const char* reference);

CORV_END_DECLS
