// Start-up check of the engine's message catalog.
#pragma once

struct LTHD;

// The text message 1049 of the shipped catalog must have.
#define HT_CATALOG_SENTINEL "QEL-CAT4-1049"

// Loads messages 1-1049 of catalog 4 and checks the sentinel and that
// catalog 5 opens; a missing or foreign catalog ends the process (exit 1)
// after the error message.
void messageInit(LTHD* lthd);
// The catalog set-up hook of start-up: 0.
int HTCatalog_setupHook(LTHD* lthd);
