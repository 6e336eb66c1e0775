// The web engine's data and cache folders, kept for the user alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vemla {

// The folders the web engine keeps a page's local storage, IndexedDB, cache
// and HSTS list in: the user's data and cache folders as GLib finds them
// (which is how the engine finds them), each followed by the identifier.
std::vector<std::string> engine_data_folders(std::string_view identifier);

// Creates `path` with mode 0700 (missing parents too, as the base-directory
// rules ask), or sets an existing folder that has group or other bits to 0700.
// An existing entry that is a symbolic link, not a folder, or another user's is
// left alone; the error then says which, in words.
std::expected<void, std::string> make_private_folder(const std::string& path);

// Makes each of the engine's folders private; each that cannot be is named in
// one line on standard error, and start-up goes on.
void make_engine_data_folders_private(std::string_view identifier);

} // namespace vemla
