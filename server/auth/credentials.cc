// Wiping and freeing request credentials.
#include "server/auth/credentials.h"

#include <stdlib.h>
#include <string.h>

namespace {
// Credential texts are zeroed up to their terminator with explicit_bzero, a call the optimizer
// must keep, before they and their record are freed; null pointers are accepted.
void wipeAndFree(char* text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}
}  // namespace

void HTAuthCredentials_free(HTAuthCredentials* credentials) {
  if (!credentials) return;
  wipeAndFree(credentials->user);
  wipeAndFree(credentials->password);
  if (credentials->extra && *credentials->extra) explicit_bzero(credentials->extra, strlen(credentials->extra));
  free(credentials->extra);
  free(credentials);
}
