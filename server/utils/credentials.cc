// Wiping and freeing request credentials.
#include "server/utils/credentials.h"

#include <stdlib.h>
#include <string.h>

namespace {
void wipeAndFree(char* text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}
}  // namespace

void HTAuthCredentials_free(HTAuthCredentials* c) {
  if (!c) return;
  if (c->decoded) {
    // The user name and the password each end in a NUL inside the buffer.
    size_t userLen = c->user ? strlen(c->user) : 0;
    size_t passLen = c->password ? strlen(c->password) : 0;
    if (c->user) explicit_bzero(c->user, userLen);
    if (c->password) explicit_bzero(c->password, passLen);
    wipeAndFree(c->decoded);
  }
  for (char*& e : c->extra) wipeAndFree(e);
  explicit_bzero(c, sizeof *c);
  free(c);
}
