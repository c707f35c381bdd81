// The pass-phrase scrambler.
#include "plugins/pacauth/daemon/pac_stash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string_view>

#include "corvlib/base64.h"
#include "plugins/pacauth/daemon/pac_des.h"

// Turns a pass phrase into a printable stash and back. Encoding spreads the plain bits over a body
// of random filler, enciphers it under one table key, seals length, width, method and key index in
// a header under a second key, inserts that header into the body, and writes it all in a turned
// base64 alphabet between '>' and '<'. Decoding undoes these steps in reverse and also takes two
// simpler framed forms and unframed text. Both directions share the key material behind
// g_keyMutex, so a stash decodes only under the material it was made with.
const char kPacStashMarker[] = "{PAC-STASHED-V1}:";
static_assert(sizeof kPacStashMarker == 18, "the stash marker is 17 characters");

namespace {

constexpr int kAlphabets = 16;
constexpr char kAlphabetNames[kAlphabets + 1] = "ABCDEFGHIJKLMNOP";
// Key indexes are stored in seven bits, in the sealed fields and in the header's open part, so
// this count may not exceed 128. Decoding rejects the indexes from 77 to 127.
constexpr int kKeys = 77;
constexpr size_t kKeyTable = kKeys * 8;
constexpr size_t kKeyString = 58;
// The header is laid out as version character, alphabet letter, eight sealed bytes (2 to 9) and
// fourteen filler bytes (10 to 23) that hide the second key index.
constexpr size_t kHeader = 24;
constexpr size_t kHeaderPlace = 47;    // the header follows this many body bytes
constexpr size_t kSealed = 2;          // the first of the eight enciphered header bytes
constexpr size_t kKeyIndexPlace = 10;  // where the bits of the second key index lie
constexpr size_t kMinimumBody = 96;
constexpr size_t kMaximumPlain = 0xffffff;  // the header's 24-bit length
constexpr unsigned kFixedValue = 0xa55a;
// Encoding writes this method; decoding takes the 40-bit one as well. The header itself is sealed
// with the full schedule in both cases.
constexpr unsigned kMethodDes = 11;
constexpr unsigned kMethodDes40 = 7;

// The built-in key material is derived, like that of a key file, from
// these bytes.
const char kBuiltInSeed[] = "qelproxy pac scrambler: the built-in key material of every installation";

struct KeyMaterial {
  unsigned char table[kKeyTable];
  unsigned char string[kKeyString];
};

std::mutex g_keyMutex;
KeyMaterial g_keys;
bool g_keysSet = false;

// length bytes of SHA-256(label, counter, seed) blocks.
void derive(const unsigned char* seed, size_t seedLength, const char* label, unsigned char* out, size_t length) {
  for (uint32_t counter = 0; length > 0; ++counter) {
    unsigned char n[4] = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                          static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(c, label, strlen(label)) != 1 ||
        EVP_DigestUpdate(c, n, sizeof n) != 1 || EVP_DigestUpdate(c, seed, seedLength) != 1 ||
        EVP_DigestFinal_ex(c, digest, &digestLength) != 1) {
      fprintf(stderr, "pac scrambler: SHA-256 is not available\n");
      abort();
    }
    EVP_MD_CTX_free(c);
    size_t take = length < digestLength ? length : digestLength;
    memcpy(out, digest, take);
    OPENSSL_cleanse(digest, sizeof digest);
    out += take;
    length -= take;
  }
}

// The caller holds g_keyMutex. A null pointer selects the built-in seed, without its closing zero
// byte.
void setKeysLocked(const unsigned char* bytes, size_t length) {
  if (!bytes) {
    bytes = reinterpret_cast<const unsigned char*>(kBuiltInSeed);
    length = sizeof kBuiltInSeed - 1;
  }
  derive(bytes, length, "key table", g_keys.table, sizeof g_keys.table);
  derive(bytes, length, "key string", g_keys.string, sizeof g_keys.string);
  // The key string is a string of printable characters.
  for (unsigned char& c : g_keys.string) c = static_cast<unsigned char>(0x21 + c % 94);
  g_keysSet = true;
}

