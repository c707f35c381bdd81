// The mirror-file writer: the sink that writes a response body into the
// mirror tree, "<slr root>/<host><path>" ("index.html" for a path ending in
// "/"). Names come from remote pages and redirections, so a host or path
// with a "." or ".." step or a backslash is not mirrored, and every
// directory and the file are made below an open descriptor of the root
// without following a symbolic link: nothing is ever written outside the
// root. A file that stands where a directory is now needed (the page /dir
// mirrored before /dir/page.html) becomes the "index.html" of that
// directory.
#pragma once
#include <stdio.h>

#include <string>

#include "server/cacheagent/response_parser.h"

class CAParseBinary : public CAParser {
 public:
  explicit CAParseBinary(CAURL* url);
  ~CAParseBinary() override;
  // Always takes everything.
  int consume(char* data, int length, int* done, int* close) override;
  // Makes sure the directory of the file exists below the root: 1 when it
  // does, 0 when a directory cannot be made.
  int makeDirectories();

  const std::string& path() const { return filePath; }

 private:
  std::string filePath;  // the mirror file, "" for none
  std::string relative;  // below the root
  unsigned written = 0;
  FILE* file = nullptr;
  int directory = -1;  // open descriptor of the file's directory
};
