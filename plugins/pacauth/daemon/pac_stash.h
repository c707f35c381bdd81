// The pass-phrase scrambler: the stashed form in which the daemon keeps
// its pass phrases in their files, so that they do not stand there as
// plain text. It is obfuscation, not protection: whoever has the key
// material (built in, or the key file the daemon reads) decodes every
// stash, so the files themselves must stay readable by their owner only.
//
// A stash is one line: ">1" + the alphabet's naming character + the
// base64 (over that alphabet) of a DES-enciphered record + "<". The record
// is a body of random filler into which the plain bytes are spread in
// pieces of 1, 2 or 4 bits, enciphered in 8-byte blocks, with a 24-byte
// header inside it after its first 47 bytes; the header holds the plain
// length, the spreading width, the cipher method and the key indexes,
// eight of its bytes enciphered under a second key. The reader also takes
// ">0" stashes (the plain text combined with the key string, standard
// base64), other framed texts (standard base64) and plain text.
#pragma once
#include <stddef.h>

extern "C" {

// What a stashed pass-phrase file's line begins with (17 characters).
extern const char kPacStashMarker[];

// Sets the key string and the key table from the bytes of a key file (by
// SHA-256), or, for NULL, back to the built-in ones. A stash made under
// one key material does not decode under another.
void pac_stash_set_key(const unsigned char* bytes, size_t length);

// The stash text of length plain bytes, in a new buffer; 0, or 56 when
// memory runs out.
int pac_stash_encode(const unsigned char* plain, size_t length, char** stash);
// The same for a text, with its terminating zero byte.
int pac_stash_encode_text(const char* plain, char** stash);
// The plain bytes of a stash text in a new buffer (with a zero byte after
// them); 0, 1 when the text is a damaged stash or one made under other key
// material, or 56 when memory runs out. Text that is not framed as a
// stash is its own plain text.
int pac_stash_decode(const char* stash, unsigned char** plain, size_t* length);
// The plain text of a stash text; 0, 1 or 56 as above.
int pac_stash_decode_text(const char* stash, char** plain);
// The length of the stash text of n plain bytes.
size_t pac_stash_length(size_t n);

// Base64 over an alphabet of 64 characters (NULL: the standard one), in
// new buffers freed with pac_wipe_free. NULL for an alphabet shorter than
// 64 characters, a text that is not base64 over it, or no memory.
char* pac_base64_encode(const unsigned char* data, size_t length, const char* alphabet);
unsigned char* pac_base64_decode(const char* text, size_t* length, const char* alphabet);
// The runs of alphabet characters (and "=") of a text, joined, in a new
// buffer; NULL, after a line on standard output, when there are none.
char* pac_base64_clean(const char* text, const char* alphabet);

// Overwrites a buffer with zero bytes and frees it.
void pac_wipe_free(void* buffer, size_t length);

}  // extern "C"
