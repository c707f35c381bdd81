// Positional message formatting: the conversions are found and typed, the
// arguments read in order with their types, and the format, stripped of its
// argument numbers, printed piece by piece with one argument per piece.
#include "server/runtime/nls_format.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

// How an argument is read from the va_list.
enum class ArgKind { Int, Long, LongLong, Size, IntMax, PtrDiff, Ptr, Double, LongDouble };

bool isIntegerKind(ArgKind k) { return k != ArgKind::Ptr && k != ArgKind::Double && k != ArgKind::LongDouble; }

union ArgValue {
  int i;
  long l;
  long long ll;
  size_t z;
  intmax_t j;
  ptrdiff_t t;
  void* p;
  double d;
  long double ld;
};

struct Conversion {
  size_t percent;  // offset of the '%' in the format
  size_t body;     // offset just after the '$'
  int number;      // argument number, 1..NLS_MAX_ARGUMENT
  ArgKind kind;
};

struct Scan {
  Conversion conv[NLS_MAX_CONVERSIONS];
  int count = 0;
  int maxNumber = 0;
};

// Reads the conversion after "%N$" starting at fmt[i]: flags, width,
// precision, length and conversion character. Sets the argument kind and
// returns the offset after the conversion character, or 0 when the
// conversion cannot be reordered.
size_t parseConversion(const char* fmt, size_t i, ArgKind* kind) {
  while (fmt[i] && strchr("-+ #0'I", fmt[i])) ++i;
  while (fmt[i] >= '0' && fmt[i] <= '9') ++i;
  if (fmt[i] == '.') {
    ++i;
    while (fmt[i] >= '0' && fmt[i] <= '9') ++i;
  }
  if (fmt[i] == '*' || fmt[i] == '.') return 0;
  enum { None, Char, Short, Long, LongLong, LongDbl, Max, Size, Diff } length = None;
  switch (fmt[i]) {
    case 'h':
      length = fmt[i + 1] == 'h' ? Char : Short;
      i += fmt[i + 1] == 'h' ? 2 : 1;
      break;
    case 'l':
      length = fmt[i + 1] == 'l' ? LongLong : Long;
      i += fmt[i + 1] == 'l' ? 2 : 1;
      break;
    case 'q':
      length = LongLong;
      ++i;
      break;
    case 'L':
      length = LongDbl;
      ++i;
      break;
    case 'j':
      length = Max;
      ++i;
      break;
    case 'z':
    case 'Z':
      length = Size;
      ++i;
      break;
    case 't':
      length = Diff;
      ++i;
      break;
    default: break;
  }
  char c = fmt[i];
  if (c == '\0') return 0;
  if (strchr("diouxX", c)) {
    switch (length) {
      case Long: *kind = ArgKind::Long; break;
      case LongLong:
      case LongDbl: *kind = ArgKind::LongLong; break;
      case Max: *kind = ArgKind::IntMax; break;
      case Size: *kind = ArgKind::Size; break;
      case Diff: *kind = ArgKind::PtrDiff; break;
      default: *kind = ArgKind::Int; break;
    }
  } else if (strchr("eEfFgGaA", c)) {
    *kind = length == LongDbl ? ArgKind::LongDouble : ArgKind::Double;
  } else if (c == 'c' || c == 'C') {
    *kind = ArgKind::Int;
  } else if (c == 's' || c == 'S' || c == 'p' || c == 'n') {
    *kind = ArgKind::Ptr;
  } else {
    return 0;
  }
  return i + 1;
}

// True when the whole format can be printed with reordered arguments.
bool scanPositional(const char* fmt, Scan* scan) {
  for (size_t i = 0; fmt[i];) {
    if (fmt[i] != '%') {
      ++i;
      continue;
    }
    if (fmt[i + 1] == '%') {
      i += 2;
      continue;
    }
    size_t j = i + 1;
    int number = 0;
    while (fmt[j] >= '0' && fmt[j] <= '9') {
      if (number <= NLS_MAX_ARGUMENT) number = number * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j == i + 1 || fmt[j] != '$') return false;  // an ordinary conversion
    if (number < 1 || number > NLS_MAX_ARGUMENT) return false;
    if (scan->count == NLS_MAX_CONVERSIONS) return false;  // 32 or more
    ArgKind kind;
    size_t end = parseConversion(fmt, j + 1, &kind);
    if (end == 0) return false;
    scan->conv[scan->count++] = Conversion{i, j + 1, number, kind};
    if (number > scan->maxNumber) scan->maxNumber = number;
    i = end;
  }
  return scan->count > 0;
}

