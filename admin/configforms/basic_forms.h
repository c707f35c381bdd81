// The server basics forms of configforms: processors (FormPost_...) that
// edit the file set from a post, and page builders (FormPage_...) that
// print the form with the configuration as it stands.
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPost_BASIC(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_BASIC(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PERFORMA(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PERFORMA(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_TIMEOUT(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_TIMEOUT(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_SNMPMIB(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_SNMPMIB(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_METHENAB(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_METHENAB(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_USERMETH(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_USERMETH(FormTemplate* t, FormStatus* st, CfgFile* files);
// The restart page after a post: the intro page with the status block,
// flushed, then the restart message to the server program. Without a live
// endpoint it reports that no restart could be requested and sends nothing.
void FormPage_RESTART(FormStatus* st, CfgFile* files);
