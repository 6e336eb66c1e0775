// An auth API reply: the first two bytes choose the status and whether the
// body arrived whole, the rest is the body. 401 and 403 are refusals, other
// statuses outside 2xx are unavailable, and a whole 2xx body is read exactly
// when it is a JSON text (no byte-order mark, no NUL byte), with nlohmann's
// value.
#include "fuzz_support.hpp"
#include "shared_signin/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 299, 199, 300, 301, 400, 401, 403, 404, 500, 503, 0, -1, 1000};
  shared_signin::HttpReply reply;
  reply.status = data[0] < 16 * 8 ? kStatuses[data[0] % 16] : static_cast<long>(data[0]) * 3;
  reply.body_complete = data[1] & 1;
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  auto value = shared_signin::read_signin_reply(reply);
  using Kind = shared_signin::ReplyErrorKind;
  auto expect_error = [&](Kind kind, const char* what) {
    if (value || value.error() != kind) fuzz::report("fuzz_auth_reply", what, std::to_string(reply.status), reply.body);
  };
  if (reply.status == 401 || reply.status == 403) return expect_error(Kind::Rejected, "not a refusal"), 0;
  if (reply.status < 200 || reply.status > 299) return expect_error(Kind::Unavailable, "not unavailable"), 0;
  bool json = reply.body_complete && !reply.body.starts_with("\xEF\xBB\xBF") &&
              reply.body.find('\0') == std::string::npos && nlohmann::json::accept(reply.body);
  if (!json) return expect_error(Kind::BadReply, "read a body that is not a JSON text"), 0;
  if (!value) fuzz::report("fuzz_auth_reply", "refused a JSON body", std::to_string(reply.status), reply.body);
  if (*value != nlohmann::json::parse(reply.body)) fuzz::report("fuzz_auth_reply", "value differs", reply.body);
  return 0;
}
