// The pass-phrase scrambler: DES and triple DES against published
// known-answer vectors, base64 against RFC 4648's vectors and over other
// alphabets, and the stash form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvlib/base64.h"
#include "plugins/pacauth/daemon/pac_des.h"
#include "plugins/pacauth/daemon/pac_stash.h"

namespace {

// Reads two hex digits a byte, in either case: "0E32" gives 0x0E, 0x32. The bound i + 1 < size
// leaves out a last digit without a partner, and std::stoi throws on a pair that does not begin
// with a hex digit.
std::vector<unsigned char> bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower-case digits, so the expected ciphers compared with it as strings must be lower case
// too, while keys and plain texts go through bytes() and may be either.
std::string hex(const unsigned char* b, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

TEST(PacDes, KnownAnswers) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690f5b0d9a26939b"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "ed39d950fa74bcc4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The block is enciphered in place: after the first check it holds the cipher text, which is
    // the input of the second half.
    std::vector<unsigned char> key = bytes(c.key), block = bytes(c.plain);
    PacDesSchedule s;
    pac_des_key_schedule(&s, key.data(), 0);
    pac_des_block(&s, block.data());
    EXPECT_EQ(hex(block.data(), 8), c.cipher);
    // The direction lives in the schedule (0 enciphers, 1 deciphers), as pac_des_block takes none;
    // going back needs a new schedule from the same key.
    pac_des_key_schedule(&s, key.data(), 1);
    pac_des_block(&s, block.data());
    EXPECT_EQ(block, bytes(c.plain));
  }
  // Triple DES, the example of NIST SP 800-67.
  std::vector<unsigned char> key = bytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  // 24 bytes, so three whole blocks without padding. Each is enciphered on its own, with no
  // chaining between them.
  std::vector<unsigned char> text = bytes("54686520717566636B2062726F776E20666F78206A756D70");
  PacDesSchedule three[3];
  pac_des3_key_schedule(three, key.data(), 0);
  for (size_t i = 0; i < text.size(); i += 8) pac_des3_block(three, text.data() + i);
  EXPECT_EQ(hex(text.data(), text.size()), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  pac_des3_key_schedule(three, key.data(), 1);
  for (size_t i = 0; i < text.size(); i += 8) pac_des3_block(three, text.data() + i);
  // "qufck" is no slip: the bytes above spell it so (71 75 66 63 6B), and the cipher text belongs
  // to that spelling.
  EXPECT_EQ(std::string(text.begin(), text.end()), "The qufck brown fox jump");
}

TEST(PacDes, FortyBitScheduleKeepsFortyKeyBits) {
  // Keys that differ only in the bits the 40-bit schedule drops encipher alike.
  std::vector<unsigned char> a = bytes("133457799BBCDFF1"), b = a;
  b[0] ^= 0x1c;  // key bits 4 to 6: in the second key half, beyond its first 12 bits
  b[7] ^= 0x08;  // key bit 61, too
  // Three copies of one plain text, because each pac_des_block call overwrites its block.
  unsigned char x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8], full[8];
  memcpy(y, x, 8);
  memcpy(full, x, 8);
  PacDesSchedule sa, sb, sf;
  pac_des_key_schedule40(&sa, a.data(), 0);
  pac_des_key_schedule40(&sb, b.data(), 0);
  pac_des_key_schedule(&sf, a.data(), 0);
  pac_des_block(&sa, x);
  pac_des_block(&sb, y);
  pac_des_block(&sf, full);
  EXPECT_EQ(hex(x, 8), hex(y, 8));
  // The same key under the full schedule must give another cipher text, which shows that the
  // 40-bit schedule really changes this key.
  EXPECT_NE(hex(x, 8), hex(full, 8));
  pac_des_key_schedule40(&sa, a.data(), 1);
  pac_des_block(&sa, x);
  EXPECT_EQ(hex(x, 8), "0102030405060708");
}

TEST(PacBase64, Rfc4648VectorsAndOtherAlphabets) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : vectors) {
    char* encoded = pac_base64_encode(reinterpret_cast<const unsigned char*>(plain), strlen(plain), nullptr);
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded, text);
    size_t n = 0;
    unsigned char* decoded = pac_base64_decode(text, &n, nullptr);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n), plain);
    // The length tells how much to wipe. The decoded bytes use n, not strlen, since they are
    // counted and carry no promise of a terminator.
    pac_wipe_free(encoded, strlen(encoded));
    pac_wipe_free(decoded, n);
  }
  // Another order of the same characters round-trips, and reads differently.
  std::string reversed(HTBase64_standard, 64);
  std::reverse(reversed.begin(), reversed.end());
  unsigned char all[256];
  // Every byte value once, zero included. 256 is 85 groups of three and one byte over, so the
  // padded ending is covered as well.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char* text = pac_base64_encode(all, sizeof all, reversed.c_str());
  ASSERT_NE(text, nullptr);
  size_t n = 0;
  unsigned char* back = pac_base64_decode(text, &n, reversed.c_str());
  ASSERT_EQ(n, sizeof all);
  EXPECT_EQ(memcmp(back, all, n), 0);
  pac_wipe_free(back, n);
  pac_wipe_free(pac_base64_decode(text, &n, nullptr), n);
  free(text);
  // Alphabets that are not 64 distinct characters, and texts outside them.
  EXPECT_EQ(pac_base64_encode(all, 3, "ABC"), nullptr);
  // The right length, but one character repeated 64 times. The text itself is good base64, so only
  // the alphabet can be the reason for the refusal.
  EXPECT_EQ(pac_base64_decode("Zm9v", &n, std::string(64, 'A').c_str()), nullptr);
  EXPECT_EQ(pac_base64_decode("Zm9v!", &n, nullptr), nullptr);
  // Unlike the decoder above, which refuses a stray "!", this drops the space and the line break
  // and returns a new string for the caller to free.
  char* clean = pac_base64_clean("Zm 9v\nYmFy", nullptr);
  EXPECT_STREQ(clean, "Zm9vYmFy");
  free(clean);
}

