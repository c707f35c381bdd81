#include "plugins/dynacmd/command_scanner.h"

#include <string.h>

namespace {

constexpr char kInvalidateWord[] = "INVALIDATE";
constexpr char kValidateWord[] = "VALIDATE";

bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The characters of a URL: "!" to "~".
bool urlChar(unsigned char c) { return c >= 33 && c <= 126; }

}  // namespace

DynaCmdScanner::Result DynaCmdScanner::next(Command* command) {
  // Nothing has been read before the first piece.
  if (!started_) return kNeedMore;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer_);
  while (start_ < end_ && !letter(b[start_])) ++start_;
  if (start_ == end_) return last_ ? kDone : kNeedMore;
  // The keyword is known by its first letter; the rest must then match
  // exactly, so a keyword in small letters is no command.
  const char* keyword;
  Kind kind;
  switch (b[start_]) {
    case 'I':
    case 'i':
      keyword = kInvalidateWord;
      kind = kInvalidate;
      break;
    case 'V':
    case 'v':
      keyword = kValidateWord;
      kind = kValidate;
      break;
    default: return kBad;
  }
  // A command that reaches the end of the buffer before the last piece is
  // completed by the next one.
  auto more = [&]() { return last_ ? kBad : start_ == 0 && end_ == kBufferSize ? kTooLong : kNeedMore; };
  const size_t length = strlen(keyword);
  if (end_ - start_ < length) {
    if (memcmp(buffer_ + start_, keyword, end_ - start_) != 0) return kBad;
    return more();
  }
  if (memcmp(buffer_ + start_, keyword, length) != 0) return kBad;
  size_t p = start_ + length;
  while (p < end_ && !urlChar(b[p])) ++p;
  if (p == end_) return more();
  size_t q = p;
  while (q < end_ && urlChar(b[q])) ++q;
  // After the last piece a URL that reaches the end is taken whole.
  if (q == end_ && !last_) return start_ == 0 && end_ == kBufferSize ? kTooLong : kNeedMore;
  command->kind = kind;
  command->url.assign(buffer_ + p, q - p);
  start_ = q;
  return kCommand;
}

char* DynaCmdScanner::room(size_t* size) {
  if (start_ > 0) {
    memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  *size = kBufferSize - end_;
  return buffer_ + end_;
}

void DynaCmdScanner::added(size_t n, bool last) {
  started_ = true;
  end_ += n < kBufferSize - end_ ? n : kBufferSize - end_;
  buffer_[end_] = '\0';
  last_ = last;
}
