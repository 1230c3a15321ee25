// The run driver: one process is one run.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltra {

// The one packet list of a run: bare packet names in listing order. Created
// by Init, refilled by each pass, released by DestroyObj.
extern std::unique_ptr<std::vector<std::u16string>> pkts;

// Empties and releases the packet list, if there is one.
void DestroyObj();

// Runs the whole program; returns the process's exit status.
int RunVeltra();

}  // namespace veltra
