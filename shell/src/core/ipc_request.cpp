/*
 * Turns the method, path, headers and body of an IPC request into typed values, or into an error
 * text for the caller. parse_ipc_request_head needs no body bytes; the body kind it picks from the
 * content type is what parse_ipc_body takes to decide between raw bytes and JSON. Checks run in a
 * fixed order and the first failure is returned, so with several faults the order of the code
 * decides which message is seen. Nothing is kept between calls.
 */
#include "shell/ipc_request.hpp"
#include "shell/json_reader.hpp"

#include <algorithm>
#include <charconv>

#include "shell/call_check.hpp"
#include "shell/url.hpp"

namespace shell {

// The comparison is exact, since HTTP methods are case-sensitive: "post" is NotAllowed.
IpcMethod classify_ipc_method(std::string_view method) {
  if (method == "OPTIONS") return IpcMethod::Preflight;
  if (method == "POST") return IpcMethod::Post;
  return IpcMethod::NotAllowed;
}

namespace {

// Folds ASCII letters only and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A header value that HTTP treats as text: visible ASCII, blanks and tabs.
bool is_text(std::string_view v) {
  // An empty value passes, so a caller that needs content has to check for it.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case. The neighbours stay out: '@' (0x40) becomes
  // 0x60, just below 'a', and '[' (0x5b) becomes 0x7b, just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The essence ("type/subtype", lower case) of a media type, or nothing when the
// value is not one. Parameters are checked for form only.
std::optional<std::string> media_type_essence(std::string_view value) {
  if (!is_text(value)) return std::nullopt;
  std::string_view rest = trim(value);
  auto semi = rest.find(';');
  // Without a ';' the position is npos, and substr then takes the whole value.
  std::string_view essence = trim(rest.substr(0, semi));
  auto slash = essence.find('/');
  // Refuses "json" (no slash), "/json" (no type) and "application/" (no subtype).
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  for (char c : essence)
    if (c != '/' && !is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  // The loop above lets '/' through, so a second one, as in "a/b/c", is caught here.
  if (essence.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  if (semi != std::string_view::npos) {
    std::string_view params = rest.substr(semi + 1);
    while (!params.empty()) {
      auto next = params.find(';');
      std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      // A trailing ';' or a doubled one leaves an empty piece, which is tolerated.
      if (param.empty()) continue;
      auto eq = param.find('=');
      if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      // Only the name is checked; whatever follows '=' is accepted. A blank before the '=' is part
      // of the name and fails.
      for (char c : param.substr(0, eq))
        if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  std::string out(essence);
  for (char& c : out) c = lower(c);
  return out;
}

std::expected<std::string, std::string> text_header(const IpcHeaders& headers, std::string_view name) {
  const std::string* v = find_ipc_header(headers, name);
  if (!v) return std::unexpected("missing " + std::string(name) + " header");
  if (!is_text(*v)) return std::unexpected(std::string(name) + " header value must be a string");
  return *v;
}

// from_chars takes no sign, blank or base prefix for an unsigned number, so "+5", " 5" and "-1"
// fail. "12a" fails because reading ends before the last character, and 18446744073709551616
// because it exceeds 64 bits.
std::expected<std::uint64_t, std::string> number_header(const IpcHeaders& headers, std::string_view name) {
  auto text = text_header(headers, name);
  if (!text) return std::unexpected(text.error());
  std::uint64_t n = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (text->empty() || ec != std::errc() || end != last)
    return std::unexpected(std::string(name) + " header value must be a decimal number");
  return n;
}

} // namespace

// Names match without regard to ASCII case and the first match wins. The pointer leads into the
// caller's headers, so it must not outlive them.
const std::string* find_ipc_header(const IpcHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return &v;
  return nullptr;
}

std::string utf8_lossy(std::string_view s) {
  // Command names are ASCII: nothing to replace.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    // The smallest code point that needs a sequence of this length; a smaller result means an
    // overlong form.
    std::uint32_t min = 0, cp = 0;
    if (c < 0x80) { out += char(c); ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; min = 0x10000; }
    std::size_t j = 1;
    // A stray continuation byte or one from 0xf8 up has no length and is replaced alone.
    bool ok = len != 0;
    for (; ok && j < len; ++j) {
      if (i + j >= n || (p[i + j] & 0xc0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (p[i + j] & 0x3f);
    }
    // The bytes have the right form but encode an overlong, surrogate or too large value. Setting
    // j to 1 replaces the lead byte alone, and the continuation bytes are then replaced one by
    // one: C0 AF gives two U+FFFD.
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) { ok = false; j = 1; }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // A truncated sequence is replaced as one unit, as the maximal subpart.
      i += j == 0 ? 1 : j;
    }
  }
  return out;
}

std::expected<IpcRequestHead, std::string> parse_ipc_request_head(std::string_view path, const IpcHeaders& headers) {
  IpcRequestHead head;
  // One slash goes, not all: "//x" leaves "/x".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Repair comes after decoding, because escapes such as "%C3%A9" form a character only once they
  // are bytes.
  head.command = utf8_lossy(percent_decode(path));

  std::optional<std::string> unreadable_type;
  // Without the header, body_kind keeps its default.
  if (const std::string* ct = find_ipc_header(headers, "Content-Type")) {
    auto essence = media_type_essence(*ct);
    if (!essence) return std::unexpected(std::string("unknown content type"));
    if (*essence == "application/json") head.body_kind = IpcBodyKind::Json;
    else if (*essence == "application/octet-stream") head.body_kind = IpcBodyKind::Raw;
    else unreadable_type = std::move(*essence);
  }

  auto key = text_header(headers, kInvokeKeyHeader);
  if (!key) return std::unexpected(key.error());
  head.invoke_key = std::move(*key);

  const std::string* origin = find_ipc_header(headers, "Origin");
  if (!origin) return std::unexpected(std::string("missing Origin header"));
  if (!is_text(*origin)) return std::unexpected(std::string("Origin header value must be a string"));
  head.origin_url = parse_caller_address(*origin);
  if (!head.origin_url) return std::unexpected(std::string("Origin header is not a valid URL"));
  // The text as sent is kept beside the parsed address.
  head.origin = *origin;

  auto callback = number_header(headers, kCallbackHeader);
  if (!callback) return std::unexpected(callback.error());
  head.callback = *callback;
  auto error = number_header(headers, kErrorHeader);
  if (!error) return std::unexpected(error.error());
  head.error = *error;
  // A type without a body reader is the body's failure, so it comes after the
  // headers; it is still known without touching the body.
  if (unreadable_type) return std::unexpected("content type " + *unreadable_type + " is not implemented");
  return head;
}

// readable counts the bytes that may be read from the start of body, the body included. The JSON
// reader copies the text unless enough padding follows it, so 0 is a valid answer and costs a
// copy.
std::expected<IpcPayload, std::string> parse_ipc_body(IpcBodyKind kind, std::span<const std::uint8_t> body,
                                                      std::size_t readable) {
  IpcPayload payload;
  // Checked before either kind is copied or parsed; a body of exactly the limit passes.
  if (body.size() > kMaxIpcBodyBytes) return std::unexpected(std::string(kBodyTooLargeText));
  if (kind == IpcBodyKind::Raw) {
    // The bytes are set even for an empty body, which tells a raw payload from a JSON one.
    payload.bytes.emplace(body.begin(), body.end());
    return payload;
  }
  auto parsed =
      read_json_document(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), readable);
  if (!parsed) return std::unexpected(std::string("request body is not valid JSON"));
  payload.args = std::move(*parsed);
  return payload;
}

} // namespace shell
