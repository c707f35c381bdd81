// The end of a process whose record marks no longer hold.
#include "corvlib/marks.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void HTMark_fail(const char* record, const void* address, const char* problem, const char* where) {
  char text[512];
  int n = snprintf(text, sizeof text, "Fatal: bad mark of %s at %p: %s (in %s)\n", record ? record : "a record",
                   address, problem ? problem : "", where ? where : "?");
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    // One write, so that the line is not torn by other threads' output.
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
  }
  abort();
}
