// Starting other programs. Every program this process starts (speech, the
// speech-tool lookup, installers, "xdg-open", new instances of itself) goes
// through here, so that all of them get the same treatment: an argument
// vector and never a shell, so no text that reaches an argument is ever
// interpreted; only standard input, output and error inherited; an argument
// holding a NUL refused rather than cut short; the operating system's text
// when the program cannot be started; and no wait that could hold the main
// loop: children are reaped by the main loop, and a child that is waited for
// is waited for only up to its bound.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vemla {

enum class ChildOutput { Inherit, Discard };

// How a waited-for program ended: its exit status (128 + the signal number
// when a signal ended it), or none when it had not ended within its bound.
using ProgramEnd = std::optional<int>;

// Starts argv (argv[0] found through PATH unless it holds a "/") and returns
// without waiting; the default main context reaps the child when it ends.
// Gives the operating system's error text when it cannot be started.
std::expected<void, std::string> start_program(const std::vector<std::string>& argv, ChildOutput output);

// Starts argv as start_program does and returns at once; `done` runs later,
// once, with the program's end. Called on the thread of the default main
// context (the main thread), where `done` runs too. A
// program still running after `bound` is killed together with anything it
// started in its process group, `done` gets none, and the main loop reaps it
// when it has gone. Nothing blocks: not the caller, not the main loop. When
// the program cannot be started, the error text is returned and `done` is
// never called.
std::expected<void, std::string> run_program(const std::vector<std::string>& argv, ChildOutput output,
                                             std::chrono::milliseconds bound, std::function<void(ProgramEnd)> done);

// For the application's end, once its event loop has stopped: kills every
// program that run_program still waits for, each with its process group, and
// refuses those asked for afterwards (with the text of ECANCELED). A program's
// bound is part of what the caller promised, so none of them may outlive the
// process and run on unbounded. Programs from start_program (speech itself,
// an installer, a new instance) are meant to outlive the application and are
// left alone. Safe on any thread: the update's exit may end the process from
// one of its own.
void end_bounded_programs();

// The path of the running program (/proc/self/exe), or the error text.
std::expected<std::string, std::string> own_executable_path();

} // namespace vemla
