// The request's escape frame: code deep inside the request steps that must
// abandon the request (an on-the-fly redirection) raises an escape, which
// the request driver catches around the steps. Never raised from code a
// plug-in reaches through a callback.
#pragma once

struct LTHD;

struct HTEscapeRaised {};

[[noreturn]] inline void HTEscape_raise(LTHD*) { throw HTEscapeRaised{}; }
