// What the rest of the engine reads of the include page a request is
// inside: the page's variables (SSI_ROOT, SSI_FILE, SSI_DIR, SSI_PARENT and
// SSI_INCLUDE among them), which the include stream keeps.
#pragma once

struct LTHD;
struct HTBTree;
struct HTRqstObj;
struct HTRespStream;

// The server-side include stream over the head: parses the include
// directives of the page written into it. The first include stream of a
// request makes the request's variable lists; one made inside it (an
// included page) shares them.
HTRespStream* SSI_new(HTRqstObj* request, HTRespStream* head, LTHD* lthd);

// Registers the "HTSSI" per-thread component that holds a request's include
// context (once, at start-up).
void HTSSI_registerContext(void);
// The variable list of the include page the request is inside, NULL while
// it is inside none.
HTBTree* HTSSI_pageVars(LTHD* lthd);
// The value of a variable of a list (request pool), NULL when there is none
// or the list is missing. Callback slot 82.
const char* HTSSI_getVar(HTBTree* list, const char* name);
