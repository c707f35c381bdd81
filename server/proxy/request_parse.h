// Request parsing: the request line and header lines of one request.
#pragma once

struct LTHD;

// Forgets the header names the request's Connection header named.
void HTConnToken_clear(LTHD* lthd);
