// Where a file save writes: beside the destination, replacing it only on success.
#pragma once

#include <cstdio>
#include <string>

// A regular file (or a new one) is written to a temporary file beside it that
// replaces it only when the save succeeded, so a failed save keeps the user's
// file; a symbolic link is followed to its file first. Devices, pipes and files
// with several hard links are written in place, as replacing them would change
// what they are.
struct SaveTarget {
  FILE *file = nullptr;  // null when nothing could be opened
  std::string path;      // the file a temporary replaces
  std::string temp;      // empty when writing in place
};

SaveTarget openSaveTarget(const char *filename);

enum class SaveOutcome { Saved, WriteFailed, ReplaceFailed, Abandoned };

// Flushes and closes the target's file; when written is true and the bytes
// reached the file, the temporary replaces the destination, otherwise it is
// removed. Abandoned when written was false.
SaveOutcome finishSaveTarget(SaveTarget &target, bool written);
