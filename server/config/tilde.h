// Expansion of "~user" at the start of configured paths.
#pragma once

struct LTHD;

// A heap copy of the path in which a leading "~user" is replaced by the
// user-directory template (HomeDirs) of the configuration being loaded (or the thread's
// configuration) followed by the user name; a plain copy otherwise; NULL for
// a missing or empty path.
char* tilde_to_home(const char* path, LTHD* lthd);
