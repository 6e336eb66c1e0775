#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "main/update.hpp"
#include "shell/app.hpp"

namespace fs = std::filesystem;
using vemla::InstallerKind;
using vemla::UpdateSlot;

namespace {

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8 | std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16 | (rest == 2 ? std::uint8_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Waits for a file the launched program writes; the launch is not waited for.
std::optional<std::string> wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p)) {
      std::string text = read_all(p);
      if (text.ends_with("\n")) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// Zombie children of this process, from /proc.
int own_zombies() {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) ++count;
  }
  closedir(proc);
  return count;
}

class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vemla-update-test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// A download folder in a private temporary directory, and the slot.
class Download : public ::testing::Test {
protected:
  fs::path folder() const { return tmp_.path() / "vemla-update"; }
  fs::path outside() const { return tmp_.path(); }

  void begin(std::string_view name, std::optional<std::uint64_t> total = std::nullopt) {
    auto path = vemla::begin_download(slot_, folder(), name, total);
    ASSERT_TRUE(path) << path.error();
  }
  void send(std::string_view bytes) {
    auto progress = vemla::append_chunk(slot_, base64_encode(bytes));
    ASSERT_TRUE(progress) << progress.error();
  }
  std::uint64_t received() {
    return *slot_.with_lock([](vemla::UpdateState& s) -> std::expected<std::uint64_t, std::string> { return s.received; });
  }

  TempDir tmp_;
  UpdateSlot slot_;
};

// ---- pure parts ---------------------------------------------------------------

TEST(InstallerName, KeepsTheLastSegmentReducedToSafeCharacters) {
  struct Case {
    std::string filename;
    std::optional<std::string> name;  // none: "bad installer name"
  } cases[] = {
      {"C:\\Users\\x/Downloads\\Vemla-Setup_1.2.EXE", "Vemla-Setup_1.2.EXE"},
      {"../../etc/passwd.deb", "passwd.deb"},
      {"my app (1).AppImage", "myapp1.AppImage"},
      {"..hidden.deb..", "hidden.deb"},
      {"\xc3\xbc.deb", "deb"},
      {"a/", std::nullopt},
      {"dir\\", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"./..", std::nullopt},
      {"\xc3\xbc\xc3\xbc", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"." + std::string(128, 'a') + "..", std::string(128, 'a')},
      {std::string(100, ' ') + "x.deb", "x.deb"},
      {std::string(1 << 20, 'x') + "/ok.msi", "ok.msi"},
  };
  for (const auto& c : cases) {
    auto got = vemla::sanitize_installer_name(c.filename);
    if (c.name) {
      ASSERT_TRUE(got) << c.filename.substr(0, 40);
      EXPECT_EQ(*got, *c.name);
    } else {
      ASSERT_FALSE(got) << c.filename.substr(0, 40);
      EXPECT_EQ(got.error(), "bad installer name");
    }
  }
}

