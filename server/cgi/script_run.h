// CGI script execution: a request whose path an Exec rule mapped to a
// program runs it as a child process and turns its output into the reply.
//
// Three schemes: CGI/1.1 programs, whose header lines the engine reads and
// acts on; pre-parsed programs (".pp"), read the same way but given another
// argument list and a smaller environment; and non-parsed-header programs
// (a file name starting with "nph-" in any case), whose output goes to the
// client as it is and whose connection ends with it.
//
// The program gets no command line: it is executed directly (through its
// "#!" line and execute permission) with an argument vector of its path,
// then the entries of HTScriptArgv. Its standard input and output are two
// pipes; the request body is written while the output is read, so that a
// program may answer before it has read all its input, and the input pipe
// is closed as soon as the body is written, so that a program that reads to
// the end of its input ends. Standard error is the CGI error log, or the
// engine's own. The script timer (ScriptTimeout) ends the program with its
// whole process group.
#pragma once
#include <stddef.h>
#include <stdio.h>

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// Runs the script of the request (HTScriptName) and sends the reply; 29999
// (reply sent) or the result of the 304 or 412 reply of the output's ETag.
// Counts the run in the statistics block whether or not it started.
int HTLoadScript(HTRqstObj* request, LTHD* lthd);
// Starts the script: its output stream, or NULL after an error reply was
// sent. The caller reads the output and calls HTScriptClose. Callback slot 9.
FILE* HTCallScript(HTRqstObj* request, LTHD* lthd);
// Turns the script timer off, closes the output stream and the input pipe,
// and gives the process back (reaped when it ends; never waited for). The
// result of the last close, 0 or -1. Callback slot 53.
int HTScriptClose(FILE* output, LTHD* lthd);
// Reads the script's header section and sends the reply: a redirection, a
// 304 or 412, or the body through the stream HTScriptResultStream chooses.
// A declared Content-Length bounds the body: output beyond it is dropped
// and a shorter body ends the connection after the reply, as does output
// that ends before the header section does (with a 500 error reply).
int HTLoadScriptResult(FILE* output, HTRespStream* head, HTRqstObj* request, LTHD* lthd);
// Copies a non-parsed-header script's output to the head stream as it
// comes, frees the head stream and ends the connection after it.
void HTLoadNphScriptResult(FILE* output, HTRespStream* head, HTRqstObj* request, LTHD* lthd);
// The command prefix that runs scripts with this extension: always NULL,
// scripts run through their own "#!" line.
const char* HTScript_interpreter(LTHD* lthd, const char* extension);
// Reads what the script wrote next, as soon as some is there (the request
// body is copied to the script meanwhile): the bytes read, 0 at the end of
// the output, -1 on a read error.
long HTScript_read(FILE* output, char* buffer, size_t size, LTHD* lthd);
