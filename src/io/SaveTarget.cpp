// Save targets: a temporary file beside the destination, renamed over it on success.
#include "io/SaveTarget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

SaveTarget openSaveTarget(const char *filename) {
  SaveTarget t;
  t.path = filename;
  struct stat st;
  bool exists = stat(filename, &st) == 0;
  if (exists) {
    if (char *real = realpath(filename, nullptr)) {
      t.path = real;
      std::free(real);
    }
  }
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    t.file = std::fopen(filename, "w+b");
    return t;
  }
  std::string temp = t.path + ".kx-XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    // A folder we cannot create files in may still hold a file we may write.
    t.file = std::fopen(filename, "w+b");
    return t;
  }
  if (exists) {
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only the owner's group may be kept without privileges; the mode stays.
    }
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  t.file = fdopen(fd, "w+b");
  if (!t.file) {
    close(fd);
    std::remove(temp.c_str());
    return t;
  }
  t.temp = temp;
  return t;
}

SaveOutcome finishSaveTarget(SaveTarget &target, bool written) {
  bool flushed = std::fflush(target.file) == 0 && !std::ferror(target.file);
  flushed = (std::fclose(target.file) == 0) && flushed;
  target.file = nullptr;
  SaveOutcome outcome = !written ? SaveOutcome::Abandoned
                        : !flushed ? SaveOutcome::WriteFailed
                                   : SaveOutcome::Saved;
  if (!target.temp.empty()) {
    if (outcome == SaveOutcome::Saved &&
        std::rename(target.temp.c_str(), target.path.c_str()) != 0)
      outcome = SaveOutcome::ReplaceFailed;
    if (outcome != SaveOutcome::Saved) std::remove(target.temp.c_str());
  }
  return outcome;
}
