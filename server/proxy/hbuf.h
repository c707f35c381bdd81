// The request header buffer (HTHbuf of LTHD): the client's header lines in
// arrival order, each with its marks, and a running total of (length + 3).
#pragma once

struct LTHD;

// Empties the buffer (the lines are request-pool memory).
void HTHbuf_clear(LTHD* lthd);
