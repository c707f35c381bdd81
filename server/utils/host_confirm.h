// Forward-confirmed host names: whether a client's host name may stand for
// its address.
#pragma once

// True when the host name resolves to the address text: only such a
// forward-confirmed name may satisfy a name template, since a reverse
// record alone is the client's own claim. The thread's last answer is kept
// for a short while (one request tests several templates).
bool HTAA_hostConfirmed(const char* host, const char* address);
