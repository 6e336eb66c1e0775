#include "shell/json_reader.hpp"

#include <simdjson.h>

namespace shell {

namespace {

nlohmann::json convert(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      for (auto field : simdjson::dom::object(element)) {
        // A repeated key keeps its last value, as nlohmann's own parser does.
        object[std::string(field.key)] = convert(field.value);
      }
      return object;
    }
    case element_type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      for (auto item : simdjson::dom::array(element)) array.push_back(convert(item));
      return array;
    }
    case element_type::STRING:
      return std::string(std::string_view(element));
    case element_type::INT64: {
      std::int64_t v = std::int64_t(element);
      // nlohmann keeps non-negative integers unsigned; argument readers rely on it.
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case element_type::UINT64:
      return std::uint64_t(element);
    case element_type::DOUBLE:
      return double(element);
    case element_type::BOOL:
      return bool(element);
    case element_type::NULL_VALUE:
    default:
      return nullptr;
  }
}

// As deep as simdjson's parser goes: copying or writing a value recurses once
// per level, so a deeper one would end the process on the way out.
constexpr int kMaxDepth = 1024;

struct TooDeep {};

std::optional<nlohmann::json> read_with_nlohmann(std::string_view text) {
  try {
    // The callback sees each container start with the number of containers
    // around it.
    auto depth_guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if (depth >= kMaxDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                 event == nlohmann::json::parse_event_t::array_start))
        throw TooDeep{};
      return true;
    };
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), depth_guard, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

std::optional<nlohmann::json> read_json(std::string_view text) {
  try {
    thread_local simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    if (!error) return convert(root);
    if (error == simdjson::DEPTH_ERROR) return std::nullopt;
    // Integers beyond 64 bits and the like: nlohmann reads them as floating
    // point numbers, and it decides what is JSON for everything else too.
    if (error == simdjson::NUMBER_ERROR) return read_with_nlohmann(text);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace shell
