// The daemon's start-up parameters and defaults.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "plugins/pacauth/daemon/pacd.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

// Turns the command line into the absolute paths kept in the daemon record, then readies the
// process: working directory, logs, file mode mask and inherited descriptors. The option loop only
// collects raw texts; defaults are worked out after it, so the order of the options does not
// matter. Relative paths are made absolute before the working directory changes, since they would
// otherwise point elsewhere afterwards. Parsing also opens the logs, so the later call that closes
// descriptors has to spare them.
const char kProduct[] = "Pac 10/08/2001";
constexpr int kLastInherited = 63;

[[noreturn]] void usage(const char* program) {
  fprintf(
      stderr,
      "\n\n%s \t-b <BindingFile>  -c <ConfFile>  -h <ZKTHome>  -d <DebugLevel>  -p <CredsDir> -D DataDir -L LogDir -v",
      program);
  fputs("\n\nWhere: \n\n", stderr);
  fputs("\t\t-C [Conf Dir]\t- Conf File Directory\n", stderr);
  fputs("\t\t-D [Data Dir]\t- Data File Directory\n", stderr);
  fputs("\t\t-L [Log Dir]\t- Log Directory\n", stderr);
  fputs("\t\t-b [BindingFile]\t- Binding file\n", stderr);
  fputs("\t\t-c [ConfFile] \t\t- Config file\n", stderr);
  fputs("\t\t-d [DebugLevel]\t\t- Debug level [1-9]\n", stderr);
  fputs("\t\t-p [CredsDir]\t\t- Creds Directory\n", stderr);
  fputs("\t\t-h [ZKTHome] \t\t- ZKT Home Directory \n", stderr);
  fputs("\t\t-a             \t\t- About Pacd: Version\n", stderr);
  exit(1);
}

std::string versionText() {
  char v[32];
  // The minor number is padded to two digits: 3, 5 and 'b' give "3.05b".
  snprintf(v, sizeof v, "%d.%02d%c", kPacMajor, kPacMinor, kPacVersionLetter);
  return v;
}

// A path as an absolute one: the daemon changes its working directory.
std::string absolute(const std::string& path) {
  // An empty path stays empty. From /opt/pac, "." gives /opt/pac, "./etc" gives /opt/pac/etc, and
  // "../etc" gives /opt/pac/../etc, as ".." is not resolved.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string base = cwd;
  if (path == ".") return base;
  return base + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

void setText(char** slot, const std::string& value) {
  // The slot must hold NULL or a heap text, because the old value is freed here.
  free(*slot);
  *slot = strdup(value.c_str());
}

}  // namespace

extern "C" {

int pacd_parse_arguments(PacDaemon* d, int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "pacd";
  std::string home = ".", data, logs, conf, confFile, policy, binding, creds, debug;
  bool changeDir = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" or "/" is refused. The value of an option never reaches this test, so it may
    // itself begin with "/".
    if ((arg[0] != '-' && arg[0] != '/') || !arg[1]) usage(program);
    char option = arg[1];
    if (option == 'v' || option == 'a') {
      if (arg[2]) usage(program);
      if (option == 'v') {
        d->params.verbose = !d->params.verbose;
      } else {
        // The version goes to standard output and parsing goes on; -a does not end the process.
        printf(pac_msg_text(2, 28), kProduct, versionText().c_str());
        fflush(stdout);
      }
      continue;
    }
    // The value follows the option letter, or is the next argument.
    const char* value = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    // "-d5" and "-d 5" both give "5"; a value option that comes last without one ends in the usage
    // text.
    if (!value) usage(program);
    switch (option) {
      case 'h':
        home = value;
        changeDir = true;
        break;
      case 'D':
        data = value;
        changeDir = true;
        break;
      case 'L': logs = value; break;
      case 'C': conf = value; break;
      case 'c': confFile = value; break;
      case 'o': policy = value; break;
      case 'b': binding = value; break;
      case 'p': creds = value; break;
      case 'd': debug = value; break;
      default: usage(program);
    }
  }
  // The order matters: home comes first because data, logs, conf and creds default to places below
  // it, and the files follow their directories. With -D /var/pac and no -b, the binding file is
  // /var/pac/bindingFile. An empty value counts as not given.
  home = absolute(home);
  data = data.empty() ? home + "/server_root/pac/data" : absolute(data);
  logs = logs.empty() ? home + "/server_root/logs" : absolute(logs);
  conf = conf.empty() ? home + "/etc" : absolute(conf);
  confFile = confFile.empty() ? conf + "/pac.conf" : absolute(confFile);
  policy = policy.empty() ? conf + "/pacpolicy.conf" : absolute(policy);
  binding = binding.empty() ? data + "/bindingFile" : absolute(binding);
  creds = creds.empty() ? home + "/server_root/pac/creds" : absolute(creds);
  PacdParams& p = d->params;
  setText(&p.home, home);
  setText(&p.dataDir, data);
  setText(&p.logDir, logs);
  setText(&p.confDir, conf);
  setText(&p.confFile, confFile);
  setText(&p.policyFile, policy);
  setText(&p.bindingFile, binding);
  setText(&p.credsDir, creds);
  setText(&p.keyRing, creds + "/pac_keyring.kdb");
  setText(&p.passFile, creds + "/pac_ldap.cred");
  setText(&p.stashKeyFile, creds + "/pac_stash.key");
  if (!debug.empty()) setText(&p.debugLevel, debug);
  // A failed change is only reported; start-up goes on in the old directory, with the absolute
  // paths still in force.
  if (changeDir && chdir(data.c_str()) != 0) fprintf(stderr, "%s: cannot change to %s\n", program, data.c_str());

  d->pid = static_cast<int>(getpid());
  // Needs the log directory and debug level set above, and must come before the first pac_msg.
  pac_msg_init(p.debugLevel, p.logDir, "Server", p.verbose);
  if (p.verbose) pac_set_verbose(1);
  pac_msg(2, 28, kProduct, versionText().c_str());
  pac_msg(2, 2);
  return 0;
}

void pacd_set_defaults(PacDaemon* d) {
  pacd_config_defaults(&d->config);
  // What the daemon writes (logs, binding file, stashes) is its own alone.
  umask(077);
  int keep[8];
  // The logs are already open by now. Closing one would let a later file or socket take its number
  // and receive the log text.
  int kept = pac_log_descriptors(keep, 8);
  for (int fd = 3; fd <= kLastInherited; ++fd) {
    bool log = false;
    for (int i = 0; i < kept; ++i) log = log || keep[i] == fd;
    if (!log) close(fd);
  }
}

}  // extern "C"
