// The caching forms of configforms: proxy behaviour, cache devices and
// memory, garbage collection, expiry, what is cached, clean-up times and
// the last-modified factor.
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPost_PROXBEHA(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXBEHA(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXCACH(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXCACH(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXGC(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXGC(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXEXP(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXEXP(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXMAP(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXMAP(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_PROXTIME(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_PROXTIME(FormTemplate* t, FormStatus* st, CfgFile* files);
void FormPost_LMF(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPage_LMF(FormTemplate* t, FormStatus* st, CfgFile* files);
