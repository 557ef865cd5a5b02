// The files a run writes, checked before anything is computed and written
// all or nothing: each one that can take it is written to a temporary file
// beside the file it replaces and renamed over it only once every output of
// the run is complete, so a failure or an interruption (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM) leaves every earlier file as it was and no temporary file
// behind.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// How an output reaches its name.
enum OutputWay {
  OUTPUT_REPLACE,  // written to a temporary file in the target's folder, renamed at the end
  OUTPUT_DIRECT,   // written in place under its name as given: special files (/dev/null, a
                   // FIFO, a pipe, a terminal, a socket, by any links), files of several hard
                   // links, a writable file in a folder where no temporary file can be made
};

// One output of a run. The caller sets role and name; plan_output fills the rest.
struct OutputFile {
  const char *role = "";          // what the file holds, for messages: "mask", "overlay", ...
  const char *name = "";          // the name as given
  OutputWay way = OUTPUT_DIRECT;  // how it is written
  std::string target;             // where it lands: real folder and final name, symlinks followed
  std::string folder;             // the real folder of target
  bool exists = false;            // target exists already
  bool regular = false;           // an existing regular file, or a new file
  dev_t dev = 0;                  // device and inode of an existing target
  ino_t ino = 0;
  mode_t mode = 0;  // permission bits of the file it replaces, or of a new file
  int slot = -1;    // entry of its temporary file in the cleanup table, once begun
};

// Examines where f.name leads and how it can be written. Returns "" when it
// can, else the refusal: "<role> <name> cannot be written: <reason>".
std::string plan_output(OutputFile *f);

// Plans every output and refuses two that are the same regular file, whatever
// the paths (special files may be named more than once). Returns "" or the
// first refusal. Also installs the cleanup (see begin_output).
std::string check_outputs(OutputFile *files, int n);

// Opens the file that the writer of f is to write and returns its stream,
// with the name the writer's messages are to give in *written: a fresh
// temporary file for OUTPUT_REPLACE, written through the descriptor that made
// it; f->name itself for OUTPUT_DIRECT. Until end_output, an exit of the
// process (a writer's failure) reports "der_or: <role> <name> could not be
// written". On failure returns NULL with the reason in *why. The first call
// (or check_outputs) installs the cleanup at exit and on SIGHUP, SIGINT,
// SIGQUIT and SIGTERM, which removes every temporary file not yet committed
// and then lets the signal end the process, and ignores SIGPIPE and SIGXFSZ,
// so that a write to a closed pipe or past the file-size limit fails as a
// write.
FILE *begin_output(OutputFile *f, const char **written, std::string *why);
// Ends the write begun last: the stream of a direct output is closed, that of
// a temporary file kept for the commit. Returns "" or the refusal.
std::string end_output();

// Flushes every temporary file of files to the disk, gives it its mode and
// renames it over its target, in the order of files, with the handled
// signals held off so that an interruption lands before the first rename or
// after the last. A temporary name that no longer leads to the file written
// there (another file or a link swapped in) is refused before any rename,
// and what holds the name then is left alone. Returns "" or the reason of
// the first failure.
std::string commit_outputs(OutputFile *files, int n);

// Removes every temporary file not yet committed.
void discard_outputs();
