// Temporary files of killed writers: a writer that dies between creating its temporary sibling
// and putting it in place leaves the file behind for good, and with the exchange path it holds a
// whole old copy of the manuscript. The next write of the same manuscript removes them.
#pragma once
#include <string>

namespace manuscripts {

// Removes, in `dir`, the temporary files named after `target` ("." + name + ".vorlix-atomic-" +
// pid + "-" + nanoseconds + "-" + attempt + ".tmp") whose process id names no running process.
// Files of this process and of live processes stay; failures are ignored (the write goes on).
void remove_dead_writers_temp_files(const std::string& dir, const std::string& target);

// Both leftovers of a killed writer of `target`: its temporary files and its unheld lock file.
// For a step that ends a protocol without writing the manuscript again.
void remove_dead_writers_leftovers(const std::string& target);

}  // namespace manuscripts
