// The stored text of the shared sign-in record: a text that parses is a JSON
// text (no NUL byte) and a record within its field rules, and the record
// written out parses back to itself.
#include "fuzz_support.hpp"
#include "shared_signin/record.hpp"

namespace {

bool only(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto record = shared_signin::parse_shared_record(text);
  if (!record) return 0;
  // A stored text that holds a NUL byte is no JSON text, whatever comes before it.
  if (text.find('\0') != std::string_view::npos) fuzz::report("fuzz_shared_record", "read a text holding a NUL byte", text);
  if (record->v != 1) fuzz::report("fuzz_shared_record", "version is not 1", text);
  if (record->user_id.empty() || record->user_id.size() > 64 || !only(record->user_id, "_-"))
    fuzz::report("fuzz_shared_record", "user id breaks its rule", text, record->user_id);
  if (record->refresh_token.size() < 16 || record->refresh_token.size() > 4096 ||
      !only(record->refresh_token, "+-./=_~"))
    fuzz::report("fuzz_shared_record", "refresh token breaks its rule", text, record->refresh_token);
  std::string written = shared_signin::shared_record_to_json(*record);
  auto again = shared_signin::parse_shared_record(written);
  if (!again || !(*again == *record)) fuzz::report("fuzz_shared_record", "written record does not read back", text, written);
  return 0;
}
