// Seed inputs of the DPI packet fuzz target: one packet of each layout and
// a port answer.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// Joins byte headers to text bodies through the packet lambda, which fills in the length once both
// parts are in place. The last entry is a plain byte list that bypasses the lambda and keeps its
// own first bytes.
inline std::vector<std::vector<uint8_t>> fuzzSeeds() {
  auto packet = [](std::vector<uint8_t> head, const std::string& body) {
    head.insert(head.end(), body.begin(), body.end());
    // Big-endian count of the bytes after this two-byte field, so head must begin with two
    // placeholders. The first seed has 16 + 23 + 10 = 49 bytes, which gives 0 and 47.
    head[0] = static_cast<uint8_t>((head.size() - 2) >> 8);
    head[1] = static_cast<uint8_t>(head.size() - 2);
    return head;
  };
  // The explicit length keeps the closing NUL: 22 characters plus one. Without it the string would
  // end before the NUL.
  const std::string group("1.3.6.1.4.1.32473.2.1.\0", 23);
  // "\x03" and "abc" are separate literals because a hex escape would otherwise take in the
  // letters as further digits.
  return {
      packet({0, 0, 2, 2, 0, 0, 1, 1, 0, 6, 'p', 'u', 'b', 'l', 'i', 'c'}, group + std::string("1.1.1.3.1\0", 10)),
      packet({0, 0, 2, 2, 0, 0, 2, 2, 0, 0}, group + std::string("\0", 1)),
      packet({0, 0, 2, 2, 0, 0, 3, 3, 0, 0}, group + std::string("1.1\0\x81\0\x04\0\0\0\x05", 10)),
      packet({0, 0, 2, 2, 0, 0, 4, 5, 0, 0, 0, 0, 0},
             group + std::string("2.4.0\0\x0d\0\x08\0\0\0\x01\0\0\0\x02", 17) + group +
                 std::string("1.1\0\x09\0\x03" "abc", 10)),
      packet({0, 0, 2, 2, 0, 0, 5, 6, 0, 0, 0, 0, 0, 3, 0, 0}, group),
      packet({0, 0, 2, 2, 0, 0, 6, 7, 5}, group),
      packet({0, 0, 2, 2, 0, 0, 7, 8, 0, 10, 0, 0, 0}, std::string("1.3.6\0x\0\0\0", 10)),
      packet({0, 0, 2, 2, 0, 0, 8, 4, 0, 0, 0, 6, 0, 0, 0, 1}, std::string("1.3.6\0", 6) + group +
                                                                  std::string("1\0\x05\0\x04\x7f\0\0\x01", 10)),
      packet({0, 0, 2, 1, 0, 1}, std::string("1.3.6.1.2.1.1.5.0\0", 18)),
      packet({0, 0, 2, 1, 0, 4, 6, 1}, std::string("1.3.6\0\x85\0\x04\x7f\0\0\x01", 12)),
      {0x30, 0x29, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c', 0xa2, 0x1c, 0x02, 0x01, 0x01,
       0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x11, 0x30, 0x0f, 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04, 0x01,
       0x02, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x02, 0x03, 0x01},
  };
}
