// The JSON reader for page calls: request bodies and channel messages.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// The value of a JSON text, or nothing when it is not JSON or an array or
// object in it sits deeper than 1,024 levels (the outermost is level 1),
// whatever the innermost value. The values are those of nlohmann's parser,
// number kinds included, but for -0: it is the unsigned 0 that 0 gives, where
// nlohmann makes it a signed 0, so an integer that is not negative is always
// unsigned. Read in a fraction of nlohmann's time on the large string
// arguments that update chunks carry.
std::optional<nlohmann::json> read_json(std::string_view text);

// Bytes that may be read past the end of a text handed to read_json_document
// without a copy of it being made first.
inline constexpr std::size_t kJsonReadPadding = 64;

// One JSON text, read once and shared by its copies. Its value in nlohmann's
// type is made on the first call of value(); a string member of the top-level
// object can instead be viewed where the reader left it, so a call that only
// needs one large string never converts or copies it.
class JsonDocument {
public:
  // An empty object: the arguments of a call that sent none.
  JsonDocument();
  explicit JsonDocument(nlohmann::json value);

  // The value, exactly as read_json gives it. Safe to call from any thread.
  const nlohmann::json& value() const;

  // The value of the top-level object's member `key` (the last one, when the
  // key is repeated) if it is a string; nothing when the text is not an
  // object, the member is absent or it is not a string. The view stays valid
  // while this document or a copy of it lives.
  std::optional<std::string_view> member_string(std::string_view key) const;

private:
  struct State;
  explicit JsonDocument(std::shared_ptr<State> state);
  friend std::optional<JsonDocument> read_json_document(std::string_view, std::size_t);
  std::shared_ptr<State> state_;
};

// The same texts as read_json, kept as a document. `readable` is how many
// bytes from text.data() may be read: with at least kJsonReadPadding beyond
// the text, the reader works on the text where it lies.
std::optional<JsonDocument> read_json_document(std::string_view text, std::size_t readable = 0);

} // namespace shell
