#include "main/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "main/child_process.hpp"
#include "main/commands.hpp"
#include "main/settings.hpp"
#include "shell/app.hpp"

namespace vemla {

namespace {

// ---- base64 -------------------------------------------------------------

// Character classes: 0..63 a digit's value, then the three special classes.
constexpr std::uint8_t kSkip = 64, kPad = 65, kBad = 66;
// Set in a shifted table entry of every character that is not a digit, so that
// one test on four ORed entries finds any of them.
constexpr std::uint32_t kNotDigit = 0x80000000u;

struct Base64Tables {
  std::array<std::uint8_t, 256> cls{};
  // shifted[k][c]: the digit's value at position k of a group of four.
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr Base64Tables make_base64_tables() {
  Base64Tables t;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (auto& c : t.cls) c = kBad;
  for (std::size_t v = 0; v < alphabet.size(); ++v) t.cls[static_cast<unsigned char>(alphabet[v])] = static_cast<std::uint8_t>(v);
  for (char c : {'\t', '\n', '\r', ' '}) t.cls[static_cast<unsigned char>(c)] = kSkip;
  t.cls['='] = kPad;
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 256; ++c)
      t.shifted[k][c] = t.cls[c] < 64 ? std::uint32_t(t.cls[c]) << (18 - 6 * k) : kNotDigit;
  return t;
}

constexpr Base64Tables kBase64 = make_base64_tables();

// Blocks of 32 digits with AVX2: classify by nibbles, map to values, pack 32
// six-bit values into 24 bytes. A block holding anything but digits is left
// to the scalar loops. (Muła and Lemire, "Faster Base64 Encoding and Decoding
// using AVX2 Instructions", 2018.) The chunk path has to keep up with a plain
// write of the decoded bytes, which scalar decoding does not.
#if defined(__x86_64__)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }

__attribute__((target("avx2"))) void decode_blocks_avx2(const unsigned char* s, std::size_t n, std::size_t& i,
                                                         std::uint8_t* out, std::size_t& o) {
  // A byte is a digit exactly when its low-nibble and high-nibble classes
  // share no bit.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Offset from character to value by high nibble; "/" is moved to slot 1.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (i + 32 <= n) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    __m256i lo_nibbles = _mm256_and_si256(in, nibble);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return;
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi_nibbles));
    __m256i values = _mm256_add_epi8(in, roll);
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o + 16), _mm256_extracti128_si256(bytes, 1));
    i += 32;
    o += 24;
  }
}

// Blocks of 64 digits with AVX-512 VBMI, twice the AVX2 width: one two-table
// byte permutation maps characters to values (and marks every other byte),
// the same multiply-adds pack them, a byte permutation and a masked store
// write the 48 bytes. (Muła and Lemire, "Base64 encoding and decoding at
// almost the speed of a memory copy", 2019.) Stops before the first block
// holding anything but digits, like the AVX2 loop.
bool has_avx512_vbmi() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}

struct Base64Avx512Tables {
  // Value of each ASCII character, 0x80 for those outside the alphabet.
  alignas(64) std::array<std::uint8_t, 128> values{};
  // Source byte of each output byte: the three low bytes of every 32-bit
  // lane, highest first.
  alignas(64) std::array<std::uint8_t, 64> pack{};
};

constexpr Base64Avx512Tables make_base64_avx512_tables() {
  Base64Avx512Tables t;
  for (int c = 0; c < 128; ++c) t.values[c] = kBase64.cls[c] < 64 ? kBase64.cls[c] : 0x80;
  for (int j = 0; j < 48; ++j) t.pack[j] = static_cast<std::uint8_t>(4 * (j / 3) + 2 - j % 3);
  return t;
}

constexpr Base64Avx512Tables kBase64Avx512 = make_base64_avx512_tables();

