// Starting the processes of ND process mode so that none outlives the
// process that started it. Each child asks the system to kill it when its
// parent ends (the parent-death signal); the system sends that signal when
// the starting *thread* ends, not the process, so every child is started
// by one thread kept for the life of the process, never by a caller's
// thread, which may be short-lived. Children stay in the parent's process
// group, so a signal to the group reaches them too; they ignore Ctrl-C,
// which is the parent's to handle.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {

struct LaunchedChild {
  pid_t pid = -1;
  int to_child = -1;    // the child's standard input, non-blocking
  int from_child = -1;  // the child's standard output, non-blocking
};

// Starts `program` with the single argument `arg`, its standard input and
// output on new pipes, standard error inherited, and `env` (entries
// "NAME=value") as its whole environment. `input_pipe_bytes`: the room
// asked for in the input pipe (a smaller pipe still works). Errors are
// "failed to spawn worker: {}" texts.
std::expected<LaunchedChild, std::string> launch_child(const std::string& program, const char* arg,
                                                       const std::vector<std::string>& env,
                                                       int input_pipe_bytes = 0);

// This process's environment with `overrides` ("NAME=value" each) put in
// place of or beside the entries of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

}  // namespace ombrel
