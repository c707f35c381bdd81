// The rule, proxy and plug-in step forms of configforms: mapping rules,
// upstream proxies, the proxied protocols and the plug-in steps.
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPost_MPFRULE(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_MPFRULE(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXPROX(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXPROX(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXSERV(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXSERV(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_APIMAP(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_APIMAP(FormTemplate* t, FormStatus* st, CfgFile* files);
// The entry fields of the plug-in step the query names (1 to 18).
void FormPage_APIREQ(FormTemplate* t, const char* query, CfgFile* files);