// GCC 12's own header fills the unused source of _mm512_permutexvar_epi8 with
// _mm512_undefined_epi32(), which its flow analysis then reports as read
// uninitialised; the lanes are never used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void decode_blocks_avx512(const unsigned char* s, std::size_t n,
                                                                                 std::size_t& i, std::uint8_t* out,
                                                                                 std::size_t& o) {
  const __m512i low_table = _mm512_load_si512(kBase64Avx512.values.data());
  const __m512i high_table = _mm512_load_si512(kBase64Avx512.values.data() + 64);
  const __m512i pack = _mm512_load_si512(kBase64Avx512.pack.data());
  const __m512i pair_weights = _mm512_set1_epi32(0x01400140);
  const __m512i quad_weights = _mm512_set1_epi32(0x00011000);
  constexpr __mmask64 kOutputBytes = (std::uint64_t(1) << 48) - 1;
  while (i + 64 <= n) {
    __m512i in = _mm512_loadu_si512(s + i);
    // Index bit 6 picks the table, bit 7 is ignored: a byte above 0x7f is
    // caught by its own high bit, anything else outside the alphabet by 0x80.
    __m512i values = _mm512_permutex2var_epi8(low_table, in, high_table);
    if (_mm512_movepi8_mask(_mm512_or_si512(in, values)) != 0) return;
    __m512i pairs = _mm512_maddubs_epi16(values, pair_weights);
    __m512i words = _mm512_madd_epi16(pairs, quad_weights);
    _mm512_mask_storeu_epi8(out + o, kOutputBytes, _mm512_permutexvar_epi8(pack, words));
    i += 64;
    o += 48;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
bool has_avx2() { return false; }
bool has_avx512_vbmi() { return false; }
void decode_blocks_avx2(const unsigned char*, std::size_t, std::size_t&, std::uint8_t*, std::size_t&) {}
void decode_blocks_avx512(const unsigned char*, std::size_t, std::size_t&, std::uint8_t*, std::size_t&) {}
#endif

// ---- file helpers -----------------------------------------------------------

std::string os_error(int errnum) { return shell::error_text(errnum); }

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// mkdir -p of the folder's parents with the usual mode, then the folder itself
// 0700: it sits in a temporary folder that every local user can write to.
std::expected<void, std::string> make_download_folder(const std::filesystem::path& folder) {
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

// The folder is used only when it is a real directory owned by us, so that no
// other local user can have planted it, or a link in its place, to steer the
// installer's write and launch. Returns the folder opened for *at() calls.
std::expected<Fd, std::string> open_safe_folder(const std::filesystem::path& folder) {
  auto refused = [&] {
    return std::unexpected("vemla_update_begin: download folder is not safe: " + path_text(folder));
  };
  struct stat link_st{};
  if (::lstat(folder.c_str(), &link_st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(link_st.st_mode) || link_st.st_uid != ::geteuid()) return refused();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ELOOP || errno == ENOTDIR ? refused() : std::unexpected(os_error(errno));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error(errno));
  // The same directory as the one checked, not one swapped in since.
  if (st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino || st.st_uid != ::geteuid()) return refused();
  return dir;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- commands ---------------------------------------------------------------

// The slot registered by the set-up hook, or the answer has been given.
std::shared_ptr<UpdateSlot> invoke_slot(const shell::Invoke& invoke) {
  auto slot = shell::try_state<UpdateSlot>(shell::invoke_app_context(invoke));
  if (!slot) shell::reply_to_invoke(invoke, std::unexpected(invoke.command + ": update slot not registered"));
  return slot;
}

// The handlers run inside the shell's C callback, which no exception may
// reach: a failure (an allocation, say) becomes the call's answer instead.
template <class Body>
void answer_guarded(shell::Invoke& invoke, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    shell::reply_to_invoke(invoke, std::unexpected(invoke.command + ": " + e.what()));
  } catch (...) {
    shell::reply_to_invoke(invoke, std::unexpected(invoke.command + ": unexpected failure"));
  }
}

void exit_now_or_after_cleanup(shell::App& app) {
  if (shell::request_app_exit(app, 0)) return;
  // The loop has already gone, and this ends the process before main() can.
  end_bounded_programs();
  shell::exit_process_after_cleanup(0);
}

} // namespace

nlohmann::ordered_json UpdateProgress::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["received"] = received;
  j["total"] = total;
  j["percent"] = percent;
  return j;
}

std::filesystem::path download_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  return base / "vemla-update";
}

std::expected<std::string, std::string> sanitize_installer_name(std::string_view filename) {
  if (auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string name;
  for (char c : filename) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    if (keep) name.push_back(c);
  }
  auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(std::string("bad installer name"));
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > 128) return std::unexpected(std::string("bad installer name"));
  return name;
}

