#pragma once

#include <csignal>

namespace lamello {

// The signals that end a run cleanly: blocked on every thread from the start
// of main and taken by one thread, which reports the signal in one line.
struct StopSignal {
  int number;
  const char* name;
  const char* what; // how the report says it
};

inline constexpr StopSignal stopSignals[] = {
    {SIGINT, "SIGINT", "interrupted"},
    {SIGTERM, "SIGTERM", "terminated"},
    {SIGHUP, "SIGHUP", "hung up"},
    {SIGQUIT, "SIGQUIT", "quit"},
    {SIGUSR1, "SIGUSR1", "stopped by a user signal"},
    {SIGUSR2, "SIGUSR2", "stopped by a user signal"},
    {SIGALRM, "SIGALRM", "stopped by an alarm"},
    {SIGXCPU, "SIGXCPU", "stopped at its CPU time limit"},
    {SIGXFSZ, "SIGXFSZ", "stopped at its file size limit"},
    {SIGVTALRM, "SIGVTALRM", "stopped by a virtual timer"},
    {SIGPROF, "SIGPROF", "stopped by a profiling timer"},
    {SIGPIPE, "SIGPIPE", "stopped: its reader has gone away"},
};

} // namespace lamello