std::string decoded(const std::string& stash, int* rc = nullptr) {
  char* plain = nullptr;
  int r = pac_stash_decode_text(stash.c_str(), &plain);
  if (rc) *rc = r;
  std::string out = plain ? plain : "<none>";
  if (plain) pac_wipe_free(plain, strlen(plain));
  return out;
}

// A failed encoding is recorded by EXPECT_EQ without ending the test, and the caller then gets an
// empty string.
std::string encoded(const std::string& plain) {
  char* stash = nullptr;
  EXPECT_EQ(pac_stash_encode_text(plain.c_str(), &stash), 0);
  std::string out = stash ? stash : "";
  free(stash);
  return out;
}

TEST(PacStash, EncodesAndDecodes) {
  // The key is state shared by the whole process; null and 0 select the built-in one, whatever an
  // earlier test has set.
  pac_stash_set_key(nullptr, 0);
  for (size_t length : {0u, 1u, 47u, 48u, 49u, 200u, 1000u}) {
    SCOPED_TRACE(length);
    std::string phrase;
    // Printable characters from "!" (33) to "z" (122). As 7 and 90 share no factor, the pattern
    // repeats only after 90 characters.
    for (size_t i = 0; i < length; ++i) phrase += static_cast<char>('!' + (i * 7) % 90);
    std::string one = encoded(phrase), two = encoded(phrase);
    // Random alphabet, keys and filler: two stashes of one phrase differ.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.front(), '>');
    EXPECT_EQ(one[1], '1');
    EXPECT_EQ(one.back(), '<');
    // The plain text is counted with its terminating zero, hence length + 1: the empty phrase
    // still has one byte to encode.
    EXPECT_EQ(one.size(), pac_stash_length(length + 1));
    // An empty string would be found at position 0 of any text, so the empty phrase looks for a
    // byte that printable text cannot hold.
    EXPECT_EQ(one.find(phrase.empty() ? std::string("\x01") : phrase), std::string::npos);
    EXPECT_EQ(decoded(one), phrase);
    EXPECT_EQ(decoded(two), phrase);
  }
  // Text that is not framed as a stash is its own plain text; other frames
  // are standard base64 ("Zm9vYmFy" is "foobar").
  EXPECT_EQ(decoded("just a phrase"), "just a phrase");
  EXPECT_EQ(decoded(">9AZm9vYmFy<"), "foobar");
}

TEST(PacStash, AStashNeedsItsKeyMaterial) {
  pac_stash_set_key(nullptr, 0);
  std::string builtIn = encoded("secret phrase");
  const unsigned char key[] = "the bytes of an installation's own key file";
  // The - 1 leaves out the literal's terminating zero, so the key is just the visible characters.
  pac_stash_set_key(key, sizeof key - 1);
  std::string own = encoded("secret phrase");
  EXPECT_EQ(decoded(own), "secret phrase");
  int rc = 0;
  EXPECT_EQ(decoded(builtIn, &rc), "<none>");
  EXPECT_EQ(rc, 1);
  // Back to the built-in key: the first stash reads again and the second no longer does, so
  // neither key opens the other's stash. It also leaves the default for whatever runs next.
  pac_stash_set_key(nullptr, 0);
  EXPECT_EQ(decoded(builtIn), "secret phrase");
  EXPECT_EQ(decoded(own, &rc), "<none>");
  EXPECT_EQ(rc, 1);
  // Damaged header bytes (the record's header follows its first 47 bytes).
  std::string damaged = builtIn;
  // 3 skips the frame's opening characters. 68 base64 characters are 17 groups of four, or 51
  // bytes, so the change hits the byte at offset 51, past the first 47. Choosing between "A" and
  // "B" makes sure that the character really changes.
  damaged[3 + 68] = damaged[3 + 68] == 'A' ? 'B' : 'A';
  decoded(damaged, &rc);
  EXPECT_EQ(rc, 1);
  // Framed like a stash, but four characters carry only three bytes, too few for a record.
  EXPECT_EQ(decoded(">1AZm9v<", &rc), "<none>");
  EXPECT_EQ(rc, 1);
  // The same short text with "?", which is no base64 character, in the third place of the frame.
  EXPECT_EQ(decoded(">1?Zm9v<", &rc), "<none>");
  EXPECT_EQ(rc, 1);
}

}  // namespace
