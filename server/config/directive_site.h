// Where a directive stood: the file and the line. Rules and post-load
// checks keep the site of their directive, so that an error found after
// the line was read can still name it.
#pragma once

struct HTDirectiveSite {
  char* file;  // heap copy; NULL: the record did not come from a file
  int line;
};
