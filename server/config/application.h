// Application blocks: named back ends behind Proxy rules whose share of the
// worker threads and read time-out are limited.
#pragma once
#include <stdio.h>

struct LTHD;

// Reads an Application block from the current position of the file (up to
// "}" when endsOnBrace is 1, else to the end of the file) and registers the
// application.
void HTApplication_parseConfig(FILE* file, int endsOnBrace, const char* name, LTHD* lthd);
