// The field reader of the password and ACL files: fields ended by ':' (or
// ',' or '<' where asked), read straight from the stream.
#pragma once
#include <stdio.h>

struct LTHD;
struct HTList;

// Reads one field into buffer (which holds max + 1 bytes): blanks and tabs
// before it are skipped, those after it cut. The field ends at ':', at ','
// when stopAtComma is set, at '<' when stopAtLess is set, at a line end or
// at the end of the file; a field longer than max characters keeps its
// first max and the rest is skipped up to the same terminators. A line end
// that ends the field is put back into the stream. Returns the character
// that ended the field (EOF at the end of the file).
int HTAAFile_readFieldEx(FILE* stream, char* buffer, int stopAtComma, int stopAtLess, int max);
// HTAAFile_readFieldEx without the ',' and '<' terminators.
int HTAAFile_readField(FILE* stream, char* buffer, int max);
// Reads fields ended by ':' or ',' and appends each non-empty one (a heap
// text of at most max characters) to list, up to a line end, a ':' or the
// end of the file. Returns the number of items added.
int HTAAFile_readList(FILE* stream, HTList* list, void* ignored, int max, LTHD* lthd);
