// Content distribution: the file-to-URL mappings that origin responses
// announce (CDIST_CDN, CDIST_FILENAME).
#pragma once

// Records that the URL is a copy of the CDN's file.
void insertFileUrlMapping(const char* cdn, const char* fileName, const char* url);
// Non-zero when the URL is the copy of a file that content distribution
// publishes.
int isInMapping(const char* url);
