#include "main/child_process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <unordered_set>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "shell/app.hpp"

extern char** environ;

namespace vemla {

namespace {

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
public:
  SpawnSetup(ChildOutput output, bool own_group) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // The child starts with a clean signal state whatever this thread blocks or
    // the web view ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      // A waited-for program that overstays its bound is ended with whatever
      // it started (a wrapper script's own child, say), which only a process
      // group of its own allows.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
    if (output == ChildOutput::Discard) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Libraries in this process hold descriptors without close-on-exec, and a
    // sign-in job on another thread may have a socket open at this moment:
    // none of that belongs to a speech tool, an installer or a new instance.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // glibc's posix_spawn reports the exec's own error and, unlike execvp, never
  // hands a file without a known header to /bin/sh: an installer that is not a
  // program fails with the system's text instead of running as a script.
  std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(shell::error_text(EINVAL));
    // An argument holding a NUL would reach the program cut short at it: the
    // program would be asked for something else than what was given.
    for (const auto& a : argv)
      if (a.find('\0') != std::string::npos) return std::unexpected(shell::error_text(EINVAL));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) return std::unexpected(shell::error_text(rc));
    return pid;
  }

private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The waited-for programs that have not been reaped yet. The main loop adds and
// removes them; the application's end may read them from another thread.
struct BoundedPrograms {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  bool ended = false;
};

// Never destroyed: the end may come from a thread while the process's static
// objects are being torn down.
BoundedPrograms& bounded_programs() {
  static auto* programs = new BoundedPrograms;
  return *programs;
}

void reap_child(GPid pid, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(pid); }

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// One waited-for program. The child watch owns it: whichever of the exit and
// the bound comes first settles it, and the watch frees it once the child has
// been reaped, which after a kill may be a little later.
struct WaitedProgram {
  pid_t pid = -1;
  std::function<void(ProgramEnd)> done;
  guint bound_source = 0;
  bool settled = false;
};

void on_waited_exit(GPid pid, gint status, gpointer data) {
  auto* program = static_cast<WaitedProgram*>(data);
  {
    auto& programs = bounded_programs();
    std::lock_guard lock(programs.mutex);
    programs.pids.erase(pid);
  }
  g_spawn_close_pid(pid);
  if (program->settled) return;
  program->settled = true;
  if (program->bound_source) g_source_remove(program->bound_source);
  program->bound_source = 0;
  program->done(exit_code(status));
}

gboolean on_bound_passed(gpointer data) {
  auto* program = static_cast<WaitedProgram*>(data);
  program->bound_source = 0;
  if (!program->settled) {
    program->settled = true;
    // Not reaped yet (the watch has not run), so the group still exists and
    // is still this child's.
    ::kill(-program->pid, SIGKILL);
    program->done(std::nullopt);
  }
  return G_SOURCE_REMOVE;
}

void free_waited(gpointer data) { delete static_cast<WaitedProgram*>(data); }

} // namespace

std::expected<void, std::string> start_program(const std::vector<std::string>& argv, ChildOutput output) {
  SpawnSetup setup(output, false);
  auto pid = setup.spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  // Not waited for, but never left a zombie: the default main context reaps it.
  g_child_watch_add(*pid, reap_child, nullptr);
  return {};
}

std::expected<void, std::string> run_program(const std::vector<std::string>& argv, ChildOutput output,
                                             std::chrono::milliseconds bound, std::function<void(ProgramEnd)> done) {
  SpawnSetup setup(output, true);
  auto& programs = bounded_programs();
  // Started under the lock, so that an end on another thread either finds the
  // program or has refused it.
  std::unique_lock lock(programs.mutex);
  if (programs.ended) return std::unexpected(shell::error_text(ECANCELED));
  auto pid = setup.spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  programs.pids.insert(*pid);
  lock.unlock();
  auto* program = new WaitedProgram{*pid, std::move(done)};
  auto ms = bound.count() < 0 ? 0 : bound.count() > G_MAXUINT ? G_MAXUINT : static_cast<guint>(bound.count());
  GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(timer, on_bound_passed, program, nullptr);
  program->bound_source = g_source_attach(timer, nullptr);
  g_source_unref(timer);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, *pid, on_waited_exit, program, free_waited);
  return {};
}

void end_bounded_programs() {
  auto& programs = bounded_programs();
  std::lock_guard lock(programs.mutex);
  programs.ended = true;
  // Each leads a group of its own (see SpawnSetup), which holds whatever it
  // started. One killed past its bound but not reaped yet is simply killed again.
  // A number stays listed from GLib's reaping until its watch runs; the kernel
  // hands numbers out in turn, so it has not gone to another process meanwhile.
  for (pid_t pid : programs.pids) ::kill(-pid, SIGKILL);
}

std::expected<std::string, std::string> own_executable_path() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(shell::error_text(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(shell::error_text(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

} // namespace vemla
