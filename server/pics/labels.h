// Rating labels of a request.
#pragma once

struct LTHD;
struct HTPicsLabel;

// Frees one rating label (its text and its list).
void HTPicsLabel_delete(HTPicsLabel* label, LTHD* lthd);

// Interns the content types of rating labels (once, at start-up).
void HTPicsLabel_initTypes(void);
