// Whether a file would run as a program when handed to the desktop: a `.desktop` launcher (by its
// own name or the name a link leads to), or a file whose first bytes make it one (ELF, which
// covers AppImages, a `#!` line, a DOS/Windows `MZ` executable). The execute bit alone says
// nothing: on vfat, exFAT and NTFS mounts every file carries it.
#pragma once
#include <string>

namespace platform {

// `path` names an existing regular file (links followed). A file that cannot be read counts as a
// program only when it carries an execute bit, since then nothing shows it is a document.
bool is_program_file(const std::string& path);

}  // namespace platform
