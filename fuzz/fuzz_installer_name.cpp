// The installer's file name against a plain reference: the last segment after
// "/" or "\", reduced to ASCII letters, digits, "-", "." and "_", without dots
// at either end, 1 to 128 bytes, else "bad installer name"; and its kind by the
// lower-cased ending.
#include "fuzz_support.hpp"
#include "main/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string_view last = text.substr(text.find_last_of("/\\") == std::string_view::npos ? 0 : text.find_last_of("/\\") + 1);
  std::string kept;
  for (char c : last)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      kept.push_back(c);
  while (!kept.empty() && kept.front() == '.') kept.erase(0, 1);
  while (!kept.empty() && kept.back() == '.') kept.pop_back();
  std::optional<std::string> expected;
  if (!kept.empty() && kept.size() <= 128) expected = kept;

  auto name = vemla::sanitize_installer_name(text);
  if (!name) {
    if (name.error() != "bad installer name") fuzz::report("fuzz_installer_name", "unexpected error text", name.error());
    if (expected) fuzz::report("fuzz_installer_name", "refused a name", text, *expected);
    return 0;
  }
  if (!expected || *name != *expected) fuzz::report("fuzz_installer_name", "name differs from the reference", text, *name);

  std::string lower = *name;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  std::optional<vemla::InstallerKind> kind;
  if (lower.ends_with(".exe")) kind = vemla::InstallerKind::Exe;
  else if (lower.ends_with(".msi")) kind = vemla::InstallerKind::Msi;
  else if (lower.ends_with(".appimage")) kind = vemla::InstallerKind::AppImage;
  else if (lower.ends_with(".deb")) kind = vemla::InstallerKind::Deb;
  if (vemla::installer_kind(*name) != kind) fuzz::report("fuzz_installer_name", "kind differs from the reference", *name);
  return 0;
}