TEST(InstallerName, KindComesFromTheLowerCasedEnding) {
  struct Case {
    std::string name;
    std::optional<InstallerKind> kind;
  } cases[] = {
      {"x.exe", InstallerKind::Exe},         {"X.EXE", InstallerKind::Exe},
      {"x.Msi", InstallerKind::Msi},         {"Vemla.AppImage", InstallerKind::AppImage},
      {"v.DEB", InstallerKind::Deb},         {"x.zip.exe", InstallerKind::Exe},
      {"x.zip", std::nullopt},               {"x.exe.zip", std::nullopt},
      {"exe", std::nullopt},                 {"x.appimag", std::nullopt},
      {"x.debs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::installer_kind(c.name), c.kind) << c.name;
}

TEST(Base64, DecodesByTheChunkRules) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: "bad base64"
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QUI=!!not base64 at all", "AB"},  // the first "=" ends decoding
      {"QQ==", "A"},
      {"QU=JD", "A"},
      {"=QUJD", ""},
      {" Q\tU\r\nJ D \n", "ABC"},  // white space is skipped anywhere, even inside a group
      {"QUJDRA", "ABCD"},          // leftover bits are dropped
      {"QUJDRE", "ABCD"},
      {"Q", ""},
      {"QUJ", "AB"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QUJD*", std::nullopt},
      {"QUJD-_", std::nullopt},  // the URL-safe alphabet is not accepted
      {"QU\vJD", std::nullopt},  // only four white-space characters are skipped
      {"QUJD\xc3\xa9", std::nullopt},
      {std::string("QU\0JD", 5), std::nullopt},
      {"QUJDQUJD.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vemla::decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(as_text(*got), *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "bad base64") << c.text;
    }
  }
}

// Long inputs with white space at random places cross between whole groups and
// single characters at every offset.
TEST(Base64, LongInputWithScatteredWhiteSpaceRoundTrips) {
  std::mt19937 rng(7);
  for (std::size_t size : {1u, 2u, 3u, 1000u, 65537u, 300001u}) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string text;
    for (char c : base64_encode(bytes)) {
      if (rng() % 7 == 0) text += " \t\r\n"[rng() % 4];
      text += c;
    }
    auto got = vemla::decode_base64(text);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(as_text(*got), bytes) << size;
  }
}

// The rules, one character at a time, as plainly as they can be written.
std::optional<std::string> reference_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    auto v = alphabet.find(c);
    if (v == std::string::npos) return std::nullopt;
    acc = acc << 6 | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// Every byte value at many places in runs long enough for the block path,
// against the reference.
TEST(Base64, EveryByteAnywhereAgreesWithTheReference) {
  std::mt19937 rng(3);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    for (int trial = 0; trial < 24; ++trial) {
      std::string text(20 + rng() % 180, 'A');
      for (char& ch : text) ch = alphabet[rng() % 64];
      text[rng() % text.size()] = char(c);
      if (trial % 3 == 0) text[rng() % text.size()] = " \t\r\n"[rng() % 4];
      auto want = reference_decode(text);
      auto got = vemla::decode_base64(text);
      ASSERT_EQ(got.has_value(), want.has_value()) << "byte " << c << " in " << text;
      if (want) {
        ASSERT_EQ(as_text(*got), *want) << "byte " << c << " in " << text;
      } else {
        ASSERT_EQ(got.error(), "bad base64");
      }
    }
  }
}

