// Content distribution: the file-to-URL mappings that origin responses
// announce (CDIST_CDN, CDIST_FILENAME), the cache store's delete notice that
// ends them, and the restart log that brings them back after a restart.
#pragma once

#include "httpdapi/api_abi.h"

// Stores whether content distribution is on and the restart log's path
// (NULL keeps the path unset).
void htcdist_setRestartFile(int flag, const char* path);
// Builds the tables, replays the restart log and starts the deleter and the
// save threads; once per process.
void htcdist_init(void);
// Records that the URL is a copy of the CDN's file (plug-in slot 151).
void insertFileUrlMapping(const char* cdn, const char* fileName, const char* url);
// Adds one mapping whose URL digest is already known (inserts and replay).
void htcdist_insertMapping(const char* cdn, const char* fileName, const unsigned char* digest, const char* url);
// The URL list of the CDN's file, or NULL; takes a cursor that
// dropFileUrlMappingCursor gives back (plug-in slot 149).
UrlListNode* getFileUrlMapping(const char* cdn, const char* fileName);
// Gives back a cursor taken by getFileUrlMapping (plug-in slot 150).
void dropFileUrlMappingCursor(const char* cdn, const char* fileName);
// Non-zero when the URL is the copy of a file that content distribution
// publishes.
int isInMapping(const char* url);
// The cache store's delete notice: the 20-byte file id of a deleted file.
void htcdist_fileDeleted(const unsigned char* fileId);
// Ends every (CDN, file) publication that lists the URL of this digest.
void deleteFileUrlMapping(const unsigned char* digest);
// Writes every mapping to the restart log; 0 when saved, -1 when the log is
// not in use or the save failed (the previous log stays whole).
int htcdist_restart_mapSave(void);
// The save at a clean stop: one more save when the module runs.
void htcdist_terminate(void);

// 1000003, then h = h * 5 + b over signed bytes, wrapping at 32 bits.
unsigned htcdist_hash(const void* bytes, size_t n);
unsigned htcdist_strHash(const char* s);
// 0 when equal, else the difference of the first differing unsigned bytes.
int htcdist_compareBytes(const void* a, const void* b, size_t n);
// CRC-16/KERMIT of n bytes.
unsigned short htcdist_crc16(const void* bytes, size_t n);
