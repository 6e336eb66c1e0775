#include "main/data_dirs.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vemla {

namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The path comes from the environment: control characters would break the
// one line it is named in.
std::string printable(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace

std::vector<std::string> engine_data_folders(std::string_view identifier) {
  std::string name(identifier);
  std::vector<std::string> folders;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    g_autofree char* path = g_build_filename(base, name.c_str(), nullptr);
    folders.emplace_back(path);
  }
  return folders;
}

std::expected<void, std::string> make_private_folder(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("no folder name"));
  g_autofree char* parent = g_path_get_dirname(path.c_str());
  // The base-directory rules ask for missing folders to be made with 0700; the
  // parents that exist already are the user's business.
  if (g_mkdir_with_parents(parent, 0700) != 0) return std::unexpected(os_error("cannot create its parent"));
  bool created = mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return std::unexpected(os_error("cannot create it"));

  // The checks and the change of mode go through one descriptor, opened without
  // following a link, so the entry cannot be swapped for another in between.
  Fd dir{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(os_error("cannot open it"));
    // Which of the two refusals it was, for the message only: a dangling link
    // gives ENOTDIR here, a link to a folder ELOOP.
    struct stat entry {};
    if (lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
      return std::unexpected(std::string("it is a symbolic link"));
    return std::unexpected(std::string("it is not a folder"));
  }
  struct stat st {};
  if (fstat(dir.fd, &st) != 0) return std::unexpected(os_error("cannot read its mode"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
  if (st.st_uid != geteuid()) return std::unexpected(std::string("it belongs to another user"));

  // A folder made just now has the mode the umask left it, which is 0700
  // unless the umask took owner bits too; an older one is changed only when
  // others could reach into it.
  const mode_t mode = st.st_mode & 07777;
  const bool change = created ? mode != 0700 : (mode & 07077) != 0;
  if (change && fchmod(dir.fd, 0700) != 0) return std::unexpected(os_error("cannot change its mode"));
  return {};
}

void make_engine_data_folders_private(std::string_view identifier) {
  if (identifier.empty()) return;
  for (const auto& folder : engine_data_folders(identifier)) {
    auto made = make_private_folder(folder);
    if (!made)
      std::fprintf(stderr, "[vemla] folder not made private (%s): %s\n", made.error().c_str(),
                   printable(folder).c_str());
  }
}

} // namespace vemla
