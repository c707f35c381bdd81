// The DES block cipher (FIPS 46) of the pass-phrase scrambler: the full
// 56-bit key schedule, a 40-bit variant of it, and triple DES
// (encrypt-decrypt-encrypt with three keys).
#pragma once
#include <stdint.h>

extern "C" {

// The sixteen 48-bit round keys of one key, in the order one direction
// uses them.
struct PacDesSchedule {
  uint64_t round[16];
};

// The schedule of an 8-byte key (the parity bits are ignored); with
// `decrypt` the rounds run the other way.
void pac_des_key_schedule(PacDesSchedule* schedule, const unsigned char key[8], int decrypt);
// The schedule that keeps only 40 of the key's bits: the second key half
// is cut to 12 bits.
void pac_des_key_schedule40(PacDesSchedule* schedule, const unsigned char key[8], int decrypt);
// Enciphers (or, with a decrypting schedule, deciphers) one 8-byte block in place.
void pac_des_block(const PacDesSchedule* schedule, unsigned char block[8]);

// Triple DES from a 24-byte key (three keys): encrypt with the first,
// decrypt with the second, encrypt with the third; with `decrypt` the
// three schedules are made for the inverse, in reverse order.
void pac_des3_key_schedule(PacDesSchedule schedules[3], const unsigned char key[24], int decrypt);
void pac_des3_block(const PacDesSchedule schedules[3], unsigned char block[8]);

}  // extern "C"
