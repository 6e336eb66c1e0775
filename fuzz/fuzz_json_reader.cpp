// The page-call JSON reader against nlohmann's parser: the same texts are JSON
// and they give equal values. A JSON text here holds no NUL byte and no
// byte-order mark, and nests at most 1,024 levels deep.
#include "fuzz_support.hpp"
#include "shell/json_reader.hpp"

namespace {

// The deepest nesting of a JSON text that nlohmann accepted: brackets outside strings.
int depth_of(std::string_view text) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::optional<nlohmann::json> reference;
  if (text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF") &&
      nlohmann::json::accept(text) && depth_of(text) <= 1024)
    reference = nlohmann::json::parse(text);
  auto value = shell::read_json(text);
  if (value.has_value() != reference.has_value())
    fuzz::report("fuzz_json_reader", value ? "read what is not JSON" : "refused JSON", text);
  if (value && *value != *reference)
    fuzz::report("fuzz_json_reader", "values differ", value->dump(), reference->dump());
  return 0;
}
