// Entity-tag preconditions (If-Match, If-None-Match) of local documents.
#pragma once

struct LTHD;
struct HTRqstObj;

// 200 when the request may go on, 412 or 304 otherwise.
int HTPrecond_check(HTRqstObj* request, LTHD* lthd);
