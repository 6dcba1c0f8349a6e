#pragma once

// The kinds of attribute-file lock file (".settings.lock") that a record must refuse, made in
// place by the test, and a child's way to run as a user who may not write them.

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

enum class LockFileKind {
  Directory,
  Fifo,
  FifoNotWritable,  // a FIFO the user may read but not write: opened for writing, it was waited on
  CharacterDevice,
  LinkToFile,
  DanglingLink,
  NotOpenable,  // a regular file the user may neither write nor read
};

struct LockFileCase {
  const char* name;
  LockFileKind kind;
  bool unprivileged;  // the record runs as a user without root's rights over the lock file
};
inline std::ostream& operator<<(std::ostream& out, const LockFileCase& c) { return out << c.name; }

inline const std::vector<LockFileCase>& LockFileCases() {
  static const std::vector<LockFileCase> cases = {
      {"Directory", LockFileKind::Directory, false},
      {"Fifo", LockFileKind::Fifo, false},
      {"FifoTheUserCannotWrite", LockFileKind::FifoNotWritable, true},
      {"CharacterDevice", LockFileKind::CharacterDevice, false},
      {"LinkToARegularFile", LockFileKind::LinkToFile, false},
      {"DanglingLink", LockFileKind::DanglingLink, false},
      {"FileTheUserCannotOpen", LockFileKind::NotOpenable, true},
  };
  return cases;
}

// The reason the refusal of such a lock file gives.
inline std::string LockFileRefusalReason(LockFileKind kind) {
  return kind == LockFileKind::NotOpenable ? strerror(EACCES) : "not a regular file";
}

// Makes the lock file at path; a link points at target, which for LinkToFile is a regular
// file holding "x". Empty when made, else why it could not be made here.
inline std::string MakeLockFile(LockFileKind kind, const std::string& path,
                                const std::string& target) {
  int made = -1;
  switch (kind) {
    case LockFileKind::Directory:
      made = mkdir(path.c_str(), 0755);
      break;
    case LockFileKind::Fifo:
      made = mkfifo(path.c_str(), 0666);
      break;
    case LockFileKind::FifoNotWritable:
      made = mkfifo(path.c_str(), 0444);
      break;
    case LockFileKind::CharacterDevice:
      // The numbers of the null device: opening it does nothing.
      made = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
      if (made != 0) return std::string("cannot make a device node: ") + strerror(errno);
      break;
    case LockFileKind::LinkToFile:
      std::ofstream(target) << "x";
      made = symlink(target.c_str(), path.c_str());
      break;
    case LockFileKind::DanglingLink:
      made = symlink(target.c_str(), path.c_str());
      break;
    case LockFileKind::NotOpenable:
      std::ofstream(path).close();
      made = chmod(path.c_str(), 0);
      break;
  }
  return made == 0 ? std::string() : "cannot make " + path + ": " + strerror(errno);
}

// True when what a link lock file points at is as MakeLockFile left it (nothing for the other
// kinds).
inline bool LinkTargetAsMade(LockFileKind kind, const std::string& target) {
  struct stat info;
  const bool exists = lstat(target.c_str(), &info) == 0;
  if (kind != LockFileKind::LinkToFile) return !exists;
  std::ifstream in(target, std::ios::binary);
  std::string content;
  std::getline(in, content, '\0');
  return exists && S_ISREG(info.st_mode) && content == "x";
}

constexpr uid_t kUnprivilegedId = 65534;   // "nobody"
constexpr int kCannotDropRootStatus = 77;  // a child's exit status when it cannot give root up

// In a child: runs on as kUnprivilegedId when running as root (nothing to do otherwise, where
// the lock files' modes already keep the user out). False when that cannot be done here.
inline bool DropRoot() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
}

// Lets every user through and write into the directories (temporary ones of the test), so that
// a child that gave root up can work there. False when one cannot be changed.
inline bool OpenToEveryone(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories)
    if (chmod(directory.c_str(), 0777) != 0) return false;
  return true;
}