// The material is returned as a copy, so the lock is not held while enciphering and a key change
// cannot mix two sets within one operation. Callers wipe their copy.
KeyMaterial keys() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (!g_keysSet) setKeysLocked(nullptr, 0);
  return g_keys;
}

// The 8-byte key of an index: a walk over the table from the index with
// a stride of 9, reflecting at the table's ends.
void keyOf(const KeyMaterial& m, unsigned index, unsigned char key[8]) {
  // The index must be below kKeys. Index 0 reads bytes 0, 9, 18 up to 63. Index 76 starts at 608;
  // the next place, 617, lies past the end and reflects to 2 * 616 - 2 - 617 = 613, and the walk
  // goes on downwards with 604, 595 and so on to 559.
  long position = static_cast<long>(index) * 8, step = 9;
  for (int j = 0; j < 8; ++j) {
    key[j] = m.table[position];
    position += step;
    if (position >= static_cast<long>(kKeyTable)) {
      position = 2 * static_cast<long>(kKeyTable) - 2 - position;
      step = -step;
    } else if (position < 0) {
      position = -position;
      step = -step;
    }
  }
}

// The alphabet of an index: the standard one turned by 23 places per
// index (23 and 64 share no factor, so all sixteen differ).
void alphabetOf(int index, char out[65]) {
  // Index 1 starts at place 23 and index 3 at 69 % 64 = 5. The order is part of the stash format,
  // because the stash carries just the alphabet's letter.
  for (int i = 0; i < 64; ++i) out[i] = HTBase64_standard[(i + 23 * index) % 64];
  out[64] = '\0';
}

int alphabetNamed(char name) {
  // strchr would also find the string's closing zero byte, so a zero name is turned away first.
  const char* at = name ? strchr(kAlphabetNames, name) : nullptr;
  return at ? static_cast<int>(at - kAlphabetNames) : -1;
}

// Where the bits of each header value lie among the 64 bits of the eight
// enciphered header bytes, and the bits of the second key index among
// the 112 bits of the fourteen bytes after them.
const unsigned char kSealedBits[64] = {37, 2,  59, 12, 44, 21, 7,  50, 28, 63, 15, 33, 54, 0,  41, 24,
                                       9,  47, 30, 57, 18, 5,  39, 61, 26, 13, 52, 35, 1,  43, 20, 58,
                                       10, 31, 48, 3,  62, 23, 40, 16, 55, 29, 6,  45, 34, 11, 60, 19,
                                       51, 27, 4,  38, 14, 56, 32, 46, 8,  25, 53, 17, 42, 36, 22, 49};
const unsigned char kKeyIndexBits[7] = {13, 29, 41, 58, 70, 87, 101};
// The fields of the sealed bits, in order: width in bits.
enum SealedField { kLength, kWidth, kFixed, kMethod, kKey1, kSealedFields };
// The widths add up to 58 of the 64 sealed bits, and the six left over keep their random filler.
// The order must match SealedField, and both directions take the fields from here.
const int kFieldBits[kSealedFields] = {24, 3, 16, 8, 7};

// Position 0 is the top bit of the first byte. Position 13 is in byte 1 under the mask 0x80 >> 5 =
// 0x04. The other bits of the byte are kept, so the filler around a placed bit survives.
void putBit(unsigned char* bytes, unsigned position, unsigned bit) {
  unsigned char mask = static_cast<unsigned char>(0x80 >> (position % 8));
  bytes[position / 8] = static_cast<unsigned char>(bit ? bytes[position / 8] | mask : bytes[position / 8] & ~mask);
}
unsigned getBit(const unsigned char* bytes, unsigned position) {
  return (bytes[position / 8] >> (7 - position % 8)) & 1;
}

