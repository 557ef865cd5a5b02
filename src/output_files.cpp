// Checking and all-or-nothing writing of a run's outputs.
//
// The temporary files live in a fixed table of name buffers so that the
// signal handler, which may only make async-signal-safe calls, can unlink
// them. Entries are added and the renames are made with SIGINT and SIGTERM
// blocked: the handler never sees a half-made entry, and an interruption
// during the renames is delivered after the last one, so the run ends with
// all the new files or none of them.
#include "src/output_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Links followed at an output's name before it counts as a loop; the
// system's own limit for a path.
const int kMaxLinkHops = 40;

// Outputs of one run that may hold a temporary file at the same time.
const int kMaxTemporaries = 8;

// Short and hidden: ls does not show it, and it fits any folder whose own
// name leaves room for a file.
const char kTemporaryName[] = "/.tarnfell.XXXXXX";

char temporaries[kMaxTemporaries][PATH_MAX];  // "" once renamed or removed
int temporary_fds[kMaxTemporaries];           // open until committed or removed, else -1
volatile sig_atomic_t temporary_count = 0;
const OutputFile *writing = NULL;  // the output whose writer runs, for the exit note
bool guarded = false;

// The system's message with a lower-case first letter, to follow a colon.
std::string reason(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string refusal(const OutputFile &f, const std::string &why) {
  return std::string(f.role) + " " + f.name + " cannot be written: " + why;
}

// The reason for a failed look-up of a name (or of its folder).
std::string lookup_reason(int err) {
  switch (err) {
    case ENOENT:
      return "its folder does not exist";
    case ENAMETOOLONG:
      return "its name is too long";
    case ENOTDIR:
      return "a part of its folder is not a folder";
    default:
      return reason(err);
  }
}

void split(const std::string &path, std::string *folder, std::string *base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *base = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

void block_signals(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, NULL); }

void unlink_temporaries() {
  for (int i = 0; i < temporary_count; i++)
    if (temporaries[i][0] != '\0') unlink(temporaries[i]);
}

extern "C" void on_interrupt(int sig) {
  unlink_temporaries();
  // Ended by the signal itself, so the status shows it as without the handler.
  signal(sig, SIG_DFL);
  raise(sig);
}

void at_exit() {
  sigset_t old;
  block_signals(&old);
  if (writing)
    fprintf(stderr, "der_or: %s %s could not be written\n", writing->role, writing->name);
  writing = NULL;
  discard_outputs();
}

void guard() {
  if (guarded) return;
  guarded = true;
  atexit(at_exit);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now;
    // A signal that the parent set to be ignored (a background job's SIGINT) stays ignored.
    if (sigaction(sig, NULL, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
  }
}

// Whether a file of another owner may be renamed over in a folder with the
// sticky bit (such as /tmp), where only the owners of the file or the folder can.
bool sticky_allows(const struct stat &folder, const struct stat *file) {
  if (!(folder.st_mode & S_ISVTX) || file == NULL) return true;
  uid_t me = geteuid();
  return me == 0 || file->st_uid == me || folder.st_uid == me;
}

}  // namespace

std::string plan_output(OutputFile *f) {
  if (f->name[0] == '\0') return refusal(*f, "its name is empty");
  // Symbolic links at the name are followed to the file they lead to, which is
  // replaced, so that each link keeps pointing where it pointed.
  std::string path = f->name;
  struct stat st;
  f->exists = false;
  for (int hops = 0;; hops++) {
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return refusal(*f, lookup_reason(errno));
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      f->exists = true;
      break;
    }
    if (hops == kMaxLinkHops) return refusal(*f, reason(ELOOP));
    char link[PATH_MAX];
    ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
    if (len < 0) return refusal(*f, reason(errno));
    link[len] = '\0';
    std::string folder, base;
    split(path, &folder, &base);
    path = link[0] == '/' ? std::string(link) : folder + "/" + link;
  }
  if (f->exists && S_ISDIR(st.st_mode)) return refusal(*f, "it is a folder");
  std::string folder, base;
  split(path, &folder, &base);
  if (base.empty() || base == "." || base == "..") return refusal(*f, "it names a folder");

  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == NULL) return refusal(*f, lookup_reason(errno));
  f->folder = real;
  f->target = (f->folder == "/" ? "" : f->folder) + "/" + base;
  if (f->target.size() >= PATH_MAX || f->folder.size() + sizeof kTemporaryName > PATH_MAX)
    return refusal(*f, "its name is too long");
  struct stat folder_st;
  if (stat(f->folder.c_str(), &folder_st) != 0) return refusal(*f, lookup_reason(errno));

  errno = 0;
  const bool folder_writable = access(f->folder.c_str(), W_OK | X_OK) == 0 &&
                               sticky_allows(folder_st, f->exists ? &st : NULL);
  const int folder_err = errno ? errno : EACCES;
  if (!f->exists) {
    if (!folder_writable) return refusal(*f, "its folder is not writable: " + reason(folder_err));
    mode_t mask = umask(0);
    umask(mask);
    f->regular = true;
    f->way = OUTPUT_REPLACE;
    f->mode = 0666 & ~mask;
    return "";
  }
  f->regular = S_ISREG(st.st_mode);
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->mode = st.st_mode & 0777;
  if (f->regular && st.st_nlink == 1 && folder_writable) {
    f->way = OUTPUT_REPLACE;
    return "";
  }
  f->way = OUTPUT_DIRECT;
  if (access(path.c_str(), W_OK) != 0) {
    const bool replaceable = f->regular && st.st_nlink == 1;
    return refusal(*f, std::string(replaceable ? "it can be neither replaced nor written: "
                                               : "it is not writable: ") +
                           reason(errno));
  }
  return "";
}

