// The document, directory and type forms of configforms: suffix encodings
// (ADDENCOD) and types (ADDTYPE), error pages (ERRCUST), the welcome pages
// of directories (INITPAGE), directory listings (LISTCNTS) and their icons
// (DIRICONS).
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPost_ADDENCOD(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_ADDENCOD(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_ADDTYPE(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_ADDTYPE(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_ERRCUST(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_ERRCUST(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_INITPAGE(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_INITPAGE(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_LISTCNTS(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_LISTCNTS(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_DIRICONS(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_DIRICONS(FormTemplate* t, FormStatus* st, CfgFile* files);
