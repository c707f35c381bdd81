// The content-rating rule forms of advancedforms (their processors, pages
// and flows are declared in adv_forms.h): the list of DefinePicsRule blocks
// (PFMAN), a rule's name, description and schedule (PFHEAD, with its
// summary page PFDEF), its Filter expression (PFACOND) and its lists of
// pass URLs, fail URLs, users and rating services (PFPASS, PFFAIL, PFUSER,
// PFSINFO).
//
// Rules are numbered by their DefinePicsRule lines over every file of the
// set, in order; a row of 0 or 1 is the first rule. Rule names are shown
// and posted whole (blanks included); links carry a name in its '+' form.
#pragma once

#include <string>

#include "admin/advancedforms/adv_forms.h"

// The '+' form of a rule name for a link's query: the name encoded as a
// query value (HTUrl_encodeQueryValue), its blanks as '+'.
std::string AdvRuleLinkForm(const std::string& name);
// The rule name of a link's query: '+' becomes a blank, then %XX is decoded.
std::string AdvRuleFromQuery(const std::string& query);
