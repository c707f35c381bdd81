// The application offload forms of advancedforms (their processors, pages
// and flows are declared in adv_forms.h): APPOFFLOAD shows the application
// router's three module settings and the numbered list of applications of
// the ApplicationProxy module section and takes list actions; APPOFFLOADDET
// shows and edits one application block.
//
// What they write is read by the router word by word: the settings are
// numbers in the ranges the router keeps (a retry interval of 60 to 600
// seconds, an administration port above 1024; 0 leaves the router's
// default), and every application value is one word without a quote, "{",
// "}" or "#".
#pragma once

#include "admin/advancedforms/adv_forms.h"
