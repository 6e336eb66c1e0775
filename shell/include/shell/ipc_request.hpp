// Reading a page call that arrives as an HTTP request on the IPC scheme. Pure
// functions over the request's parts, so that every malformed form can be
// checked without a web view.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/json_reader.hpp"

namespace shell {

struct Url;

// The shell's own request and answer headers, shared with the page-side API.
inline constexpr std::string_view kInvokeKeyHeader = "Shell-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Shell-Callback";
inline constexpr std::string_view kErrorHeader = "Shell-Error";
inline constexpr std::string_view kResponseHeader = "Shell-Response";  // "ok" or "error"

// Bodies above this size are refused before they are read to the end. An
// update chunk (1 MiB of data as base64 inside JSON) fits many times over.
inline constexpr std::size_t kMaxIpcBodyBytes = 64u << 20;

enum class IpcMethod { Preflight, Post, NotAllowed };
IpcMethod classify_ipc_method(std::string_view method);

inline constexpr std::string_view kMethodNotAllowedText = "only POST and OPTIONS are allowed";
inline constexpr std::string_view kNoWebviewText = "failed to acquire webview reference";
inline constexpr std::string_view kBodyTooLargeText = "request body is too large";

// Request headers in arrival order; names compare without regard to case.
using IpcHeaders = std::vector<std::pair<std::string, std::string>>;
const std::string* find_ipc_header(const IpcHeaders& headers, std::string_view name);

enum class IpcBodyKind { Json, Raw };

struct IpcRequestHead {
  std::string command;  // percent-decoded, invalid UTF-8 replaced
  IpcBodyKind body_kind = IpcBodyKind::Raw;
  std::string invoke_key;
  std::string origin;
  std::shared_ptr<const Url> origin_url;  // the Origin parsed, for every check that reads it
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
};

// Everything but the body, in the order in which the errors are reported; the
// content type is checked to be one the body reader knows.
std::expected<IpcRequestHead, std::string> parse_ipc_request_head(std::string_view path, const IpcHeaders& headers);

struct IpcPayload {
  JsonDocument args;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// `readable`: how many bytes from body.data() may be read (see read_json_document).
std::expected<IpcPayload, std::string> parse_ipc_body(IpcBodyKind kind, std::span<const std::uint8_t> body,
                                                      std::size_t readable = 0);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace shell