// Values go in with their highest bit first, and getSealed collects them in the same order. Both
// walk kSealedBits with one running index, so no position may occur twice there.
void putSealed(unsigned char* sealed, const unsigned values[kSealedFields]) {
  int at = 0;
  for (int f = 0; f < kSealedFields; ++f) {
    for (int b = kFieldBits[f] - 1; b >= 0; --b) putBit(sealed, kSealedBits[at++], (values[f] >> b) & 1);
  }
}

void getSealed(const unsigned char* sealed, unsigned values[kSealedFields]) {
  int at = 0;
  for (int f = 0; f < kSealedFields; ++f) {
    values[f] = 0;
    for (int b = 0; b < kFieldBits[f]; ++b) values[f] = (values[f] << 1) | getBit(sealed, kSealedBits[at++]);
  }
}

// Where the pieces of each width go in their body bytes (the shift of
// the piece), taken in turn.
const unsigned char kShift1[8] = {5, 2, 7, 0, 3, 6, 1, 4};
const unsigned char kShift2[7] = {3, 0, 6, 1, 5, 2, 4};
const unsigned char kShift4[5] = {2, 0, 4, 1, 3};

unsigned shiftOf(unsigned width, size_t piece) {
  if (width == 1) return kShift1[piece % sizeof kShift1];
  if (width == 2) return kShift2[piece % sizeof kShift2];
  return kShift4[piece % sizeof kShift4];
}

// Each body byte carries at most four plain bits, so the body needs at least 2 * n bytes; it is
// also a multiple of 32, which decoding checks. Up to 48 plain bytes fit in 96; for 49 the formula
// gives (33 / 32 + 3) * 32 = 128.
size_t bodySize(size_t n) { return 2 * n <= kMinimumBody ? kMinimumBody : ((2 * n - 65) / 32 + 3) * 32; }

// The thinnest spread that fits is taken. In a body of 96, up to 12 plain bytes go one bit to a
// byte, 13 to 24 go two bits, and 25 to 48 go four.
unsigned widthFor(size_t n, size_t body) {
  if (body >= 8 * n) return 1;
  if (body >= 4 * n) return 2;
  return 4;
}

void randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The filler needs no secrecy of its own; the process must not go on
    // with predictable key choices, though, and without randomness it cannot.
    fprintf(stderr, "pac scrambler: no random bytes\n");
    abort();
  }
}

// Zero bytes are drawn again one at a time. Bits placed into the filler later may still make a
// byte zero.
void randomNonZero(unsigned char* out, size_t n) {
  randomBytes(out, n);
  for (size_t i = 0; i < n; ++i) {
    while (out[i] == 0) randomBytes(&out[i], 1);
  }
}

unsigned randomBelow(unsigned limit) {
  unsigned v;
  randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v % limit;
}

void cipherBlocks(const KeyMaterial& m, unsigned method, unsigned index, unsigned char* data, size_t n, int decrypt) {
  unsigned char key[8];
  keyOf(m, index, key);
  PacDesSchedule s;
  if (method == kMethodDes40) {
    pac_des_key_schedule40(&s, key, decrypt);
  } else {
    pac_des_key_schedule(&s, key, decrypt);
  }
  // The blocks are ciphered independently of each other, and a tail shorter than 8 bytes would be
  // left as it is. The callers pass 8 or a multiple of 32, so there is no tail.
  for (size_t i = 0; i + 8 <= n; i += 8) pac_des_block(&s, data + i);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(&s, sizeof s);
}

// Asking for at least one byte means that a null result stands for lack of memory, even when n is
// 0.
unsigned char* zeroed(size_t n) { return static_cast<unsigned char*>(calloc(1, n ? n : 1)); }

// A new buffer of n bytes and a zero byte after them.
int copyOut(const unsigned char* data, size_t n, unsigned char** plain, size_t* length) {
  unsigned char* out = zeroed(n + 1);
  if (!out) return 56;
  memcpy(out, data, n);
  *plain = out;
  *length = n;
  return 0;
}

