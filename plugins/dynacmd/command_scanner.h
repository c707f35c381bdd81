// The command reader of dynacmd: a posted body of "INVALIDATE <url>" and
// "VALIDATE <url>" commands, read in pieces into a buffer of 4096 bytes. A
// command cut by the end of a piece is moved to the front of the buffer and
// completed by the next piece.
#pragma once
#include <stddef.h>

#include <string>

class DynaCmdScanner {
 public:
  static constexpr size_t kBufferSize = 4096;

  enum Result {
    kCommand,   // *command holds the next command
    kNeedMore,  // read the next piece into room() and report it with added()
    kDone,      // the last piece has been read and every command taken
    kBad,       // a word that is no command, or the body ends inside one
    kTooLong,   // a single command does not fit in the buffer
  };
  enum Kind { kValidate, kInvalidate };
  struct Command {
    Kind kind = kValidate;
    std::string url;
  };

  Result next(Command* command);
  // Where the next piece goes and how many bytes fit (the unread rest of the
  // buffer moved to its front first).
  char* room(size_t* size);
  // n bytes were read into room(); last: that was the last piece.
  void added(size_t n, bool last);

 private:
  char buffer_[kBufferSize + 1] = {};
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // bytes in the buffer
  bool last_ = false;
  bool started_ = false;  // a piece has been read
};