TEST(Progress, PercentRoundsHalfAwayFromZeroAndCaps) {
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  } cases[] = {
      {0, 0, -1},           {12345, 0, -1},        {3, 4, 75},
      {4, 4, 100},          {5, 4, 100},           {1, 8, 13},
      {3, 8, 38},           {1, 3, 33},            {2, 3, 67},
      {0, UINT64_MAX, 0},   {UINT64_MAX, 1, 100},  {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(Progress, PayloadKeysInOrder) {
  EXPECT_EQ((vemla::UpdateProgress{3, 4, 75}.to_json().dump()), R"({"received":3,"total":4,"percent":75})");
  EXPECT_EQ((vemla::UpdateProgress{UINT64_MAX, 0, -1}.to_json().dump()),
            R"({"received":18446744073709551615,"total":0,"percent":-1})");
}

TEST(PathText, ReplacesEachIllFormedSequenceOnce) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/tmp/vemla-update/a.deb", "/tmp/vemla-update/a.deb"},
      {"/t\xc3\xa9/\xf0\x9f\x98\x80", "/t\xc3\xa9/\xf0\x9f\x98\x80"},
      {"/a\xff/b", "/a" + r + "/b"},
      {"/a\xe2\x82", "/a" + r},              // cut short at the end
      {"/a\xe2\x82x", "/a" + r + "x"},
      {"\xed\xa0\x80", r + r + r},            // a surrogate
      {"\xc0\xaf", r + r},                    // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::path_text(c.in), c.out);
}

TEST(DownloadFolder, TmpdirElseSlashTmp) {
  {
    ScopedEnv env("TMPDIR", "/some/where");
    EXPECT_EQ(vemla::download_folder(), fs::path("/some/where/vemla-update"));
  }
  ScopedEnv env("TMPDIR", std::nullopt);
  EXPECT_EQ(vemla::download_folder(), fs::path("/tmp/vemla-update"));
}

// ---- the slot -------------------------------------------------------------------

TEST_F(Download, ExceptionUnderTheLockPoisonsEveryLaterUse) {
  begin("a.deb");
  auto thrown = slot_.with_lock([](vemla::UpdateState&) -> std::expected<int, std::string> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "state poisoned");
  EXPECT_EQ(vemla::begin_download(slot_, folder(), "b.deb", 1).error(), "state poisoned");
  EXPECT_EQ(vemla::append_chunk(slot_, "QUJD").error(), "state poisoned");
  EXPECT_EQ(vemla::launch_installer(slot_).error(), "state poisoned");
}

// ---- begin, chunk, install -------------------------------------------------------

TEST_F(Download, BeginCreatesAPrivateFolderAndParentsAndAnEmptyFile) {
  fs::path deep = outside() / "x" / "y" / "vemla-update";
  auto path = vemla::begin_download(slot_, deep, "sub/dir\\Vemla-Setup.EXE", 99);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, deep / "Vemla-Setup.EXE");
  struct stat st{};
  ASSERT_EQ(lstat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(Download, BeginRefusalsLeaveTheSlotAndTheDiskAlone) {
  struct Case {
    std::string filename;
    std::string error;
  } cases[] = {
      {"....", "bad installer name"},
      {std::string(129, 'a') + ".deb", "bad installer name"},
      {"update.zip", "unsupported installer kind"},
      {"update.exe.ZIP", "unsupported installer kind"},
  };
  for (const auto& c : cases) {
    auto got = vemla::begin_download(slot_, folder(), c.filename, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(vemla::append_chunk(slot_, "QUJD").error(), "no download in progress");
}

TEST_F(Download, BeginRefusesAFolderThatIsNotOurs) {
  fs::path target = outside() / "elsewhere";
  fs::create_directory(target);
  write_text(target / "keep.txt", "mine");
  struct Case {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"a symlink to a directory", [&] { fs::create_directory_symlink(target, folder()); }},
      {"a dangling symlink", [&] { fs::create_symlink(outside() / "nowhere", folder()); }},
      {"a regular file", [&] { write_text(folder(), "x"); }},
      {"another user's directory", [&] {
         fs::create_directory(folder());
         if (chown(folder().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
       }},
  };
  for (const auto& c : cases) {
    if (c.what == "another user's directory" && geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(folder());
    c.plant();
    auto got = vemla::begin_download(slot_, folder(), "a.AppImage", std::nullopt);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), "vemla_update_begin: download folder is not safe: " + folder().string()) << c.what;
    EXPECT_FALSE(fs::exists(outside() / "nowhere")) << c.what;
  }
  EXPECT_EQ(read_all(target / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  EXPECT_EQ(vemla::append_chunk(slot_, "QUJD").error(), "no download in progress");
}

TEST_F(Download, LinksInPlaceOfTheInstallerAreNeverFollowed) {
  fs::path target = outside() / "target.txt";
  write_text(target, "untouched");
  fs::create_directory(folder());
  fs::create_symlink(target, folder() / "a.deb");
  auto got = vemla::begin_download(slot_, folder(), "a.deb", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), shell::error_text(ELOOP));

  // A link swapped in after begin is refused by the append as well.
  begin("b.deb");
  send("AB");
  fs::remove(folder() / "b.deb");
  fs::create_symlink(target, folder() / "b.deb");
  auto chunk = vemla::append_chunk(slot_, "QUJD");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error(), shell::error_text(ELOOP));
  EXPECT_EQ(received(), 2u);
  EXPECT_EQ(read_all(target), "untouched");
}

TEST_F(Download, ChunksAppendAndReportProgress) {
  begin("a.deb", 10);
  struct Step {
    std::string data;
    std::uint64_t received;
    std::int32_t percent;
  } steps[] = {
      {"QUJD", 3, 30},
      {"", 3, 30},
      {" RE\nVG", 6, 60},
      {"Rw==trailing", 7, 70},
      {"SElKSw", 11, 100},
  };
  for (const auto& s : steps) {
    auto progress = vemla::append_chunk(slot_, s.data);
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->received, s.received);
    EXPECT_EQ(progress->total, 10u);
    EXPECT_EQ(progress->percent, s.percent);
  }
  EXPECT_EQ(read_all(folder() / "a.deb"), "ABCDEFGHIJK");
}

TEST_F(Download, ALargeFileInMixedChunkSizes) {
  std::mt19937 rng(11);
  std::string bytes(3 << 20, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  begin("big.AppImage", bytes.size());
  for (std::size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 7 % 1048573 + 1) {
    auto progress = vemla::append_chunk(slot_, base64_encode(std::string_view(bytes).substr(at, n)));
    ASSERT_TRUE(progress) << progress.error();
    ASSERT_EQ(progress->received, std::min(at + n, bytes.size()));
  }
  EXPECT_TRUE(read_all(folder() / "big.AppImage") == bytes);
}

TEST_F(Download, FailedChunksLeaveReceivedAsItWas) {
  begin("a.deb");
  send("AB");

  auto bad = vemla::append_chunk(slot_, "QUJD?");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad base64");

  // The append never creates the file again.
  fs::remove(folder() / "a.deb");
  auto gone = vemla::append_chunk(slot_, "QUJD");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), shell::error_text(ENOENT));
  EXPECT_FALSE(fs::exists(folder() / "a.deb"));
  EXPECT_EQ(received(), 2u);

  // A write that fails part-way: the file grows, received does not, and the
  // install then sees an incomplete download.
  begin("b.deb");
  send("AB");
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &small);
  auto too_big = vemla::append_chunk(slot_, base64_encode("CDEF"));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), shell::error_text(EFBIG));
  EXPECT_EQ(received(), 2u);
  EXPECT_EQ(read_all(folder() / "b.deb"), "ABCD");
  EXPECT_EQ(vemla::launch_installer(slot_).error(), "incomplete download");
}

