// What the CGI environment reads of the include page a request is inside:
// the page's variables (SSI_ROOT, SSI_FILE, SSI_DIR, SSI_PARENT and
// SSI_INCLUDE among them), which the include processor keeps.
#pragma once

struct LTHD;
struct HTBTree;

// The variable list of the include page the request is inside, NULL while
// it is inside none.
HTBTree* HTSSI_pageVars(LTHD* lthd);
// The value of a variable of a list (request pool), NULL when there is none
// or the list is missing.
const char* HTSSI_getVar(HTBTree* list, const char* name);
