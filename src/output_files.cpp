// Checking and all-or-nothing writing of a run's outputs.
//
// The temporary files live in a fixed table of name buffers so that the
// signal handler, which may only make async-signal-safe calls, can unlink
// them. Entries are added and the renames are made with the handled signals
// blocked: the handler never sees a half-made entry, and an interruption
// during the renames is delivered after the last one, so the run ends with
// all the new files or none of them.
//
// A temporary file is written through the descriptor that made it, never
// opened again by name, and each entry keeps the device and inode of the
// file made: a name that leads elsewhere by the time of a rename or a
// removal (another file or a symbolic link put in its place, in a folder
// that others can write) is neither renamed over the target nor removed.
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

// One temporary file of the run.
struct Temporary {
  char name[PATH_MAX];  // "" once renamed or removed, or once the name is no longer ours
  FILE *stream;         // open until committed or removed, else NULL
  dev_t dev;            // device and inode of the file made
  ino_t ino;
};

Temporary temporaries[kMaxTemporaries];
volatile sig_atomic_t temporary_count = 0;
const OutputFile *writing = NULL;  // the output whose writer runs, for the exit note
FILE *direct_stream = NULL;        // the open stream of a direct output being written
bool guarded = false;

// Ended like SIGINT and SIGTERM: the temporary files are removed first.
const int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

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
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, NULL); }

// Whether the name of t still leads to the file that was made there: not a
// symbolic link, not another file. Async-signal-safe.
bool still_ours(const Temporary &t) {
  struct stat st;
  return lstat(t.name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == t.dev && st.st_ino == t.ino;
}

void unlink_temporaries() {
  for (int i = 0; i < temporary_count; i++)
    if (temporaries[i].name[0] != '\0' && still_ours(temporaries[i])) unlink(temporaries[i].name);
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
  // A write to a closed pipe or past the file-size limit fails as a write,
  // which the writer reports, instead of ending the process unreported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : kHandledSignals) {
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
  // A FIFO, a pipe, a terminal or another device, or a socket, by whatever
  // links: written directly under the name as given. The text of a link to
  // one (/dev/stdout to /proc/self/fd/1 to "pipe:[N]") names no file to follow.
  struct stat special;
  if (stat(f->name, &special) == 0 &&
      (S_ISFIFO(special.st_mode) || S_ISCHR(special.st_mode) || S_ISSOCK(special.st_mode))) {
    f->exists = true;
    f->regular = false;
    f->way = OUTPUT_DIRECT;
    f->dev = special.st_dev;
    f->ino = special.st_ino;
    f->mode = special.st_mode & 0777;
    if (access(f->name, W_OK) != 0) return refusal(*f, "it is not writable: " + reason(errno));
    return "";
  }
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
  guard();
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

FILE *begin_output(OutputFile *f, const char **written, std::string *why) {
  guard();
  if (f->way == OUTPUT_DIRECT) {
    // What the run printed so far comes first, should the output be standard output.
    fflush(stdout);
    FILE *stream = fopen(f->name, "wb");
    if (stream == NULL) {
      *why = refusal(*f, reason(errno));
      return NULL;
    }
    direct_stream = stream;
    writing = f;
    *written = f->name;
    return stream;
  }
  if (temporary_count == kMaxTemporaries) {
    *why = refusal(*f, "too many temporary files");
    return NULL;
  }
  sigset_t old;
  block_signals(&old);
  const int slot = temporary_count;
  Temporary &t = temporaries[slot];
  snprintf(t.name, PATH_MAX, "%s%s", f->folder == "/" ? "" : f->folder.c_str(), kTemporaryName);
  const int fd = mkstemp(t.name);
  int err = errno;
  struct stat st;
  FILE *stream = NULL;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    stream = fdopen(fd, "wb");
  }
  if (fd >= 0 && stream == NULL) {
    err = errno;
    unlink(t.name);
    close(fd);
  }
  if (stream != NULL) {
    t.stream = stream;
    temporary_count = slot + 1;
  }
  restore_signals(&old);
  if (stream == NULL) {
    *why = refusal(*f, "no temporary file in " + f->folder + ": " + reason(err));
    return NULL;
  }
  f->slot = slot;
  writing = f;
  *written = t.name;
  return stream;
}

std::string end_output() {
  std::string why;
  if (direct_stream != NULL) {
    // The writer flushed what it wrote and reported a failure; closing a
    // device or a FIFO can still fail.
    if (fclose(direct_stream) != 0) why = refusal(*writing, reason(errno));
    direct_stream = NULL;
  }
  writing = NULL;
  return why;
}

std::string commit_outputs(OutputFile *files, int n) {
  for (int i = 0; i < n; i++) {
    OutputFile &f = files[i];
    if (f.slot < 0) continue;
    // The mode is given only now, to a complete file (mkstemp made it 0600).
    Temporary &t = temporaries[f.slot];
    const int fd = fileno(t.stream);
    int err = 0;
    if (fflush(t.stream) != 0 || fchmod(fd, f.mode) != 0 || fsync(fd) != 0) err = errno;
    if (fclose(t.stream) != 0 && err == 0) err = errno;
    t.stream = NULL;
    if (err != 0) return refusal(f, reason(err));
  }
  sigset_t old;
  block_signals(&old);
  // Every name is checked before the first rename, and each again just
  // before its own, so that a swapped file stops the run before any output
  // is replaced.
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < n; i++) {
      OutputFile &f = files[i];
      if (f.slot < 0) continue;
      Temporary &t = temporaries[f.slot];
      if (!still_ours(t)) {
        const std::string why =
            refusal(f, std::string("its temporary file ") + t.name + " was replaced");
        t.name[0] = '\0';  // whatever holds the name now is not ours to remove
        restore_signals(&old);
        return why;
      }
      if (pass == 0) continue;
      if (rename(t.name, f.target.c_str()) != 0) {
        const int err = errno;
        restore_signals(&old);
        return refusal(f, reason(err));
      }
      t.name[0] = '\0';
      f.slot = -1;
    }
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
    temporaries[i].name[0] = '\0';
    if (temporaries[i].stream != NULL) fclose(temporaries[i].stream);
    temporaries[i].stream = NULL;
  }
  temporary_count = 0;
  restore_signals(&old);
}
