// Whether a file would run as a program when handed to the desktop: a `.desktop` launcher (by its
// own name or the name a link leads to), always; otherwise a file that has an execute bit and whose
// first bytes make it a program (ELF, which covers AppImages, a `#!` line, or "MZ" with a PE
// header). Neither test alone decides: on vfat, exFAT and NTFS mounts every file carries the
// execute bit, and a note may well begin with "MZ" or "#!".
#pragma once
#include <string>

namespace platform {

// `path` names an existing regular file (links followed). A file whose mode cannot be read, or
// one with an execute bit whose first bytes cannot be read, counts as a program.
bool is_program_file(const std::string& path);

}  // namespace platform