std::optional<InstallerKind> installer_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, InstallerKind> kinds[] = {
      {".exe", InstallerKind::Exe},
      {".msi", InstallerKind::Msi},
      {".appimage", InstallerKind::AppImage},
      {".deb", InstallerKind::Deb},
  };
  std::string lower = ascii_lower(name);
  for (auto [ending, kind] : kinds)
    if (lower.ends_with(ending)) return kind;
  return std::nullopt;
}

std::size_t base64_decoded_capacity(std::size_t text_size) { return text_size / 4 * 3 + 3; }

std::expected<std::size_t, std::string> decode_base64_into(std::string_view text, std::uint8_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto& t = kBase64.shifted;
  static const bool wide = has_avx2();
  static const bool wider = has_avx512_vbmi();
  std::size_t i = 0, o = 0;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (;;) {
    // Whole blocks and groups of digits go many at a time; anything else
    // (white space, "=", a stray character, a group cut by white space) goes
    // through the character loop below until a group boundary comes round.
    if (bits == 0) {
      if (wider) decode_blocks_avx512(s, n, i, out, o);
      if (wide) decode_blocks_avx2(s, n, i, out, o);
      while (i + 4 <= n) {
        std::uint32_t x = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]] | t[3][s[i + 3]];
        if (x & kNotDigit) break;
        out[o] = static_cast<std::uint8_t>(x >> 16);
        out[o + 1] = static_cast<std::uint8_t>(x >> 8);
        out[o + 2] = static_cast<std::uint8_t>(x);
        o += 3;
        i += 4;
      }
    }
    if (i == n) break;
    std::uint8_t c = kBase64.cls[s[i++]];
    if (c < 64) {
      acc = (acc << 6) | c;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    } else if (c == kSkip) {
      continue;
    } else if (c == kPad) {
      break;
    } else {
      return std::unexpected(std::string("bad base64"));
    }
  }
  return o;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
  auto n = decode_base64_into(text, out.data());
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return p >= 100.0 ? 100 : static_cast<std::int32_t>(p);
}

std::string path_text(const std::filesystem::path& path) {
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = byte(i);
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    std::size_t good = len ? 1 : 0;
    while (good > 0 && good < len && i + good < s.size()) {
      unsigned char b = byte(i + good);
      // The second byte's range depends on the first: no overlong forms, no
      // surrogates, nothing above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (good == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
      ++good;
    }
    if (len && good == len) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good ? good : 1;
    }
  }
  return out;
}

