// veltra-pack --record: the run record that veltra-light wrote, in short.
#pragma once

#include <string>

namespace veltra {

// Shows the record at `path` on standard output; a file that is not a run
// record of a format this tool reads is the run's failure.
void ShowRecord(const std::u16string& path);

}  // namespace veltra
