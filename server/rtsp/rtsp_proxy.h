// The RTSP redirector: answers the RTSP clients of the RTSP listener
// without carrying media. A DESCRIBE is counted per URL; once a URL is
// popular enough it is bound to one of the configured media servers (round
// robin) and the client is sent there with a 305 reply, below the threshold
// to the URL's own host. An OPTIONS is relayed to the URL's host (after the
// same vetting a CONNECT target gets) and the first block of its answer is
// passed back. Other methods are answered 501.
//
// The setting-up calls are made as the RTSP directives and start-up make
// them. Each returns 0 on success and -1 otherwise. RT_ProxyInit makes the
// redirector ready for servers, threshold and table size; it succeeds once
// per process. Those three can be set only between RT_ProxyInit and
// RT_ProxyRun, which starts the redirector when at least one server was
// added.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct HTSocket;
struct LTHD;

extern "C" {

int RT_ProxyInit(void);
// Adds a media server (at most 64); aliases (at most 10 are kept) may be
// NULL.
int RT_AddProxy(const char* host, int port, const char** aliases);
// The popularity threshold, 0 to 255.
int RT_ProxySetThreshold(int threshold);
// The URL table size; only 8192 is accepted.
int RT_ProxySetURLTableSize(int size);
int RT_ProxyRun(void);
}

// 1 once RT_ProxyRun succeeded.
int RT_isRunning(void);

// The lookup2 string hash of a NUL-terminated text with a start value.
uint32_t RT_hashString(const char* text, uint32_t start);

// The popularity count of a DESCRIBE of the URL: the host name of the media
// server the URL is bound to, or NULL while it is below the threshold (and
// before the redirector runs).
const char* RT_lookupURL(const char* url);

// The reason phrase of an RTSP status code, or NULL for a code the
// redirector does not know.
const char* RT_statusReason(int code);

// The longest message (head and Content-Length body) a session takes; a
// longer one ends the session.
#define RT_MESSAGE_MAX 4096
// The longest URL and CSeq value a request may carry.
#define RT_FIELD_MAX 1024

// Framing of the bytes a session has buffered.
enum RTFrame {
  RT_FRAME_MORE = 0,     // no whole message yet; more may come
  RT_FRAME_WHOLE = 1,    // a whole message: *messageLength bytes
  RT_FRAME_TOOLONG = 2,  // the message exceeds RT_MESSAGE_MAX
};
// Finds the next message at the start of the bytes: a head up to its empty
// line (CR LF CR LF) and the body its Content-Length announces.
// *headLength is the head's length (with its empty line).
int RT_nextMessage(const char* data, size_t length, size_t* messageLength, size_t* headLength);

// The request URL and the CSeq value (as sent, leading blanks kept) of a
// message; url and cseq have room for RT_FIELD_MAX + 1 bytes. 0, or -1 for
// a malformed request (missing or over-long fields, control characters),
// traced.
int RTSP_ReadReq(const char* message, size_t length, char* url, char* cseq);

// The path of an RTSP URL (from the first "/" after the scheme; "/" when
// there is none) and its host (with an optional port). Pointers into the
// URL; the host's length goes to *hostLength.
const char* RT_relativePart(const char* url);
const char* RT_hostOf(const char* url, size_t* hostLength);

// The 305 reply sending the client to rtsp://host path. 0 when the whole
// reply was written, else -1.
int ReplyToReq(HTSocket* client, const char* cseq, const char* host, const char* path, LTHD* lthd);
// A status-only reply (status, CSeq, Date and Server lines). 0 when the
// whole reply was written, else -1.
int RT_replyStatus(HTSocket* client, int code, const char* cseq, LTHD* lthd);

// Answers one whole message of a session on the client socket: DESCRIBE
// with a redirection, OPTIONS relayed to the URL's host (connect and read
// bounded by timeoutMs; negative: no bound), any other method 501. A
// malformed request gets no reply.
void RT_answer(HTSocket* client, const char* message, size_t length, int timeoutMs, LTHD* lthd);
