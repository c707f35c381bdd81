// The cache agent's output: trace lines to its trace file, catalog
// messages (catalog 4, set 1) with their built-in texts, and its error log
// "cacheAgent-errors".
//
// Trace lines begin with a tag padded with dots to 12 characters
// ("Master......") and are written only while a trace file is set (a file
// of the catracelog directive, or standard error with -vv). Each line is
// written whole and flushed, so that a trace read while the agent runs, or
// after it was ended from outside, is complete up to its last line.
#pragma once
#include <stdio.h>

#include "catalogs/messages.h"
#include "corvlib/export.h"

// The trace file, or NULL for none. The agent sets it only while it reads
// its configuration, before any worker runs.
void CATrace_setFile(FILE* file);
FILE* CATrace_file(void);
// One trace line, when a trace file is set.
void CATrace(const char* format, ...) CORV_PRINTF(1, 2);
// One line to the trace file, or to standard error when there is none.
void CATraceOrStderr(const char* format, ...) CORV_PRINTF(1, 2);

// The text of a message of catalog 4, set 1: the shipped catalog's, else
// the built-in text of the message table.
const char* CAMessage(HTMsgNumber number);

// The error log, or NULL for none (set while the configuration is read).
void CAErrorLog_setFile(FILE* file);
FILE* CAErrorLog_file(void);
// Writes a message to the error log whenever one is open; the arguments
// fill the message's conversions.
void CAErrorLog_write(HTMsgNumber number, ...);
