// The RTSP redirector's setting-up calls, as the RTSP directives and
// start-up make them. Each returns 0 on success and -1 otherwise.
//
// RT_ProxyInit makes the redirector ready for servers, threshold and table
// size; it succeeds once per process. Those three can be set only between
// RT_ProxyInit and RT_ProxyRun, which starts the redirector when at least
// one server was added.
#pragma once

extern "C" {

int RT_ProxyInit(void);
// Adds a media server (at most 64); aliases may be NULL.
int RT_AddProxy(const char* host, int port, const char** aliases);
// The popularity threshold, 0 to 255.
int RT_ProxySetThreshold(int threshold);
// The URL table size; only 8192 is accepted.
int RT_ProxySetURLTableSize(int size);
int RT_ProxyRun(void);
}
