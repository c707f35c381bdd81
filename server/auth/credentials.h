// The credentials a request carried (user name and password of a Basic
// Authorization, or a plug-in scheme's text). Heap record owned by the
// request's STHD; wiped before it is freed.
#pragma once

struct HTAuthCredentials {
  char* user;
  char* password;
  char* extra;  // further text of the scheme, or NULL
};

// Overwrites the texts with zero bytes, frees them and the record.
void HTAuthCredentials_free(HTAuthCredentials* credentials);
