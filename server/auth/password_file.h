// Password files: "user:crypt[:rest]" lines, cached per path.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// 1 when the password file holds the user with this password, else 0.
HT_EXPORT int HTAA_checkPassword(const char* user, const char* password, const char* file, int retries,
                                 LTHD* lthd);