long long asInteger(const ArgValue& v, ArgKind k) {
  switch (k) {
    case ArgKind::Int: return v.i;
    case ArgKind::Long: return v.l;
    case ArgKind::LongLong: return v.ll;
    case ArgKind::Size: return static_cast<long long>(v.z);
    case ArgKind::IntMax: return v.j;
    case ArgKind::PtrDiff: return v.t;
    case ArgKind::Ptr: return static_cast<long long>(reinterpret_cast<intptr_t>(v.p));
    case ArgKind::Double: return static_cast<long long>(v.d);
    case ArgKind::LongDouble: return static_cast<long long>(v.ld);
  }
  return 0;
}

// The value of an argument read as `from`, for a conversion that wants
// `to` (the same argument number used with two types). A pointer is only
// made from a full-width integer; otherwise it is NULL.
void convertValue(const ArgValue& v, ArgKind from, ArgKind to, ArgValue* result) {
  if (from == to) {
    *result = v;
    return;
  }
  ArgValue out{};
  long double real = from == ArgKind::Double       ? v.d
                     : from == ArgKind::LongDouble ? v.ld
                                                   : static_cast<long double>(asInteger(v, from));
  long long whole = asInteger(v, from);
  switch (to) {
    case ArgKind::Int: out.i = static_cast<int>(whole); break;
    case ArgKind::Long: out.l = static_cast<long>(whole); break;
    case ArgKind::LongLong: out.ll = whole; break;
    case ArgKind::Size: out.z = static_cast<size_t>(whole); break;
    case ArgKind::IntMax: out.j = whole; break;
    case ArgKind::PtrDiff: out.t = static_cast<ptrdiff_t>(whole); break;
    case ArgKind::Ptr:
      out.p =
          isIntegerKind(from) && from != ArgKind::Int ? reinterpret_cast<void*>(static_cast<intptr_t>(whole)) : nullptr;
      break;
    case ArgKind::Double: out.d = static_cast<double>(real); break;
    case ArgKind::LongDouble: out.ld = real; break;
  }
  *result = out;
}

// Where the text goes.
struct Sink {
  int kind;
  FILE* stream;
  char* buffer;
  bool bounded;
  size_t size;  // bounded buffers only
  size_t pos = 0;
  long long total = 0;
  bool failed = false;

  void account(int n) {
    if (n < 0) {
      failed = true;
      return;
    }
    total += n;
    pos += static_cast<size_t>(n);
  }

  template <typename T>
  void put(const char* fmt, T value) {
    if (kind != NLS_TO_BUFFER) {
      account(fprintf(kind == NLS_TO_STREAM ? stream : stdout, fmt, value));
    } else if (!bounded) {
      account(sprintf(buffer + pos, fmt, value));
    } else {
      size_t room = pos < size ? size - pos : 0;
      account(snprintf(room ? buffer + pos : nullptr, room, fmt, value));
    }
  }

  void putPlain(const char* fmt, va_list args) {
    if (kind != NLS_TO_BUFFER)
      account(vfprintf(kind == NLS_TO_STREAM ? stream : stdout, fmt, args));
    else if (!bounded)
      account(vsprintf(buffer, fmt, args));
    else
      account(vsnprintf(buffer, size, fmt, args));
  }

  void putArg(const char* fmt, ArgKind kind, const ArgValue& v) {
    switch (kind) {
      case ArgKind::Int: put(fmt, v.i); break;
      case ArgKind::Long: put(fmt, v.l); break;
      case ArgKind::LongLong: put(fmt, v.ll); break;
      case ArgKind::Size: put(fmt, v.z); break;
      case ArgKind::IntMax: put(fmt, v.j); break;
      case ArgKind::PtrDiff: put(fmt, v.t); break;
      case ArgKind::Ptr: put(fmt, v.p); break;
      case ArgKind::Double: put(fmt, v.d); break;
      case ArgKind::LongDouble: put(fmt, v.ld); break;
    }
  }

  int result() const {
    if (failed || total > INT_MAX) return -1;
    return static_cast<int>(total);
  }
};

