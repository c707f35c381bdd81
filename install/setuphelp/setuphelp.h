// libsetuphelp.so: the library an installer calls to read and change the
// server's configuration rules and to set the machine up for the server.
//
// Calling convention: every export but UninstInitialize takes a window
// handle (unused), a pointer to an int (input or output of some exports)
// and a writable text `args` holding the arguments separated by '+'; a run
// of '+' is one separator, so no argument is empty or holds a '+'. An
// export that gives a text copies it into `args`, which must hold 1024
// bytes; a text of more than 1023 bytes is not copied and the export gives
// 0. The result is 1 for success and 0 for failure.
//
// Configuration rules: the file named first in `args` is read with every
// file it includes (CfgReadFiles), edited in memory and written back whole;
// any file that cannot be read or written gives 0 and changes nothing. A
// missing file whose directory may be written is no failure: it is created.
// A directive is named by its keyword (CfgKeywordId); a name that is no
// keyword gives 0.
//
// The service is the systemd unit "qelproxy.service" in the unit directory
// (QELPROXY_UNIT_DIR, default /etc/systemd/system); systemctl is run as the
// program QELPROXY_SYSTEMCTL names (default "systemctl"). The service runs
// as the system account QELPROXY_SERVICE_USER (default "qelproxy"), made
// with the program QELPROXY_USERADD (default "useradd") when it is missing.
#pragma once
#include "server/utils/engine_export.h"

// ---- Configuration rules ----

// file+directive; *n: 0 gives the directive's first line whole (line end
// included), n above 0 its n-th blank-separated token ("" when it has
// fewer). 0 when the directive has no line. The files are not written.
HT_EXPORT int ConfigGetRule(void* window, int* n, char* args);
// file+directive+value: the directive's lines become the one line
// "directive value" (in the last file that holds the directive).
HT_EXPORT int ConfigWriteRule(void* window, int* n, char* args);
// file+directive+value: the line "directive value" is added after the
// directive's last line, unless an equal line is there.
HT_EXPORT int ConfigAddRule(void* window, int* n, char* args);
// file+directive+template+path: the first line of the directive whose
// template (second word) is the template becomes "directive  template
// path" in its place; without one, the new line goes right before the
// directive's first line, or after the last line of the last file.
HT_EXPORT int ConfigWriteExecPassRule(void* window, int* n, char* args);
// file+directive+dir+pattern[+name]: the same with the line "directive
// dir/name" (name defaults to the pattern); the rule is the line whose
// second word's last "/" component is the pattern.
HT_EXPORT int ConfigWriteCacheRule(void* window, int* n, char* args);
// file+directive+setup+template: a protection rule for the template with
// the setup ("(null)" for none), replacing the directive's rule for that
// template when there is one (CfgWriteProtection).
HT_EXPORT int ConfigWritePassAdminRule(void* window, int* n, char* args);
// file+directive+setup+template+ServerID+AuthType+GetMask+PutMask+
// PostMask+Mask+PasswdFile: the same with those sub-keys (a rule without a
// setup is written as a block holding them).
HT_EXPORT int ConfigWriteProtectRule(void* window, int* n, char* args);

// ---- The machine ----

// The host name, replaced by its canonical name when the lookup gives one,
// into args. 0 when the host name cannot be read.
HT_EXPORT int GetHostName(void* window, int* n, char* args);
// A host name in args without '.' gets the domain of the local host's
// canonical name appended (from its first '.' on). 1 (0 only when the
// result would not fit).
HT_EXPORT int QualifyHostName(void* window, int* n, char* args);
// 1 when the group named in args is the process's group or one of its
// supplementary groups.
HT_EXPORT int GroupAccess(void* window, int* n, char* args);
// path+rights (r, w, x; a all three; d delete, which is write and search on
// the parent directory): 1 when the process's effective ids have every
// right; 0 when not, when the path does not exist or a letter is unknown.
HT_EXPORT int CheckFilePermission(void* window, int* n, char* args);
// path+user+rights[+rights for what is made inside]; *n keep flag. Adds the
// user's POSIX ACL entry ("current" is the effective user; a name no user
// has names a group) with the rights r, w, x (a all three); on a directory
// the entry also goes into the default ACL, with the fourth field's rights
// when given. Keep flag 0 drops the other named entries, 1 keeps them. d
// has no POSIX right of its own (deleting is the parent directory's w): it
// is not granted, and an entry asking nothing else gives 0.
HT_EXPORT int AddFilePermission(void* window, int* n, char* args);
// The file-system type of the mount holding the path in args ("ext4",
// "xfs", "tmpfs"), into args.
HT_EXPORT int GetVolumeType(void* window, int* n, char* args);
// The operating system's name from uname ("Linux") into args; 0 for an
// empty args.
HT_EXPORT int GetOSVersion(void* window, int* n, char* args);
// Runs the whole of args (a command line may hold '+') with /bin/sh -c
// and waits for it: 1 when it ran and exited with status 0.
HT_EXPORT int SystemCall(void* window, int* n, char* args);

// ---- The service ----

// binary+message file+description: writes the unit (Description= the
// description, ExecStart= the binary, Type=notify, the service account,
// the capability to bind ports below 1024, WantedBy=multi-user.target),
// then daemon-reload and enable. Over an existing unit only its
// Description= and ExecStart= lines change. Makes the service account when
// it is missing and gives it the cache, log and run directories of the
// installation (var/cache, var/log, var/run beside the binary's bin
// directory, or below QELPROXY_HOME). A field holding a control character
// is refused. On failure *n is 0 when a new unit could not be set up, 1
// when an existing one could not be changed; the result is 0.
HT_EXPORT int SetupService(void* window, int* n, char* args);
// systemctl stop (it waits for the stop): 1 when it succeeded.
HT_EXPORT int StopService(void* window, int* n, char* args);
// systemctl start --no-block: 1 when the start was queued.
HT_EXPORT int StartupService(void* window, int* n, char* args);
// The uninstaller's hook: stops and disables the unit, removes its file and
// reloads systemd. 0.
HT_EXPORT int UninstInitialize(int unused);
