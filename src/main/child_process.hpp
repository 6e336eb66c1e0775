// Starting other programs: always from an argument vector, never through a
// shell, so no text that reaches an argument is ever interpreted.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vemla {

enum class ChildOutput { Inherit, Discard };

// Runs argv (argv[0] found through PATH), waits for it and gives its exit
// status (128 + the signal number when a signal ended it), or the operating
// system's error text when it cannot be started.
std::expected<int, std::string> run_command_and_wait(const std::vector<std::string>& argv, ChildOutput output);

// Starts argv (argv[0] found through PATH) and returns without waiting; the
// child is reaped by the main loop when it ends. Gives the operating system's
// error text when it cannot be started.
std::expected<void, std::string> start_command(const std::vector<std::string>& argv, ChildOutput output);

// The path of the running program (/proc/self/exe), or the error text.
std::expected<std::string, std::string> own_executable_path();

} // namespace vemla
