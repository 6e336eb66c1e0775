#include "shell/json_reader.hpp"

#include <cstdint>
#include <mutex>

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

// The reader's one rule on depth: a text is read when no array or object in it
// sits more than this many levels deep (the outermost is level 1), whatever it
// holds. Copying or writing a value recurses once per level, so a much deeper
// one would end the process on the way out. nlohmann's parser applies the rule
// (read_with_nlohmann); simdjson's own bound only decides which texts go there.
constexpr int kMaxDepth = 1024;

// simdjson counts only the containers that hold something: with its bound at
// N it reads a non-empty array or object at levels below N and an empty one at
// level N, and stops with DEPTH_ERROR otherwise. So at its default (the parser
// below keeps it) it reads nothing the rule refuses, and what it stops for
// depth, such as 1,024 arrays around a number, is for nlohmann to judge.
static_assert(simdjson::DEFAULT_MAX_DEPTH <= kMaxDepth);

static_assert(kJsonReadPadding >= simdjson::SIMDJSON_PADDING);

// The parser's own buffers grow to the largest text it has read and would
// stay that size for the life of the thread; past this size they are given
// back as soon as the text is read. Update chunks (about 1.4 MB) stay below it.
constexpr std::size_t kKeptParserCapacity = 4u << 20;

struct TooDeep {};

std::optional<nlohmann::json> read_with_nlohmann(std::string_view text) {
  // nlohmann's parser takes a NUL byte for the end of the input, so it would
  // read "3\0garbage" as 3. A NUL is never part of a JSON text (it is not
  // white space and must be escaped in a string), and simdjson refuses it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    // The callback sees each container start with the number of containers
    // around it, and each value as it is read.
    auto guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      using event_t = nlohmann::json::parse_event_t;
      if ((event == event_t::object_start || event == event_t::array_start) && depth + 1 > kMaxDepth) throw TooDeep{};
      // -0 is the unsigned 0, as simdjson's texts give it: a caller that
      // wants an unsigned number must not find a negative one there.
      if (event == event_t::value && parsed.is_number_integer() && !parsed.is_number_unsigned() &&
          parsed.get<std::int64_t>() == 0)
        parsed = std::uint64_t{0};
      return true;
    };
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), guard, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

struct JsonDocument::State {
  // The text as simdjson read it, when it did; otherwise `value` was given.
  simdjson::dom::document document;
  bool from_text = false;
  std::once_flag converted;
  nlohmann::json value;
};

JsonDocument::JsonDocument() {
  static const auto empty = [] {
    auto state = std::make_shared<State>();
    state->value = nlohmann::json::object();
    return state;
  }();
  state_ = empty;
}

JsonDocument::JsonDocument(nlohmann::json value) : state_(std::make_shared<State>()) {
  state_->value = std::move(value);
}

JsonDocument::JsonDocument(std::shared_ptr<State> state) : state_(std::move(state)) {}

const nlohmann::json& JsonDocument::value() const {
  State& s = *state_;
  if (s.from_text) std::call_once(s.converted, [&s] { s.value = convert(s.document.root()); });
  return s.value;
}

std::optional<std::string_view> JsonDocument::member_string(std::string_view key) const {
  const State& s = *state_;
  if (!s.from_text) {
    if (!s.value.is_object()) return std::nullopt;
    auto it = s.value.find(key);
    if (it == s.value.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  }
  simdjson::dom::element root = s.document.root();
  if (root.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  std::optional<std::string_view> found;
  // A repeated key keeps its last value, as the converted value does.
  for (auto field : simdjson::dom::object(root)) {
    if (field.key != key) continue;
    if (field.value.type() == simdjson::dom::element_type::STRING) found = std::string_view(field.value);
    else found.reset();
  }
  return found;
}

namespace {

// Reads text into `into`; simdjson's verdict.
simdjson::error_code read_into(simdjson::dom::document& into, std::string_view text, std::size_t readable) {
  thread_local simdjson::dom::parser parser;
  std::optional<simdjson::padded_string> copy;
  const char* at = text.data();
  if (readable < text.size() || readable - text.size() < simdjson::SIMDJSON_PADDING) {
    copy.emplace(text);
    at = copy->data();
  }
  auto error = parser.parse_into_document(into, at, text.size(), false).error();
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
  return error;
}

// What simdjson could not read is JSON only when it stopped at a number
// (integers beyond 64 bits and the like, which nlohmann reads as floating
// point numbers) or at its depth bound; nlohmann then decides for the whole text.
bool ask_nlohmann(simdjson::error_code error) {
  return error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR;
}

} // namespace

std::optional<JsonDocument> read_json_document(std::string_view text, std::size_t readable) {
  try {
    auto state = std::make_shared<JsonDocument::State>();
    auto error = read_into(state->document, text, readable);
    if (!error) {
      state->from_text = true;
      return JsonDocument(std::move(state));
    }
    if (!ask_nlohmann(error)) return std::nullopt;
    auto value = read_with_nlohmann(text);
    if (!value) return std::nullopt;
    return JsonDocument(std::move(*value));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> read_json(std::string_view text) {
  try {
    // A document of its own, so that what a large text needed goes with it.
    simdjson::dom::document document;
    auto error = read_into(document, text, 0);
    if (!error) return convert(document.root());
    if (!ask_nlohmann(error)) return std::nullopt;
    return read_with_nlohmann(text);
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace shell
