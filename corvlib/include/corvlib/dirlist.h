// Directory listings: the HTML page that lists a directory of local
// documents, laid out as the configuration's Directories and Icons
// settings say (icons, size, date, hidden files, sort case, name column
// widths, descriptions from HTML titles, background image).
#pragma once
#include <stdint.h>

#include <string>

#include "corvlib/export.h"

struct HTRuntimeConfig;

// The listing page of the directory `dir` (a file-system path) whose URL
// path is `urlPath` (unescaped; links are made below it). False when the
// directory cannot be read.
CORV_API bool HTDirList_page(const char* dir, const char* urlPath, const HTRuntimeConfig* settings, std::string* page);
