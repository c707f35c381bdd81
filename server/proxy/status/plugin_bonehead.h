// The benchmark responder: the internal function "BoneheadProxy" answers a
// request with a synthetic page of a random size from a fixed distribution,
// for load tests of the engine without an origin server.
#pragma once

struct LTHD;

// The internal function: writes the reply and sets *rc to 200.
void Bonehead(LTHD* lthd, int* rc);
// Builds the size table's running sums and the body buffer (once).
void BoneheadInit(void);
// The body size for a selector from 1 to 1000 (the table row whose running
// sum first reaches it).
int Bonehead_sizeFor(int selector);
// The body buffer (256000 bytes; every reply is a prefix of it).
const char* Bonehead_body(void);
