// The field reader of the password and ACL files.
#include "server/auth/auth_fields.h"

#include <stdlib.h>
#include <string.h>

#include "corvlib/list.h"
#include "corvlib/memory.h"

namespace {

bool isLineEnd(int c) { return c == '\r' || c == '\n'; }

bool ends(int c, int stopAtComma, int stopAtLess) {
  return c == EOF || c == ':' || isLineEnd(c) || (stopAtComma && c == ',') || (stopAtLess && c == '<');
}

}  // namespace

int HTAAFile_readFieldEx(FILE* stream, char* buffer, int stopAtComma, int stopAtLess, int max) {
  int c;
  do {
    c = getc(stream);
  } while (c == ' ' || c == '\t');
  int n = 0;
  int kept = 0;  // length up to the last character that is not a blank or tab
  while (!ends(c, stopAtComma, stopAtLess) && n < max) {
    buffer[n++] = static_cast<char>(c);
    if (c != ' ' && c != '\t') kept = n;
    c = getc(stream);
  }
  // An over-long field: the rest is dropped up to its terminator.
  while (!ends(c, stopAtComma, stopAtLess)) c = getc(stream);
  buffer[kept] = 0;
  if (isLineEnd(c)) ungetc(c, stream);
  return c;
}

int HTAAFile_readField(FILE* stream, char* buffer, int max) { return HTAAFile_readFieldEx(stream, buffer, 0, 0, max); }

int HTAAFile_readList(FILE* stream, HTList* list, void*, int max, LTHD*) {
  int added = 0;
  for (;;) {
    char* item = static_cast<char*>(
        HTMemory_malloc(static_cast<size_t>(max) + 1, "server/auth/HTAAFile", "HTAAFile_readList", __LINE__));
    int c = HTAAFile_readFieldEx(stream, item, 1, 0, max);
    if (*item && list) {
      HTList_append(list, item);
      ++added;
    } else {
      free(item);
    }
    if (c != ',') return added;
  }
}
