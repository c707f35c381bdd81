// The error pages of a configuration (ErrorPage directives): the web path
// of the page each error number is answered with.
#pragma once

struct HTConfigData;

// The ErrorPage of an error number in a configuration: a heap copy of the
// web path replaces the previous one. 0, or -1 for a number outside the
// table or a missing path.
int HTErrorPage_add(HTConfigData* configuration, int number, const char* path);
// The web path of the error page of a number in a configuration, or NULL.
const char* HTErrorPage_path(const HTConfigData* configuration, int number);