// Needs a framed text of four or more characters, as pac_stash_decode ensures, for the length
// below subtracts four. Returns 1 for a malformed stash or one made with other keys, 56 when
// memory runs out; the outputs are set on success alone.
int decodeVersion1(const char* text, unsigned char** plain, size_t* length) {
  int alphabet = alphabetNamed(text[2]);
  if (alphabet < 0) return 1;
  char letters[65];
  alphabetOf(alphabet, letters);
  std::string_view inner(text + 3, strlen(text) - 4);
  char* b64 = static_cast<char*>(malloc(inner.size() + 1));
  if (!b64) return 56;
  memcpy(b64, inner.data(), inner.size());
  b64[inner.size()] = '\0';
  size_t size = 0;
  unsigned char* record = pac_base64_decode(b64, &size, letters);
  pac_wipe_free(b64, inner.size() + 1);
  if (!record) return 1;
  int rc = 1;
  KeyMaterial m = keys();
  // For a short record this subtraction wraps around, so the size must be tested first in the
  // condition below. The smallest record is 96 + 24 = 120 bytes.
  size_t body = size - kHeader;
  if (size >= kMinimumBody + kHeader && body % 32 == 0) {
    unsigned char header[kHeader];
    memcpy(header, record + kHeaderPlace, kHeader);
    // The header is copied out and the rest of the body moved down over it, which makes the body
    // contiguous again for the cipher.
    memmove(record + kHeaderPlace, record + kHeaderPlace + kHeader, body - kHeaderPlace);
    unsigned key2 = 0;
    for (unsigned char bit : kKeyIndexBits) key2 = (key2 << 1) | getBit(header + kKeyIndexPlace, bit);
    // The alphabet letter inside the header must agree with the one in the frame, and the key
    // index is range-checked before keyOf uses it.
    if (header[0] == '1' && header[1] == text[2] && key2 < kKeys) {
      cipherBlocks(m, kMethodDes, key2, header + kSealed, 8, 1);
      unsigned v[kSealedFields];
      getSealed(header + kSealed, v);
      unsigned width = v[kWidth];
      // The fixed value shows whether the header was opened with the right key. The width is
      // tested before the division by it, so a width of 0 never divides, and the last term keeps
      // the pieces within the body.
      bool good = v[kFixed] == kFixedValue && (v[kMethod] == kMethodDes || v[kMethod] == kMethodDes40) &&
                  v[kKey1] < kKeys && (width == 1 || width == 2 || width == 4) &&
                  static_cast<size_t>(v[kLength]) * (8 / width) <= body;
      if (good) {
        cipherBlocks(m, v[kMethod], v[kKey1], record, body, 1);
        size_t n = v[kLength];
        unsigned char* out = zeroed(n + 1);
        if (!out) {
          rc = 56;
        } else {
          size_t piece = 0;
          unsigned mask = (1u << width) - 1;
          for (size_t i = 0; i < n; ++i) {
            unsigned byte = 0;
            for (unsigned k = 0; k < 8 / width; ++k, ++piece) {
              // Pieces come back high bits first, and `piece` runs on across the plain bytes, as
              // it did when they were spread.
              byte = (byte << width) | ((record[piece] >> shiftOf(width, piece)) & mask);
            }
            out[i] = static_cast<unsigned char>(byte);
          }
          *plain = out;
          *length = n;
          rc = 0;
        }
      }
    }
    OPENSSL_cleanse(header, sizeof header);
  }
  OPENSSL_cleanse(&m, sizeof m);
  pac_wipe_free(record, size);
  return rc;
}

// The bytes of the standard base64 text after a stash's first three
// characters, combined with the key string when `keyed`.
int decodeStandard(const char* text, bool keyed, unsigned char** plain, size_t* length) {
  // The frame's first three characters and the closing '<' are left out, so the third character is
  // skipped without a look at it.
  size_t n = strlen(text) - 4;
  char* b64 = static_cast<char*>(malloc(n + 1));
  if (!b64) return 56;
  memcpy(b64, text + 3, n);
  b64[n] = '\0';
  size_t size = 0;
  unsigned char* bytes = pac_base64_decode(b64, &size, nullptr);
  pac_wipe_free(b64, n + 1);
  if (!bytes) return 1;
  if (keyed) {
    KeyMaterial m = keys();
    // Exclusive-or is its own inverse; the key string repeats after 58 bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] ^= m.string[i % kKeyString];
    OPENSSL_cleanse(&m, sizeof m);
  }
  int rc = copyOut(bytes, size, plain, length);
  pac_wipe_free(bytes, size);
  return rc;
}

}  // namespace