std::string check_outputs(OutputFile *files, int n) {
  for (int i = 0; i < n; i++) {
    std::string why = plan_output(&files[i]);
    if (!why.empty()) return why;
  }
  for (int j = 1; j < n; j++) {
    for (int i = 0; i < j; i++) {
      const OutputFile &a = files[i], &b = files[j];
      if (!a.regular || !b.regular || a.exists != b.exists) continue;
      bool same = a.exists ? a.dev == b.dev && a.ino == b.ino : a.target == b.target;
      if (same)
        return std::string(b.role) + " " + b.name + " is the same file as the " + a.role + " " +
               a.name;
    }
  }
  return "";
}

const char *begin_output(OutputFile *f, std::string *why) {
  guard();
  if (f->way == OUTPUT_DIRECT) {
    writing = f;
    return f->name;
  }
  if (temporary_count == kMaxTemporaries) {
    *why = refusal(*f, "too many temporary files");
    return NULL;
  }
  sigset_t old;
  block_signals(&old);
  const int slot = temporary_count;
  snprintf(temporaries[slot], PATH_MAX, "%s%s", f->folder == "/" ? "" : f->folder.c_str(),
           kTemporaryName);
  const int fd = mkstemp(temporaries[slot]);
  const int err = errno;
  if (fd >= 0) {
    temporary_fds[slot] = fd;
    temporary_count = slot + 1;
  }
  restore_signals(&old);
  if (fd < 0) {
    *why = refusal(*f, "no temporary file in " + f->folder + ": " + reason(err));
    return NULL;
  }
  f->slot = slot;
  writing = f;
  return temporaries[slot];
}

void end_output() { writing = NULL; }

std::string commit_outputs(OutputFile *files, int n) {
  for (int i = 0; i < n; i++) {
    OutputFile &f = files[i];
    if (f.slot < 0) continue;
    // The mode is given only now: a read-only mode would have kept the
    // writer from opening the file.
    int &fd = temporary_fds[f.slot];
    int err = 0;
    if (fchmod(fd, f.mode) != 0 || fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    fd = -1;
    if (err != 0) return refusal(f, reason(err));
  }
  sigset_t old;
  block_signals(&old);
  for (int i = 0; i < n; i++) {
    OutputFile &f = files[i];
    if (f.slot < 0) continue;
    if (rename(temporaries[f.slot], f.target.c_str()) != 0) {
      const int err = errno;
      restore_signals(&old);
      return refusal(f, reason(err));
    }
    temporaries[f.slot][0] = '\0';
    f.slot = -1;
  }
  temporary_count = 0;
  restore_signals(&old);
  return "";
}

void discard_outputs() {
  sigset_t old;
  block_signals(&old);
  unlink_temporaries();
  for (int i = 0; i < temporary_count; i++) {
    temporaries[i][0] = '\0';
    if (temporary_fds[i] >= 0) close(temporary_fds[i]);
    temporary_fds[i] = -1;
  }
  temporary_count = 0;
  restore_signals(&old);
}
