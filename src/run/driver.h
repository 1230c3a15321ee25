// The run driver: one process is one run. It owns the run's settings and its
// packet list and lends them to the passes.
#pragma once

namespace veltra {

// Runs the whole program; returns the process's exit status.
int RunVeltra();

}  // namespace veltra
