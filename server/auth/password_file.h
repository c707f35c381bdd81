// Password files: one "user:hash[:rest]" entry per line, cached per path.
//
// A line's user name runs to the first ':' (at most HT_PW_USER_MAX
// characters kept), its hash to the next ':' or the end of the line (at most
// HT_PW_HASH_MAX); blanks and tabs around both are cut, anything after a
// further ':' is ignored, and a line without ':' is skipped. The hash is
// either a crypt(3) text of a modern method ("$y$" yescrypt, "$6$" SHA-512,
// "$2b$" bcrypt, ...) or the traditional form of one 13-character DES-crypt
// text per 8 characters of the password. An entry with an empty hash or an
// empty user name never authenticates (it is logged when the file is read),
// nor does an empty password.
//
// Files are read again when they change (modification time to the
// nanosecond, size or inode). Each check takes a reference-counted snapshot
// of the parsed file and computes the hash outside every lock, so a slow
// hash never holds up checks running on other threads; a reload replaces the
// snapshot, and the old one is freed by its last reader.
#pragma once
#include <stdio.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTBTree;

#define HT_PW_USER_MAX 256
#define HT_PW_HASH_MAX 416

// One entry, one heap block: the two texts follow the record.
struct PWEntry {
  char* user;
  char* password;  // the stored hash
};

// Time between the attempts to stat or open a password file that is being
// rewritten, in milliseconds (tests may shorten it).
extern int HTAA_passwordRetryMs;

// 1 when the password file holds the user with this password, else 0. The
// file is looked for again up to `retries` times, HTAA_passwordRetryMs
// apart, while it is missing or cannot be opened.
HT_EXPORT int HTAA_checkPassword(const char* user, const char* password, const char* file, int retries, LTHD* lthd);
// 1 when password matches the stored hash, compared in constant time.
HT_EXPORT int HTAA_verifyCrypt(const char* password, const char* stored);
// A heap text (free()) holding a new yescrypt hash of the password with a
// random salt; an empty text for an empty password; NULL when no hash could
// be made.
HT_EXPORT char* HTAA_encryptPasswd(const char* password);

// The entries of a password file, ordered by user name; free with
// HTAA_freePWTree.
HTBTree* HTAA_loadPWFile(FILE* stream);
void HTAA_freePWTree(HTBTree* tree);
// One line: 2 an entry (user and password filled; buffers of
// HT_PW_USER_MAX + 1 and HT_PW_HASH_MAX + 1 bytes), 1 a skipped line, -1 the
// end of the file.
int HTAA_readPWLine(FILE* stream, char* user, char* password);
// Skips to the next line end, then over all consecutive line ends.
void HTAA_skipLine(FILE* stream);
