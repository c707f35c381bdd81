// Rating rules of a configuration.
#pragma once

struct LTHD;
struct HTConfigData;

// Deletes the configuration's rating rules, empties their list and sets its
// rating-filter flag to 1.
void HTPicsRule_deleteAll(HTConfigData* configuration, LTHD* lthd);
// Adds this server's own URL as a pass URL to the rules that do not filter
// local documents.
void HTPicsRule_addLocalPass(HTConfigData* configuration, LTHD* lthd);