int formatTo(Sink& sink, const char* fmt, va_list args) {
  if (!fmt) {
    if (sink.kind == NLS_TO_BUFFER && sink.buffer && (!sink.bounded || sink.size > 0)) sink.buffer[0] = '\0';
    return 0;
  }
  if (sink.kind == NLS_TO_BUFFER && !sink.buffer && !(sink.bounded && sink.size == 0)) return -1;
  if (sink.kind == NLS_TO_STREAM && !sink.stream) return -1;

  va_list ap;
  va_copy(ap, args);
  Scan scan;
  if (!scanPositional(fmt, &scan)) {
    sink.putPlain(fmt, ap);
    va_end(ap);
    return sink.result();
  }

  // The type of each argument is that of the first conversion that uses
  // it; a number no conversion uses is read as a pointer-sized integer.
  ArgKind kinds[NLS_MAX_ARGUMENT + 1];
  bool typed[NLS_MAX_ARGUMENT + 1] = {};
  for (int n = 1; n <= scan.maxNumber; ++n) kinds[n] = ArgKind::Long;
  for (int c = 0; c < scan.count; ++c) {
    int n = scan.conv[c].number;
    if (!typed[n]) {
      kinds[n] = scan.conv[c].kind;
      typed[n] = true;
    }
  }
  ArgValue values[NLS_MAX_ARGUMENT + 1];
  for (int n = 1; n <= scan.maxNumber; ++n) {
    ArgValue& v = values[n];
    switch (kinds[n]) {
      case ArgKind::Int: v.i = va_arg(ap, int); break;
      case ArgKind::Long: v.l = va_arg(ap, long); break;
      case ArgKind::LongLong: v.ll = va_arg(ap, long long); break;
      case ArgKind::Size: v.z = va_arg(ap, size_t); break;
      case ArgKind::IntMax: v.j = va_arg(ap, intmax_t); break;
      case ArgKind::PtrDiff: v.t = va_arg(ap, ptrdiff_t); break;
      case ArgKind::Ptr: v.p = va_arg(ap, void*); break;
      case ArgKind::Double: v.d = va_arg(ap, double); break;
      case ArgKind::LongDouble: v.ld = va_arg(ap, long double); break;
    }
  }
  va_end(ap);

  // The format without the argument numbers, and where each conversion's
  // '%' lands in it.
  std::string stripped;
  stripped.reserve(strlen(fmt));
  size_t start[NLS_MAX_CONVERSIONS];
  size_t from = 0;
  for (int c = 0; c < scan.count; ++c) {
    const Conversion& conv = scan.conv[c];
    stripped.append(fmt + from, conv.percent - from);
    start[c] = stripped.size();
    stripped.push_back('%');
    from = conv.body;
  }
  stripped.append(fmt + from);

  // Piece c runs from conversion c's '%' (the first from the start) to the
  // next conversion's '%' and is printed with that conversion's argument.
  std::string piece;
  for (int c = 0; c < scan.count; ++c) {
    size_t begin = c == 0 ? 0 : start[c];
    size_t end = c + 1 < scan.count ? start[c + 1] : stripped.size();
    piece.assign(stripped, begin, end - begin);
    const Conversion& conv = scan.conv[c];
    ArgValue value;
    convertValue(values[conv.number], kinds[conv.number], conv.kind, &value);
    sink.putArg(piece.c_str(), conv.kind, value);
  }
  return sink.result();
}

}  // namespace

int nlsFormat(int kind, void* destination, const char* fmt, va_list args) {
  Sink sink{kind, nullptr, nullptr, false, 0};
  if (kind == NLS_TO_BUFFER)
    sink.buffer = static_cast<char*>(destination);
  else if (kind == NLS_TO_STREAM)
    sink.stream = static_cast<FILE*>(destination);
  else if (kind != NLS_TO_STDOUT)
    return -1;
  return formatTo(sink, fmt, args);
}

int nlsVprintf(const char* fmt, va_list args) { return nlsFormat(NLS_TO_STDOUT, nullptr, fmt, args); }

int nlsVfprintf(FILE* stream, const char* fmt, va_list args) { return nlsFormat(NLS_TO_STREAM, stream, fmt, args); }

int nlsVsprintf(char* buffer, const char* fmt, va_list args) { return nlsFormat(NLS_TO_BUFFER, buffer, fmt, args); }

int nlsVsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
  Sink sink{NLS_TO_BUFFER, nullptr, buffer, true, size};
  return formatTo(sink, fmt, args);
}

#define NLS_VARIADIC(call) \
  va_list args;            \
  va_start(args, fmt);     \
  int n = call;            \
  va_end(args);            \
  return n

int nlsPrintf(const char* fmt, ...) { NLS_VARIADIC(nlsVprintf(fmt, args)); }
int nlsFprintf(FILE* stream, const char* fmt, ...) { NLS_VARIADIC(nlsVfprintf(stream, fmt, args)); }
int nlsSprintf(char* buffer, const char* fmt, ...) { NLS_VARIADIC(nlsVsprintf(buffer, fmt, args)); }
int nlsSnprintf(char* buffer, size_t size, const char* fmt, ...) {
  NLS_VARIADIC(nlsVsnprintf(buffer, size, fmt, args));
}
