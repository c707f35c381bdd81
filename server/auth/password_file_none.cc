// No password-file reader yet: no user and password is ever accepted.
#include "server/auth/password_file.h"

int HTAA_checkPassword(const char*, const char*, const char*, int, LTHD*) { return 0; }