TEST_F(Download, BeginReplacesTheEarlierDownloadAndTruncates) {
  begin("a.deb", 3);
  send("ABC");
  write_text(folder() / "b.deb", "old contents");
  begin("b.deb");
  EXPECT_EQ(received(), 0u);
  EXPECT_EQ(fs::file_size(folder() / "b.deb"), 0u);
  send("XY");
  EXPECT_EQ(read_all(folder() / "a.deb"), "ABC");
  EXPECT_EQ(read_all(folder() / "b.deb"), "XY");
  begin("a.deb");
  EXPECT_EQ(fs::file_size(folder() / "a.deb"), 0u);
}

TEST_F(Download, InstallChecksTheSizeFirst) {
  EXPECT_EQ(vemla::launch_installer(slot_).error(), "no download in progress");
  struct Case {
    std::optional<std::uint64_t> total;
    std::string sent;
    std::string appended_behind;  // written to the file outside the slot
    std::string error;
  } cases[] = {
      {std::nullopt, "", "", "incomplete download"},
      {5, "", "", "incomplete download"},
      {4, "ABC", "D", "incomplete download"},
      {5, "ABCD", "", "size mismatch"},
      {3, "ABCD", "", "size mismatch"},
  };
  for (const auto& c : cases) {
    begin("never-run.AppImage", c.total);
    send(c.sent);
    std::ofstream(folder() / "never-run.AppImage", std::ios::app) << c.appended_behind;
    auto got = vemla::launch_installer(slot_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fs::status(folder() / "never-run.AppImage").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

// Each installer is a script that records how it was started; ".deb" goes to
// an "xdg-open" found on PATH.
TEST_F(Download, InstallLaunchesByKindWithoutWaitingOrLeavingZombies) {
  fs::path bin = outside() / "bin";
  fs::create_directory(bin);
  fs::path record = outside() / "record";
  std::string script = "#!/bin/sh\necho \"$0|$*|$PPID\" > " + record.string() + ".tmp && mv " + record.string() +
                       ".tmp " + record.string() + "\n";
  write_text(bin / "xdg-open", script, fs::perms(0755));
  ScopedEnv path("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  const int zombies_before = own_zombies();  // other tests' children may be waiting for a main loop

  struct Case {
    std::string name;
    std::optional<std::uint64_t> total;
    bool make_executable;  // an .exe or .msi is run as it is, never made executable
    std::string program, args;  // "": the installer's own path
  } cases[] = {
      {"Vemla.AppImage", std::nullopt, false, "", ""},
      {"vemla.APPIMAGE", 0, false, "", ""},
      {"setup.exe", std::nullopt, true, "", "/S /UPDATE /R"},
      {"Setup.MSI", std::nullopt, true, "", "/S /UPDATE /R"},
      {"vemla.deb", std::nullopt, false, (bin / "xdg-open").string(), "{path}"},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    begin(c.name, c.total ? std::optional<std::uint64_t>(script.size()) : std::nullopt);
    send(script);
    fs::path file = folder() / c.name;
    if (c.make_executable) fs::permissions(file, fs::perms(0755));
    auto got = vemla::launch_installer(slot_);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, file);
    auto line = wait_for_file(record);
    ASSERT_TRUE(line) << c.name << " did not run";
    std::string args = c.args == "{path}" ? file.string() : c.args;
    std::string program = c.program.empty() ? file.string() : c.program;
    EXPECT_TRUE(line->starts_with(program + "|" + args + "|")) << *line;
    if (c.program.empty() && !c.make_executable) {
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
    }
  }
  // Not waited for, and reaped by the main loop once they have ended.
  for (int i = 0; i < 200 && own_zombies() > zombies_before; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
  EXPECT_LE(own_zombies(), zombies_before);

  // The same install can be repeated: the slot keeps its values.
  fs::remove(record);
  ASSERT_TRUE(vemla::launch_installer(slot_));
  EXPECT_TRUE(wait_for_file(record));
}

TEST_F(Download, AnInstallerGetsOnlyTheStandardDescriptors) {
  // Held without close-on-exec, as some libraries of the application hold theirs.
  int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int held = fcntl(base, F_DUPFD, 200);
  ::close(base);
  ASSERT_GE(held, 200);
  fs::path record = outside() / "verdict";
  const std::string script = "#!/bin/sh\nv=clean\n[ -e /proc/$$/fd/" + std::to_string(held) +
                             " ] && v=leaked\n[ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] || v=no-output\necho $v > " +
                             record.string() + ".tmp && mv " + record.string() + ".tmp " + record.string() + "\n";
  begin("fds.AppImage", script.size());
  send(script);
  auto got = vemla::launch_installer(slot_);
  ::close(held);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(wait_for_file(record), "clean\n");
}

TEST_F(Download, AnInstallerThatCannotStartAnswersTheSystemsText) {
  struct Case {
    std::string name, contents, error;
  } cases[] = {
      {"setup.exe", "MZ\x90\0", "Failed to start installer: " + shell::error_text(EACCES)},
      {"setup.msi", "MZ\x90\0", "Failed to start installer: " + shell::error_text(EACCES)},
      {"bad.AppImage", std::string("\x7f" "ELF garbage", 12), "Failed to start installer: " + shell::error_text(ENOEXEC)},
  };
  for (const auto& c : cases) {
    begin(c.name);
    send(c.contents);
    auto got = vemla::launch_installer(slot_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error);
  }
  TempDir empty_path;
  ScopedEnv path("PATH", empty_path.path().string());
  begin("a.deb");
  send("x");
  EXPECT_EQ(vemla::launch_installer(slot_).error(), "Failed to start installer: " + shell::error_text(ENOENT));
}

} // namespace
