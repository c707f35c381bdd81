// The user forms of configforms: adding a user to a password file and a
// group, checking a user's password, changing it, and deleting a user from
// the password file and every group. The password file is handled by the
// qelpasswd tool beside this program, the group file by the
// configuration-file library. None of them changes the configuration: each
// processor leaves the status at 0.
#pragma once

#include <string>

#include "admin/common/cfgfile.h"
#include "admin/common/forms.h"

// The page of the four forms (by form id): the default password file, for
// ADDUSER and DELUSER the default group file, then the status block. The
// files lie in the protection directory: QELPROXY_PROTECT, else the
// installation's etc directory. The server root is not used.
void FormPage_USERS(FormTemplate* t, FormStatus* st, int formId, const char* serverRoot);
void FormPost_ADDUSER(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPost_CHKUSER(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPost_CHPASSWD(FormPostField* fields, FormStatus* st, CfgFile* files);
void FormPost_DELUSER(FormPostField* fields, FormStatus* st, CfgFile* files);

// Whether a name may be added as a user or group: 1 to 64 letters, digits,
// ".", "_" or "-", not beginning with "-", and none of the words a group
// definition reads as everybody or every user (any case).
bool FormUserNameAllowed(const std::string& name);
