#include "shared_signin/record.hpp"

#include <bitset>
#include <limits>

#include <nlohmann/json.hpp>

#include "shared_signin/device_lock.hpp"

namespace shared_signin {
namespace {

bool is_user_id_char(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '-';
}

bool is_token_char(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '+': case '-': case '.': case '/': case '=': case '_': case '~': return true;
    default: return false;
  }
}

bool user_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!is_user_id_char(static_cast<unsigned char>(c))) return false;
  return true;
}

bool refresh_token_ok(std::string_view token) {
  return token.size() >= 16 && token.size() <= 4096 && !has_bad_token_char(token);
}

// Reads the record's fields straight from the parser's events so that a
// repeated key can be refused (a DOM keeps only one of them). Only the top
// level matters; values below it are skipped whatever they hold.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Value::Other); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return scalar(Value::Signed);
  }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return scalar(Value::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& s) override {
    text_ = &s;
    return scalar(Value::String);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Top::Object); }
  bool start_array(std::size_t) override { return open(Top::Array); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = field_for_key(k);
    if (field_ == Field::Unknown) return true;
    const auto bit = static_cast<std::size_t>(field_);
    if (seen_.test(bit)) return false;
    seen_.set(bit);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (depth_ == 1 && (index_ < 3 || index_ > 4)) return false;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<SharedRecord> finish() const {
    const bool complete = top_ == Top::Array ? index_ >= 3
                                             : seen_.test(0) && seen_.test(1) && seen_.test(2);
    if (!complete) return std::nullopt;
    return record_;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Value { Signed, Unsigned, String, Other, Nested };
  enum class Field : std::size_t { V = 0, UserId = 1, RefreshToken = 2, UpdatedAt = 3, Unknown = 4 };

  static Field field_for_key(const std::string& k) {
    if (k == "v") return Field::V;
    if (k == "user_id") return Field::UserId;
    if (k == "refresh_token") return Field::RefreshToken;
    if (k == "updated_at") return Field::UpdatedAt;
    return Field::Unknown;
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && !take(Value::Nested)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Value kind) {
    if (depth_ == 0) return false;  // a bare number, text or null is no record
    if (depth_ > 1) return true;
    return take(kind);
  }

  // One value at the top level, for the current key or array position.
  bool take(Value kind) {
    Field field = field_;
    if (top_ == Top::Array) {
      if (index_ >= 4) return false;
      field = static_cast<Field>(index_++);
    }
    switch (field) {
      case Field::V:
        if (kind == Value::Unsigned && unsigned_ <= 255) record_.v = static_cast<std::uint8_t>(unsigned_);
        else if (kind == Value::Signed && integer_ >= 0 && integer_ <= 255) record_.v = static_cast<std::uint8_t>(integer_);
        else return false;
        return true;
      case Field::UserId:
        if (kind != Value::String) return false;
        record_.user_id = std::move(*text_);
        return true;
      case Field::RefreshToken:
        if (kind != Value::String) return false;
        record_.refresh_token = std::move(*text_);
        return true;
      case Field::UpdatedAt:
        if (kind == Value::Signed) record_.updated_at = integer_;
        else if (kind == Value::Unsigned && unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          record_.updated_at = static_cast<std::int64_t>(unsigned_);
        else return false;
        return true;
      case Field::Unknown:
        return true;
    }
    return false;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  std::size_t index_ = 0;
  Field field_ = Field::Unknown;
  std::bitset<4> seen_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  std::string* text_ = nullptr;
  SharedRecord record_{.v = 0, .user_id = {}, .refresh_token = {}, .updated_at = 0};
};

}  // namespace

VaultIds vault_ids() { return {std::string(signin_vault_service), std::string(signin_vault_account)}; }

bool has_bad_token_char(std::string_view bytes) {
  for (char c : bytes)
    if (!is_token_char(static_cast<unsigned char>(c))) return true;
  return false;
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  // The parser would skip a leading byte-order mark, which is not JSON white
  // space, and take a NUL byte for the end of the text: such a text is no
  // record here, as in every other application.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  std::optional<SharedRecord> record = reader.finish();
  if (!record) return std::nullopt;
  if (record->v != 1 || !user_id_ok(record->user_id) || !refresh_token_ok(record->refresh_token)) return std::nullopt;
  return record;
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token) {
  if (!user_id_ok(user_id) || !refresh_token_ok(refresh_token)) return std::nullopt;
  return SharedRecord{.v = 1,
                      .user_id = std::string(user_id),
                      .refresh_token = std::string(refresh_token),
                      .updated_at = now_millis()};
}

std::string shared_record_to_json(const SharedRecord& record) {
  nlohmann::ordered_json j;
  j["v"] = record.v;
  j["user_id"] = record.user_id;
  j["refresh_token"] = record.refresh_token;
  j["updated_at"] = record.updated_at;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shared_signin