std::expected<std::filesystem::path, std::string> begin_download(UpdateSlot& slot, const std::filesystem::path& folder,
                                                                 std::string_view filename,
                                                                 std::optional<std::uint64_t> total) {
  auto name = sanitize_installer_name(filename);
  if (!name) return std::unexpected(name.error());
  if (!installer_kind(*name)) return std::unexpected(std::string("unsupported installer kind"));
  if (auto made = make_download_folder(folder); !made) return std::unexpected(made.error());
  auto dir = open_safe_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  // O_NOFOLLOW: a link planted under the installer's name is refused rather
  // than written through.
  Fd file(::openat(dir->get(), name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error(errno));
  std::filesystem::path path = folder / *name;
  return slot.with_lock([&](UpdateState& state) -> std::expected<std::filesystem::path, std::string> {
    state.path = path;
    state.total = total.value_or(0);
    state.received = 0;
    return path;
  });
}

std::expected<UpdateProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data) {
  // Chunks of the usual sizes are decoded into a buffer that the thread keeps
  // for the next one, so a chunk costs no fresh memory; a larger one gets a
  // buffer of its own that goes when it has been written.
  constexpr std::size_t kKeptBuffer = 4u << 20;
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  thread_local std::size_t kept_size = 0;
  const std::size_t needed = base64_decoded_capacity(data.size());
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* buffer = nullptr;
  if (needed <= kKeptBuffer) {
    if (kept_size < needed) {
      kept = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
      kept_size = needed;
    }
    buffer = kept.get();
  } else {
    own = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
    buffer = own.get();
  }
  auto size = decode_base64_into(data, buffer);
  if (!size) return std::unexpected(size.error());
  auto progress = slot.with_lock([&](UpdateState& state) -> std::expected<UpdateProgress, std::string> {
    if (!state.path) return std::unexpected(std::string(kNoDownload));
    Fd file(::open(state.path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::unexpected(os_error(errno));
    if (auto written = write_all(file.get(), buffer, *size); !written) return std::unexpected(written.error());
    state.received = *size > UINT64_MAX - state.received ? UINT64_MAX : state.received + *size;
    return UpdateProgress{state.received, state.total, 0};
  });
  if (progress) progress->percent = progress_percent(progress->received, progress->total);
  return progress;
}

std::expected<std::filesystem::path, std::string> launch_installer(UpdateSlot& slot) {
  auto snapshot = slot.with_lock([](UpdateState& state) -> std::expected<UpdateState, std::string> {
    if (!state.path) return std::unexpected(std::string(kNoDownload));
    return state;
  });
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::filesystem::path& path = *snapshot->path;

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 || static_cast<std::uint64_t>(st.st_size) != snapshot->received)
    return std::unexpected(std::string("incomplete download"));
  if (snapshot->total != 0 && snapshot->total != snapshot->received) return std::unexpected(std::string("size mismatch"));

  // The path is absolute, so only "xdg-open" is looked for on PATH.
  std::string lower = ascii_lower(path.filename().native());
  std::vector<std::string> argv;
  if (lower.ends_with(".exe") || lower.ends_with(".msi")) {
    argv = {path.native(), "/S", "/UPDATE", "/R"};
  } else if (lower.ends_with(".appimage")) {
    ::chmod(path.c_str(), 0755);  // a failure shows up as the start's own error
    argv = {path.native()};
  } else {
    argv = {"xdg-open", path.native()};
  }
  auto started = start_program(argv, ChildOutput::Discard);
  if (!started) return std::unexpected("Failed to start installer: " + started.error());
  return path;
}

void exit_after_install(shell::App& app) {
  try {
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      exit_now_or_after_cleanup(app);
    }).detach();
  } catch (const std::system_error&) {
    // The installer is already running, so the application must still end:
    // the main loop's own timer takes the place of the thread.
    g_timeout_add(900, [](gpointer data) -> gboolean {
      exit_now_or_after_cleanup(*static_cast<shell::App*>(data));
      return G_SOURCE_REMOVE;
    }, &app);
  }
}

void register_update_slot(shell::App& app) {
  if (!shell::try_state<UpdateSlot>(app)) shell::manage_state(app, std::make_shared<UpdateSlot>());
}

void vemla_update_begin(shell::Invoke& invoke) {
  answer_guarded(invoke, [&] {
    auto slot = invoke_slot(invoke);
    if (!slot) return;
    auto filename = shell::invoke_arg<std::string>(invoke, "filename");
    if (!filename) return shell::reply_to_invoke(invoke, std::unexpected(filename.error()));
    auto total = shell::invoke_arg<std::optional<std::uint64_t>>(invoke, "total");
    if (!total) return shell::reply_to_invoke(invoke, std::unexpected(total.error()));
    auto path = begin_download(*slot, download_folder(), *filename, *total);
    if (!path) return shell::reply_to_invoke(invoke, std::unexpected(path.error()));
    shell::reply_to_invoke(invoke, nlohmann::json(path_text(*path)));
  });
}

void vemla_update_chunk(shell::Invoke& invoke) {
  answer_guarded(invoke, [&] {
    shell::App& app = shell::invoke_app_context(invoke);
    auto slot = invoke_slot(invoke);
    if (!slot) return;
    auto data = shell::invoke_arg<std::string_view>(invoke, "data");
    if (!data) return shell::reply_to_invoke(invoke, std::unexpected(data.error()));
    auto progress = append_chunk(*slot, *data);
    if (!progress) return shell::reply_to_invoke(invoke, std::unexpected(progress.error()));
    // The page keeps going without progress events, so a failed send is no error.
    (void)shell::emit_app_event_ordered(app, kUpdateProgressEvent, progress->to_json());
    shell::reply_to_invoke(invoke, nlohmann::json(progress->received));
  });
}

void vemla_update_install(shell::Invoke& invoke) {
  answer_guarded(invoke, [&] {
    shell::App& app = shell::invoke_app_context(invoke);
    auto slot = invoke_slot(invoke);
    if (!slot) return;
    auto path = launch_installer(*slot);
    if (!path) return shell::reply_to_invoke(invoke, std::unexpected(path.error()));
    exit_after_install(app);
    shell::reply_to_invoke(invoke, nlohmann::json(path_text(*path)));
  });
}

} // namespace vemla
