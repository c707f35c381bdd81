// The content filter's category and weekday names: the check-box fields of
// the CYBERPATROL form with the values they post, by bit of the rule mask
// (entry n is bit 1 << n), for the two list kinds; and the day names of the
// FilterActiveWeekDays line by bit of the day mask (Sunday 0x1 first). The
// form and the list generator both read them.
#pragma once

struct CyberPatrolCategory {
  const char* field;  // the posted field (upper case); null: the bit has no category
  const char* value;  // the value a ticked box posts (compared in any case)
};

// Blocked categories: the rule mask of the "CyberNOT" list.
inline constexpr CyberPatrolCategory CyberNotCategories[16] = {
    {"VIOLENCE", "Violence"},
    {"PARTIALNUDITY", "Partialnudity"},
    {"FULLNUDITY", "Fullnudity"},
    {"SEXUALTEXTS", "sexualtexts"},
    {"GROSSDEPICTIONS", "grossdepictions"},
    {"RACISTS", "racists"},
    {"SATANIC", "satanic"},
    {"DRUGS", "drugs"},
    {"MILITANT", "militant"},
    {"SEXEDUCATION", "sexeducation"},
    {"QUESTIONABLE", "questionable"},
    {"ALCOHOL", "alcohol"},
    {"SPORTS", "sports"},
    {nullptr, nullptr},  // RESERVED1 is posted but counts for nothing
    {nullptr, nullptr},  // RESERVED2 likewise
    {"SEARCHENGINE", "searchengine"},
};

// Allowed categories: the rule mask of the "CyberYES" list.
inline constexpr CyberPatrolCategory CyberYesCategories[16] = {
    {"GAMES", "games"},         {"ART", "art"},
    {"MOVIES", "movies"},       {"OUTDOORS", "outdoors"},
    {"OCEANS", "oceans"},       {"PETS", "pets"},
    {"OTHER", "other"},         {"VACATIONS", "vacations"},
    {"PUZZLES", "puzzles"},     {"SCHOOL", "school"},
    {"VOLUNTEER", "volunteer"}, {"KIDS", "kids"},
    {"TEENS", "teens"},         {"REFERENCE", "reference"},
    {"SCHOOLNET", "schoolnet"}, {"PARENTS", "parents"},
};

// The weekday check boxes and the day names they post, Sunday first.
inline constexpr CyberPatrolCategory CyberPatrolDays[7] = {
    {"CYBERPATROLSUNDAY", "Sunday"},       {"CYBERPATROLMONDAY", "Monday"},     {"CYBERPATROLTUESDAY", "Tuesday"},
    {"CYBERPATROLWEDNESDAY", "Wednesday"}, {"CYBERPATROLTHURSDAY", "Thursday"}, {"CYBERPATROLFRIDAY", "Friday"},
    {"CYBERPATROLSATURDAY", "Saturday"},
};

// The two list kinds FilterCyberPatrolList names.
inline constexpr const char CyberPatrolBlockedList[] = "CyberNOT";
inline constexpr const char CyberPatrolAllowedList[] = "CyberYES";
