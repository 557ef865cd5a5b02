// Running tarnfell as an unprivileged user when the tests run as root
// (permissions mean nothing to root), and a picture of a folder's contents,
// to tell that a run left it exactly as it was.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/spawn.hpp"

namespace testsupport {

// The user and group (nobody) that permission tests run as under root.
const int kUnprivilegedId = 65534;

// The user to run permission tests as: -1 (the test's own) when the tests
// do not run as root, else kUnprivilegedId.
inline int unprivileged_uid() { return geteuid() == 0 ? kUnprivilegedId : -1; }

// Drops to uid and the group of the same number, without supplementary
// groups; nothing for uid < 0. Only for a child process.
inline bool drop_to(int uid) {
  if (uid < 0) return true;
  const uid_t id = static_cast<uid_t>(uid);
  return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0 && geteuid() == id;
}

// The program as uid runs it: for the test's own user the build's, else a
// copy in a folder that every user may enter. The build folder may lie in a
// folder closed to other users (a clone in a folder made by mktemp -d), where
// uid could not execute the build's program itself.
inline const char *program_for(int uid) {
  if (uid < 0) return TARNFELL_BIN;
  static TempDir folder;
  static const std::string copy = [] {
    const std::string name = folder / "tarnfell";
    std::error_code ec;
    std::filesystem::copy_file(TARNFELL_BIN, name, ec);
    chmod(folder.path.c_str(), 0755);
    chmod(name.c_str(), 0755);
    return name;
  }();
  return copy.c_str();
}

// "" when a child can drop to uid and then write into folder and run the
// program, else why not.
inline std::string cannot_run_as(int uid, const std::string &folder) {
  if (uid < 0) return "";
  const char *program = program_for(uid);
  const pid_t pid = fork();
  if (pid == 0)
    _exit(!drop_to(uid)                              ? 2
          : access(folder.c_str(), W_OK | X_OK) != 0 ? 3
          : access(program, X_OK) != 0               ? 4
                                                     : 0);
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
    return "no child process could be started";
  if (WEXITSTATUS(wstatus) == 2) return "the tests cannot switch to user " + std::to_string(uid);
  if (WEXITSTATUS(wstatus) == 3)
    return "user " + std::to_string(uid) + " cannot write into " + folder;
  if (WEXITSTATUS(wstatus) == 4) return "user " + std::to_string(uid) + " cannot run " + program;
  return "";
}

// Runs tarnfell with args in cwd as uid (the test's own user when uid < 0),
// standard input from /dev/null, and captures both output streams.
inline RunResult tarnfell_as(int uid, const std::vector<std::string> &args,
                             const std::string &cwd) {
  TempDir io;
  const char *program = program_for(uid);
  std::vector<char *> argv = {const_cast<char *>(program)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = io / "stdout", err = io / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr) || chdir(cwd.c_str()) != 0 || !drop_to(uid))
      _exit(97);
    execv(program, argv.data());
    _exit(98);
  }
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return RunResult{};
  return spawned_result(wstatus, io.path.string());
}

// One entry of a folder picture: its kind, its permission bits and what it holds.
struct Entry {
  char kind;         // 'f' regular file, 'l' symbolic link, 'd' folder, '?' other
  mode_t mode;       // permission bits (0 for a link)
  std::string data;  // a file's bytes, a link's target
  bool operator==(const Entry &o) const {
    return kind == o.kind && mode == o.mode && data == o.data;
  }
};

// Every entry under a folder, by its path relative to the folder; links are
// not followed.
using Picture = std::map<std::string, Entry>;

inline void add_to_picture(const std::string &folder, const std::string &prefix, Picture *p) {
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name, rel = prefix + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry entry{'?', static_cast<mode_t>(st.st_mode & 07777), ""};
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.data = read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      entry = Entry{'l', 0, std::string(target, n > 0 ? n : 0)};
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
      add_to_picture(path, rel + "/", p);
    }
    (*p)[rel] = entry;
  }
  closedir(d);
}

inline Picture picture(const std::string &folder) {
  Picture p;
  add_to_picture(folder, "", &p);
  return p;
}

}  // namespace testsupport
