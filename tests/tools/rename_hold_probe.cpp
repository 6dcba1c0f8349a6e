// Preloaded into a program by a test (LD_PRELOAD): holds back the process's first rename onto a
// file named KV_RENAME_HOLD_NAME (the last part of the new path). Just before it, the probe
// appends "held\n" to the file KV_RENAME_HOLD_NOTE, so that the test knows the process is there;
// it then waits KV_RENAME_HOLD_MS milliseconds and renames. Every other rename goes through at
// once.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char* const NAME_VARIABLE = "KV_RENAME_HOLD_NAME";
const char* const NOTE_VARIABLE = "KV_RENAME_HOLD_NOTE";
const char* const HOLD_VARIABLE = "KV_RENAME_HOLD_MS";

std::atomic<bool> held{false};

bool IsHeldName(const char* to) {
  const char* name = getenv(NAME_VARIABLE);
  if (name == nullptr || to == nullptr) return false;
  const char* slash = strrchr(to, '/');
  return strcmp(slash != nullptr ? slash + 1 : to, name) == 0;
}

void Note() {
  const char* path = getenv(NOTE_VARIABLE);
  if (path == nullptr) return;
  const int note = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (note < 0) return;
  const char text[] = "held\n";
  (void)!write(note, text, sizeof text - 1);
  close(note);
}

void Hold() {
  const char* text = getenv(HOLD_VARIABLE);
  const long ms = text != nullptr ? strtol(text, nullptr, 10) : 0;
  if (ms <= 0) return;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

using RenameFunction = int (*)(const char*, const char*);

RenameFunction NextRename() {
  void* symbol = dlsym(RTLD_NEXT, "rename");
  RenameFunction function = nullptr;
  static_assert(sizeof function == sizeof symbol, "a function pointer fits a data pointer");
  memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const RenameFunction next = NextRename();
  if (IsHeldName(to) && !held.exchange(true)) {
    const int saved = errno;
    Note();
    Hold();
    errno = saved;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(from, to);
}
