// The self-update chunk path in process: decoded megabytes per second of
// append_chunk (base64 decode, open for append, write, lock) against one plain
// write() of the same bytes to a file in the same folder; and of the whole
// call after the body has arrived (the JSON reader, the "data" argument seen
// in place, append_chunk) against the same floor.
//
//   update_chunk_bench [total MiB, default 64] [chunk KiB, default 1024]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "main/update.hpp"
#include "shell/json_reader.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 0.8;
constexpr int kRounds = 7;

std::string base64_encode(const unsigned char* p, std::size_t n) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (n - i == 1) out += {a[p[i] >> 2], a[(p[i] & 3) << 4], '=', '='};
  if (n - i == 2) out += {a[p[i] >> 2], a[(p[i] & 3) << 4 | p[i + 1] >> 4], a[(p[i + 1] & 15) << 2], '='};
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t chunk_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::size_t total = total_mib << 20, chunk = chunk_kib << 10;
  if (total == 0 || chunk == 0) {
    std::fprintf(stderr, "usage: update_chunk_bench [total MiB] [chunk KiB]\n");
    return 2;
  }

  std::vector<unsigned char> bytes(total);
  std::mt19937_64 rng(1);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < total; at += chunk) chunks.push_back(base64_encode(&bytes[at], std::min(chunk, total - at)));

  std::string tmpl = (fs::temp_directory_path() / "vemla-bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path folder = root / "vemla-update";
  const fs::path plain = root / "plain.bin";

  // The bodies as the page-side API sends them, with the room past the end
  // that the body reader leaves.
  std::vector<std::string> bodies;
  for (const auto& c : chunks) {
    bodies.push_back("{\"data\":\"" + c + "\"}");
    bodies.back().reserve(bodies.back().size() + shell::kJsonReadPadding);
  }

  std::vector<double> chunk_rates, call_rates, converted_rates, write_rates;
  for (int round = 0; round < kRounds; ++round) {
    vemla::UpdateSlot slot;
    if (auto begun = vemla::begin_download(slot, folder, "bench.AppImage", total); !begun) {
      std::fprintf(stderr, "update_chunk_bench: %s\n", begun.error().c_str());
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& c : chunks) {
      if (auto p = vemla::append_chunk(slot, c); !p) {
        std::fprintf(stderr, "update_chunk_bench: %s\n", p.error().c_str());
        return 1;
      }
    }
    chunk_rates.push_back(total / 1e6 / seconds_since(t0));

    if (auto begun = vemla::begin_download(slot, folder, "bench.AppImage", total); !begun) {
      std::fprintf(stderr, "update_chunk_bench: %s\n", begun.error().c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    for (const auto& body : bodies) {
      auto document = shell::read_json_document(body, body.capacity());
      auto data = document ? document->member_string("data") : std::nullopt;
      if (!data) {
        std::fprintf(stderr, "update_chunk_bench: the body was not read\n");
        return 1;
      }
      if (auto p = vemla::append_chunk(slot, *data); !p) {
        std::fprintf(stderr, "update_chunk_bench: %s\n", p.error().c_str());
        return 1;
      }
    }
    call_rates.push_back(total / 1e6 / seconds_since(t0));

    // The same with the argument converted into a JSON value and copied out.
    if (auto begun = vemla::begin_download(slot, folder, "bench.AppImage", total); !begun) {
      std::fprintf(stderr, "update_chunk_bench: %s\n", begun.error().c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    for (const auto& body : bodies) {
      auto value = shell::read_json(body);
      std::string data = value ? (*value)["data"].get<std::string>() : std::string();
      if (auto p = vemla::append_chunk(slot, data); !p) {
        std::fprintf(stderr, "update_chunk_bench: %s\n", p.error().c_str());
        return 1;
      }
    }
    converted_rates.push_back(total / 1e6 / seconds_since(t0));

    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    t0 = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < total) {
      ssize_t n = ::write(fd, bytes.data() + done, total - done);
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      done += static_cast<std::size_t>(n);
    }
    write_rates.push_back(total / 1e6 / seconds_since(t0));
    ::close(fd);
    fs::remove(plain);
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double value = median(chunk_rates), call = median(call_rates), converted = median(converted_rates),
               floor = median(write_rates);
  std::printf("update chunk path (%zu MiB in %zu KiB chunks, median of %d): %.0f MB/s decoded; "
              "floor, one plain write: %.0f MB/s; ratio %.2f (target >= %.1f)\n",
              total_mib, chunk_kib, kRounds, value, floor, value / floor, kTarget);
  std::printf("update chunk call after the body has arrived (JSON reader, argument in place, the path above): "
              "%.0f MB/s decoded; same floor; ratio %.2f\n",
              call, call / floor);
  std::printf("  the same with the argument converted to a JSON value and copied: %.0f MB/s decoded; ratio %.2f\n",
              converted, converted / floor);
  return 0;
}
