// The performance-counter publisher.
#pragma once

struct LTHD;

// Prepares the statistics the publisher copies (start-up).
void HTPerfMon_init(LTHD* lthd);