extern "C" {

void pac_stash_set_key(const unsigned char* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  setKeysLocked(bytes, length);
}

// Counts the three leading characters, the base64 text and the closing '<', but not the zero byte.
// Up to 48 plain bytes make a record of 120 bytes, 160 base64 characters and a stash of 164.
size_t pac_stash_length(size_t n) { return 3 + HTBase64_encodedLength(bodySize(n) + kHeader) + 1; }

// The caller frees the stash. On failure it stays null and the result is 56, also for a length
// that the 24-bit header field cannot hold.
int pac_stash_encode(const unsigned char* plain, size_t length, char** stash) {
  *stash = nullptr;
  if (length > kMaximumPlain) return 56;
  KeyMaterial m = keys();
  int alphabet = static_cast<int>(randomBelow(kAlphabets));
  size_t body = bodySize(length);
  unsigned width = widthFor(length, body);
  unsigned char* record = zeroed(body + kHeader);
  if (!record) return 56;
  // The body: random filler with the plain bytes spread into it.
  randomNonZero(record, body);
  size_t piece = 0;
  unsigned mask = (1u << width) - 1;
  for (size_t i = 0; i < length; ++i) {
    for (unsigned k = 0; k < 8 / width; ++k, ++piece) {
      unsigned shift = shiftOf(width, piece);
      // The highest bits go first. With width 2 the byte 0xB4 gives the pieces 2, 3, 1 and 0; as
      // the first byte, they land in record bytes 0 to 3 at shifts 3, 0, 6 and 1.
      unsigned bits = (plain[i] >> (8 - width * (k + 1))) & mask;
      record[piece] = static_cast<unsigned char>((record[piece] & ~(mask << shift)) | (bits << shift));
    }
  }
  unsigned key1 = randomBelow(kKeys), key2 = randomBelow(kKeys);
  // The body is enciphered before the header is inserted, because the header interrupts the 8-byte
  // blocks at byte 47 and carries its own encipherment.
  cipherBlocks(m, kMethodDes, key1, record, body, 0);
  // The header: its version and alphabet, the sealed values, the second key's index.
  unsigned char header[kHeader];
  randomNonZero(header, kHeader);
  header[0] = '1';
  header[1] = static_cast<unsigned char>(kAlphabetNames[alphabet]);
  unsigned values[kSealedFields] = {static_cast<unsigned>(length), width, kFixedValue, kMethodDes, key1};
  putSealed(header + kSealed, values);
  cipherBlocks(m, kMethodDes, key2, header + kSealed, 8, 0);
  for (int b = 0; b < 7; ++b) putBit(header + kKeyIndexPlace, kKeyIndexBits[b], (key2 >> (6 - b)) & 1);
  // The two areas overlap, since at least 49 bytes move by just 24, so this has to be memmove.
  // `record` was allocated with room for the header.
  memmove(record + kHeaderPlace + kHeader, record + kHeaderPlace, body - kHeaderPlace);
  memcpy(record + kHeaderPlace, header, kHeader);
  OPENSSL_cleanse(header, sizeof header);
  OPENSSL_cleanse(&m, sizeof m);

  char letters[65];
  alphabetOf(alphabet, letters);
  char* text = pac_base64_encode(record, body + kHeader, letters);
  pac_wipe_free(record, body + kHeader);
  if (!text) return 56;
  size_t n = strlen(text);
  char* framed = static_cast<char*>(malloc(n + 5));
  if (!framed) {
    pac_wipe_free(text, n);
    return 56;
  }
  framed[0] = '>';
  framed[1] = '1';
  framed[2] = kAlphabetNames[alphabet];
  memcpy(framed + 3, text, n);
  framed[n + 3] = '<';
  framed[n + 4] = '\0';
  pac_wipe_free(text, n);
  *stash = framed;
  return 0;
}

int pac_stash_encode_text(const char* plain, char** stash) {
  // The closing zero byte is encoded with the text, so decoding gives back a complete C string. A
  // null text is encoded as an empty one.
  return pac_stash_encode(reinterpret_cast<const unsigned char*>(plain ? plain : ""), strlen(plain ? plain : "") + 1,
                          stash);
}

int pac_stash_decode(const char* stash, unsigned char** plain, size_t* length) {
  *plain = nullptr;
  *length = 0;
  const char* text = stash ? stash : "";
  size_t n = strlen(text);
  if (n < 4 || text[0] != '>' || text[n - 1] != '<') {
    // Text without the frame is taken as plain and copied with its zero byte, so the length is one
    // more than strlen. Null is treated as an empty text.
    return copyOut(reinterpret_cast<const unsigned char*>(text), n + 1, plain, length);
  }
  if (text[1] == '1') return decodeVersion1(text, plain, length);
  // A '0' after the opening bracket means the bytes are combined with the key string; any
  // character other than '0' or '1' means plain base64.
  return decodeStandard(text, text[1] == '0', plain, length);
}

int pac_stash_decode_text(const char* stash, char** plain) {
  *plain = nullptr;
  unsigned char* bytes = nullptr;
  size_t n = 0;
  int rc = pac_stash_decode(stash, &bytes, &n);
  (void)n;
  if (rc != 0) return rc;
  // The bytes end with the text's zero byte; a text without one ends at the
  // zero byte the decoder puts after every result.
  *plain = reinterpret_cast<char*>(bytes);
  return 0;
}

char* pac_base64_encode(const unsigned char* data, size_t length, const char* alphabet) {
  size_t size = HTBase64_encodedLength(length) + 1;
  char* out = static_cast<char*>(calloc(1, size));
  if (!out) return nullptr;
  if (HTBase64_encodeWith(data, length, alphabet, out, size) < 0) {
    free(out);
    return nullptr;
  }
  return out;
}

unsigned char* pac_base64_decode(const char* text, size_t* length, const char* alphabet) {
  *length = 0;
  if (!text) return nullptr;
  // Each started group of four characters makes room for three bytes, plus one zero byte: 5
  // characters give 2 * 3 + 1 = 7.
  size_t size = (strlen(text) + 3) / 4 * 3 + 1;
  unsigned char* out = zeroed(size);
  if (!out) return nullptr;
  long n = HTBase64_decodeWith(text, alphabet, out, size);
  if (n < 0) {
    pac_wipe_free(out, size);
    return nullptr;
  }
  *length = static_cast<size_t>(n);
  return out;
}

char* pac_base64_clean(const char* text, const char* alphabet) {
  const char* a = alphabet ? alphabet : HTBase64_standard;
  size_t n = text ? strlen(text) : 0;
  char* out = static_cast<char*>(calloc(1, n + 1));
  if (!out) {
    printf("Could not malloc buffer of size %d.\n", static_cast<int>(n + 1));
    return nullptr;
  }
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    // Padding is kept along with the alphabet's characters. The length limit of 64 stops the
    // search from reading past an alphabet's letters.
    if (text[i] == '=' || (text[i] && memchr(a, text[i], strnlen(a, 64)))) out[k++] = text[i];
  }
  if (k == 0) {
    printf("No base64 characters found in input buf %s\n", text ? text : "");
    free(out);
    return nullptr;
  }
  return out;
}

void pac_wipe_free(void* buffer, size_t length) {
  if (!buffer) return;
  // OPENSSL_cleanse is used because a plain memset just before free may be optimized away. The
  // length is the caller's to supply, and bytes beyond it are not wiped.
  OPENSSL_cleanse(buffer, length);
  free(buffer);
}

}  // extern "C"
