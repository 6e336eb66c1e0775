// The update chunk's base64 decoder against a plain reference: tab, line
// feed, carriage return and blank skipped, the first "=" ends the text,
// leftover bits dropped, any other character "bad base64". Both entry points
// give the reference's bytes, and the one that writes into a buffer stays
// within the capacity it names.
#include "fuzz_support.hpp"
#include "main/update.hpp"

namespace {

std::optional<std::vector<std::uint8_t>> reference(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
          : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto expected = reference(text);
  auto decoded = vemla::decode_base64(text);
  // Exactly the capacity, on the heap, so that a write past it is caught.
  std::vector<std::uint8_t> buffer(vemla::base64_decoded_capacity(text.size()));
  auto written = vemla::decode_base64_into(text, buffer.data());
  if (!expected) {
    if (decoded || decoded.error() != "bad base64") fuzz::report("fuzz_base64", "decoded what is not base64", text);
    if (written || written.error() != "bad base64") fuzz::report("fuzz_base64", "decoded into a buffer what is not base64", text);
    return 0;
  }
  if (!decoded || *decoded != *expected) fuzz::report("fuzz_base64", "bytes differ from the reference", text);
  if (!written || *written != expected->size() || !std::equal(expected->begin(), expected->end(), buffer.begin()))
    fuzz::report("fuzz_base64", "bytes written into a buffer differ from the reference", text);
  return 0;
}
