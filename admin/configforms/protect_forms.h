// The protection forms of configforms: the list of Protect rules and the
// setup page of one rule, with its password and client-certificate parts.
#pragma once

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

void FormPage_DOCAUTOS(FormTemplate* t, FormStatus* st, CfgFile* files);
// Leaves code "0" (status 0) when an add or change asks for the setup page.
int FormPost_DOCAUTOS(FormPostField* fields, FormStatus* st, CfgFile* files);
// The setup page of the rule the list's post chose; prints nothing and
// sets code "3" when that post lacks a template or setup name.
void FormPage_PROTECT(FormTemplate* t, FormStatus* st, FormPostField* fields, CfgFile* files);
void FormPost_PROTECT(FormPostField* fields, FormStatus* st, CfgFile* files);
// The sub-pages, printed in place of the host line's "%s".
void FormPage_PASSPRO(const char* line, const CfgProtection* record);
void FormPage_SSLPRO(const char* line, const CfgProtection* record, int clientAuth);
