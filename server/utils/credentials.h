// The credentials a request carried: heap record, at most one per request,
// held by the thread's STHD as the authenticated user. The user name and
// password point into the decoded text, which the record owns. Before the
// record is freed its texts are overwritten with zero bytes, so credentials
// never outlive their request.
#pragma once
#include <stdint.h>

struct HTAuthCredentials {
  uint32_t scheme;      // authentication scheme number (2 = Basic)
  char* user;           // into `decoded`
  char* password;       // into `decoded`, after the first ':'
  char* extra[3];       // further texts of a plug-in scheme (heap), NULL for Basic
  char* decoded;        // heap buffer holding user and password, each NUL-terminated
  uint32_t unverified;  // 1 until a password check has accepted it
};

// Overwrites every text with zero bytes, frees them and the record.
void HTAuthCredentials_free(HTAuthCredentials* credentials);
