// The runtime's TLS family, which serves the secure listeners and https
// origins.
#pragma once
#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Loads the TLS libraries: 0 when loaded, else a non-zero code.
CORV_API int HTSSL_load(void);
CORV_API void HTSSL_markLoaded(void);
CORV_API void HTSSL_markUnused(void);
// Non-zero when TLS can be used.
CORV_API int HTSSL_available(void);
// Text of a TLS result code.
CORV_API const char* HTSSL_errorText(int code);

CORV_END_DECLS
