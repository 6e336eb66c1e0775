// A page call as the IPC scheme delivers it: path, header lines ("Name: value"
// separated by line feeds) and body, split at NUL bytes. Every answer is a head
// or a UTF-8 error text; a head's command is UTF-8 and its origin parses.
#include "fuzz_support.hpp"
#include "shell/ipc_request.hpp"
#include "shell/url.hpp"

// Cuts the input into path, header lines and body and runs three pieces of the IPC code on them in
// turn: the lossy UTF-8 conversion, the head parser and the body parser. There is no reference
// parser to compare with, so the checks are properties that must hold for any input. The body is
// parsed whether or not the head was accepted, so a bad path or header does not keep the fuzzer
// from reaching the body code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(data, size, 3);
  std::string_view path = parts[0];
  shell::IpcHeaders headers;
  if (parts.size() > 1) {
    std::string_view lines = parts[1];
    while (!lines.empty()) {
      auto end = lines.find('\n');
      // Without a line feed, end is npos and substr takes all that remains. The next line then
      // empties the rest, which ends the loop.
      std::string_view line = lines.substr(0, end);
      lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      // One blank is removed at most, so further blanks reach the parser as part of the value.
      if (value.starts_with(' ')) value.remove_prefix(1);
      // Repeated and empty names are passed on in input order, so the parser meets those too.
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  std::string_view body = parts.size() > 2 ? parts[2] : std::string_view();

  std::string lossy = shell::utf8_lossy(path);
  if (!fuzz::valid_utf8(lossy)) fuzz::report("fuzz_ipc_request", "utf8_lossy gave invalid UTF-8", path, lossy);
  // Together with the check above: the result is always valid, and text that was valid already
  // comes back unchanged.
  if (fuzz::valid_utf8(path) && lossy != path) fuzz::report("fuzz_ipc_request", "utf8_lossy changed valid text", path, lossy);

  auto head = shell::parse_ipc_request_head(path, headers);
  if (!head) {
    if (!fuzz::valid_utf8(head.error())) fuzz::report("fuzz_ipc_request", "head error text is not UTF-8", head.error());
  } else {
    if (!fuzz::valid_utf8(head->command)) fuzz::report("fuzz_ipc_request", "command is not UTF-8", head->command);
    if (!shell::parse_url(head->origin)) fuzz::report("fuzz_ipc_request", "origin does not parse", head->origin);
  }
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // The same bytes go through both kinds. JSON may be refused with a readable error, but a raw
  // body has no syntax to violate, so refusing one is reported.
  for (auto kind : {shell::IpcBodyKind::Json, shell::IpcBodyKind::Raw}) {
    auto payload = shell::parse_ipc_body(kind, span);
    if (!payload) {
      if (!fuzz::valid_utf8(payload.error())) fuzz::report("fuzz_ipc_request", "body error text is not UTF-8", payload.error());
      if (kind == shell::IpcBodyKind::Raw) fuzz::report("fuzz_ipc_request", "raw body refused", body);
    } else if (kind == shell::IpcBodyKind::Raw) {
      // The presence of the bytes is tested before they are read, and the four-iterator comparison
      // catches a changed length as well as changed content.
      if (!payload->bytes || !std::equal(payload->bytes->begin(), payload->bytes->end(), span.begin(), span.end()))
        fuzz::report("fuzz_ipc_request", "raw body changed", body);
    }
  }
  return 0;
}
