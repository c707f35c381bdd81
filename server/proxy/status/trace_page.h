// The trace selection page, internal function "TraceFn": a GET shows the
// form with the current trace file, level and components; a POST of the
// form changes them, then shows the form again.
//
// The trace file can only be chosen inside the log directory (the
// directory of the error log): the form takes a plain file name, and a
// name with a "/", "..", a leading "~" or a control character is refused.
#pragma once
#include <string>

struct LTHD;

void TraceFn(LTHD* lthd, int* rc);

// Applies a posted form body (application/x-www-form-urlencoded) to the
// runtime's trace settings. Returns "" or the text of a refusal to show.
std::string HTTracePage_apply(const char* body, LTHD* lthd);
// The directory trace files may be written into ("" when there is none).
std::string HTTracePage_directory(void);
