// The logging forms of configforms: what the access log leaves out (ACCCONF),
// the log files (LOGFILES) and how old logs are archived (ARCHIVE).
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPost_ACCCONF(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_ACCCONF(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_LOGFILES(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_LOGFILES(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_ARCHIVE(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_ARCHIVE(FormTemplate* t, FormStatus* st, CfgFile* files);
