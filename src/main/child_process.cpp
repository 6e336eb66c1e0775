#include "main/child_process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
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
  explicit SpawnSetup(ChildOutput output) {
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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

void reap_child(GPid pid, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(pid); }

} // namespace

std::expected<int, std::string> run_command_and_wait(const std::vector<std::string>& argv, ChildOutput output) {
  SpawnSetup setup(output);
  auto pid = setup.spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(shell::error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::expected<void, std::string> start_command(const std::vector<std::string>& argv, ChildOutput output) {
  SpawnSetup setup(output);
  auto pid = setup.spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  // Not waited for, but never left a zombie: the default main context reaps it.
  g_child_watch_add(*pid, reap_child, nullptr);
  return {};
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
