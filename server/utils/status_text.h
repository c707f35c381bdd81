// Reason texts of HTTP status codes (catalog 4, set 1, numbers 466-483).
#pragma once

#include "server/utils/engine_export.h"

// The reason text of a status code; "Unknown error" (483) for a code
// without a text of its own. The text lives for the life of the process.
HT_EXPORT const char* status_text(int status);
