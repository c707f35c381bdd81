// The link parser: the sink of "text/html" bodies. It finds the URLs of
// twelve kinds of tag attributes (a href, img src, frame src, ...), joins
// them with the page's URL and queues those the admission test accepts; a
// tag cut by the end of one read is put together with the next. With
// mirror files on, its own sink writes the page to the mirror tree.
#pragma once

#include "server/cacheagent/response_parser.h"

// Room for a tag carried from one read to the next, with its zero byte.
#define CA_TAG_BUFFER 512

class CAParseHTML : public CAParser {
 public:
  CAParseHTML(CAURL* url, LTHD* lthd);
  ~CAParseHTML() override;
  // Always takes everything; the data may be changed in place.
  int consume(char* data, int length, int* done, int* close) override;

  // One complete tag: the text after "<", up to (not including) ">".
  void parseTag(char* tag);
  // Queues one URL found in the page (`deeper`: one level deeper).
  void addLink(const char* text, bool deeper);

 private:
  char tagBuffer[CA_TAG_BUFFER] = {};
  int pending = 0;
};
