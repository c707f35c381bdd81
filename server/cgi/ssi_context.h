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

// What a servlet module offers to decide whether a servlet tag runs: 0 in
// the answer lets the servlet step run.
typedef int (*SSIInvokeFn)(const char* name, int* answer);
// The plug-in loader found the servlet step (the URL template of its Service
// rule, whose '*' the servlet's name replaces) or a module's invokeSSI; NULL
// keeps what is set.
void SSI_setServlet(const char* urlTemplate, SSIInvokeFn invoke);
// Forgets both (the plug-ins are loaded again).
void SSI_clearServlet(void);

// Registers the "HTSSI" per-thread component that holds a request's include
// context (once, at start-up).
void HTSSI_registerContext(void);
// The variable list of the include page the request is inside, NULL while
// it is inside none.
HTBTree* HTSSI_pageVars(LTHD* lthd);
// The value of a variable of a list (request pool), NULL when there is none
// or the list is missing. Callback slot 82.
const char* HTSSI_getVar(HTBTree* list, const char* name);
