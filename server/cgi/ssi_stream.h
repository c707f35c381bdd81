// The server-side include stream and what its modules share: the stream
// record, the directive buffers, the request's include context (variable
// lists, nesting depth, servlet fields), the directives and the reading of
// a program's output into a page.
//
// A page is scanned byte by byte as it is written; ordinary text and
// comments pass through, '<!--#name attribute="value" -->' directives and
// '<servlet ...> ... </servlet>' tags are replaced by their output. The
// scanner keeps all its state in the stream, so a directive may be split
// across any number of writes.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "corvlib/stream.h"
#include "server/cgi/ssi_context.h"

struct LTHD;
struct HTBTree;
struct HTRqstObj;

// One piece of a directive buffer: at most 4095 characters and a NUL.
struct SSIChunk {
  char text[4096];
  int used;
  SSIChunk* prev;
  SSIChunk* next;
};

constexpr int kSSIChunkText = 4095;
// Include streams one request may hold open inside each other.
constexpr int kSSIMaxDepth = 16;

// Directive kinds.
enum SSIKind {
  SSI_CONFIG = 0,
  SSI_ECHO = 1,
  SSI_EXEC = 2,
  SSI_FLASTMOD = 3,
  SSI_FSIZE = 4,
  SSI_INCLUDE = 5,
  SSI_SET = 6,
  SSI_GLOBAL = 7,
  SSI_TIMEFMT = 9,
  SSI_SIZEFMT = 10,
  SSI_ERRMSG = 11,
  SSI_CMNTMSG = 12,
};

struct HTSSIStream {
  HTRespStream base;  // class and target
  char eyeCatcher[8];
  HTRqstObj* request;
  LTHD* lthd;
  HTBTree* locals;  // SET variables of this document
  SSIChunk* directivebuf;
  SSIChunk* directivevar;
  SSIChunk* directiveval;
  SSIChunk* directivevarref;
  char* directiveName;
  char expected[20];
  char refTarget;  // 'R' directivevar, 'L' directiveval
  char pathKind;   // 'F' or 'V'
  char execKind;   // 'G' after CGI
  char* message;
  int doFree;
  int state;
  int nextState;
  int errorState;
  int appendStatus;
  int getValue;
  int findEqual;
  int showInPre;
  int escape;
  int quoted;
  int configMode;
  int kind;
  int extraText;
  int expectedLength;
  int failedSize;
  int freed;
  char servletPrefix[10];
  int servletPrefixLength;
  int blankAfterDashes;
  char closeSeen[10];  // the part of "</servlet>" seen inside a servlet body
  int closeLength;
};

// The include context of the request in progress (component "HTSSI").
struct HTSSIRequest {
  HTBTree* vars = nullptr;      // built-in and configuration variables
  HTBTree* userVars = nullptr;  // GLOBAL variables
  HTBTree* envVars = nullptr;   // the CGI environment, built on first use
  int depth = 0;                // include streams open inside each other
  char* servletName = nullptr;
  char* servletCode = nullptr;
  char* servletAttributes = nullptr;
  char* servletParameters = nullptr;
};

HTSSIRequest* HTSSI_request(LTHD* lthd);

// Directive buffers.
SSIChunk* SSI_newChunk(const char* name, LTHD* lthd);
SSIChunk* SSIssibc(SSIChunk* last, const char* name, const char* text, int n, int* status, LTHD* lthd);
char* SSI_joinChunks(SSIChunk* last, const char* name, LTHD* lthd);
void SSI_clearChunks(SSIChunk* last);
void SSI_freeChunks(SSIChunk* last, const char* name, LTHD* lthd);

int SSI_pc(HTRespStream* stream, int c);
int SSI_ps(HTRespStream* stream, const char* text);
int HTSSI_free(HTRespStream* stream);
int HTSSI_abort(HTRespStream* stream);
void SSI_flush(HTSSIStream* stream);

// Variables.
void HTSSI_addVar(HTBTree* list, const char* name, const char* value, LTHD* lthd);
void HTSSI_setVar(HTBTree* list, const char* name, const char* value, LTHD* lthd);
int SSI_compareVarNames(const void* a, const void* b);
HTBTree* SSI_newVarList(void);
void SSI_deleteVarList(HTBTree* list);
// Creates the request's lists with their initial entries for a page.
void SSI_initRequestVars(HTSSIRequest* context, LTHD* lthd);
char* process_varref(HTSSIStream* stream, const char* name);
void SSI_loadEnvVars(LTHD* lthd);
// A variable of HTSSIVars, "" when unset.
const char* SSI_var(LTHD* lthd, const char* name);

// Directives: the next scanner state, 12 or 989 (991 for a servlet).
int process_directive(HTSSIStream* stream, int kind, const char* var, const char* value, int* status, char** reason,
                      int servlet);
// The later of two HTTP dates: kept is rewritten when other is later; the
// later time, -1 when both are empty.
int64_t SSI_laterDate(char* kept, const char* other);
int HTLoadScriptResultSSI(FILE* output, HTSSIStream* stream, LTHD* lthd);
int SSI_servletTag(HTSSIStream* stream, const char* body, const char* text, int* status, char** reason);
// The servlet module's invokeSSI, NULL when none offered it.
SSIInvokeFn SSI_invokeFunction(void);

// 1 when a document of this type is parsed inside an including page: the
// include type, or text/html under the Imbeds html word.
int SSI_parsesType(const void* type, LTHD* lthd);
// The text with &, <, >, double quote and apostrophe as HTML references
// (the text itself when it holds none).
const char* SSI_escape(const char* text, LTHD* lthd);
// Writes text to the stream's target.
void SSI_write(HTSSIStream* stream, const char* text);
