// The basic URL parser (WHATWG URL Standard), serialisation, origin and the
// URL API's getters and setters.
#include "shell/url.hpp"
#include "url_text.hpp"

#include <array>
#include <cstring>

namespace shell {
namespace {

using namespace url_text;

// The parser's states. A setter passes one of them as the place to start; None stands for "no
// override" and is not a state to run in.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
  None,
};

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

// Compared as a view, so that a scheme of another length costs one comparison.
constexpr std::string_view kFileScheme = "file";

// Expects a lower-case scheme. The size is compared first, so an empty scheme is turned away
// before its first character is read.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name.size() == scheme.size() && s.name[0] == scheme[0] && s.name == scheme) return &s;
  return nullptr;
}

// Nothing for "file", which is special but has no port, and nothing for schemes outside the table.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* s = find_special(scheme);
  if (!s || s->default_port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(s->default_port);
}

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Accepts "C:" and the old form "C|"; the path state rewrites the second into the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter must be the whole segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// An escaped dot counts as a dot, so "%2e" cannot slip past path normalisation.
bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    // Compares up to the size of a, so both must be equally long; the case above ensures 4.
    auto eq = [](std::string_view a, std::string_view b) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != b[i]) return false;
      return true;
    };
    return eq(s, ".%2e") || eq(s, "%2e.");
  }
  if (s.size() == 6) {
    // Lower-casing first matches each mix of cases, such as "%2E%2e".
    for (std::size_t i = 0; i < 6; ++i)
      if (ascii_lower(s[i]) != "%2e%2e"[i]) return false;
    return true;
  }
  return false;
}

void shorten_path(Url& url) {
  if (url.scheme == kFileScheme && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The characters that may end a run in each state; the state's own step
// decides what they mean.
constexpr ByteSet kHostStops(":/?#\\[]");
// The backslash ends a path run for all schemes although it separates segments only in special
// ones; the path state sorts that out.
constexpr EncodeRun kPathRun(PercentEncodeSet::Path, "/\\?#"), kOpaquePathRun(PercentEncodeSet::C0Control, "?# ");
// The end of the authority, or an '@' before it.
constexpr ByteSet kSpecialAuthorityStops("/?#\\@"), kAuthorityStops("/?#@");

// With a state override the parser may also stop early with Ok; a setter
// keeps whatever it had changed by then, as the standard's setters do.
enum class Outcome { Ok, Failure };

// A state machine that writes straight into url_ while it walks the input. A failure can therefore
// leave url_ partly changed, which parse_url hides by dropping the record. The input is held as a
// view and url_ and base_ by address, so they must outlive the parser.
class Parser {
public:
  Parser(std::string_view input, const Url* base, Url& url, State override_state)
      : in_(input), base_(base), url_(url), override_(override_state) {}

  Outcome run();
  // Why the last run failed.
  std::string& error() { return error_; }

private:
  // Gives -1 outside the input. The cast to unsigned char keeps bytes from 0x80 up from turning
  // negative and being taken for the end.
  int c() const { return p_ < static_cast<std::ptrdiff_t>(in_.size()) && p_ >= 0 ? static_cast<unsigned char>(in_[p_]) : -1; }
  // What follows the current character, not including it; empty at the end.
  std::string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(p_ + 1);
    return from <= in_.size() ? in_.substr(from) : std::string_view{};
  }
  bool has_override() const { return override_ != State::None; }
  bool special() const { return find_special(url_.scheme) != nullptr; }
  Outcome failure(std::string message) {
    error_ = std::move(message);
    return Outcome::Failure;
  }
  static std::string host_error(const std::expected<std::string, UrlError>& host) {
    return "invalid host: " + host.error().message;
  }
  // Where the run of characters from `from` ends: at the first of `stops`, or
  // at the end of the input. States whose characters only pass through take
  // such a run at once instead of one character per turn of the loop.
  std::size_t run_end(std::ptrdiff_t from, const ByteSet& stops) const {
    std::size_t at = static_cast<std::size_t>(from);
    while (at < in_.size() && !stops.has[static_cast<unsigned char>(in_[at])]) ++at;
    return at;
  }
  // The host and query states only collect input, so they leave it where it
  // is: a run from the current character up to `to` is skipped, and the text
  // collected so far is the buffer (empty but for odd paths into the state)
  // followed by the input from the first skipped character up to here.
  void skip_run(std::size_t to) {
    // Later skips keep the first start, so the run covers all that was passed over since then.
    if (run_from_ == std::string_view::npos) run_from_ = static_cast<std::size_t>(p_);
    // One short of the target, because the main loop adds one after the turn.
    p_ = static_cast<std::ptrdiff_t>(to) - 1;
  }
  // Must be called while p_ still stands on the character that ended the run, since the run is
  // measured up to p_. The view it returns ends with the next change to the buffer.
  std::string_view collected() {
    std::string_view run;
    if (run_from_ != std::string_view::npos) run = in_.substr(run_from_, static_cast<std::size_t>(p_) - run_from_);
    if (buffer_.empty()) return run;
    buffer_.append(run);
    // The run is now in the buffer; forgetting its start keeps a second call from adding it again.
    run_from_ = std::string_view::npos;
    return buffer_;
  }
  void clear_collected() {
    buffer_.clear();
    run_from_ = std::string_view::npos;
  }
  // Looks ahead from the current character without moving.
  bool has_at_sign_in_authority(bool is_special) const {
    std::size_t end = run_end(p_, is_special ? kSpecialAuthorityStops : kAuthorityStops);
    return end < in_.size() && in_[end] == '@';
  }

  std::string_view in_;
  const Url* base_;
  Url& url_;
  State override_;
  // Signed, because stepping back from the first character makes it -1 until the loop adds one.
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  // Start of the skipped run in in_; npos while there is none.
  std::size_t run_from_ = std::string_view::npos;
  std::string error_;
};

// Each turn handles one character or run, or the end of the input as -1. A state that wants the
// next one to see the same character steps p_ back, and the loop's increment undoes it. This works
// at the end too: after a step back the position is inside the input again, so one more turn sees
// -1.
Outcome Parser::run() {
  State state = has_override() ? override_ : State::SchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // A cached answer that has to be refreshed wherever url_.scheme is assigned.
  bool is_special = special();

  for (;; ++p_) {
    const int ch = c();
    switch (state) {
    case State::SchemeStart:
      if (ch != -1 && is_ascii_alpha(static_cast<char>(ch))) {
        buffer_ += ascii_lower(static_cast<char>(ch));
        state = State::Scheme;
      } else if (!has_override()) {
        state = State::NoScheme;
        --p_;
      } else {
        return failure("invalid scheme");
      }
      break;

    case State::Scheme:
      if (ch != -1 && is_scheme_char(static_cast<char>(ch))) {
        // Takes all scheme characters in one turn and stops on the first other one, usually the
        // ':'.
        std::size_t from = static_cast<std::size_t>(p_), to = from;
        while (to < in_.size() && is_scheme_char(in_[to])) ++to;
        std::size_t at = buffer_.size();
        buffer_.append(in_, from, to - from);
        for (; at < buffer_.size(); ++at) buffer_[at] = ascii_lower(buffer_[at]);
        p_ = static_cast<std::ptrdiff_t>(to) - 1;
      } else if (ch == ':') {
        if (has_override()) {
          bool buffer_special = find_special(buffer_) != nullptr;
          // A setter may not move a URL between special and other schemes: "http" to "foo" changes
          // nothing and still counts as Ok.
          if (is_special != buffer_special) return Outcome::Ok;
          // A file URL has no place for credentials or a port.
          if ((url_.includes_credentials() || url_.port) && buffer_ == kFileScheme) return Outcome::Ok;
          // Other special schemes need a host, so a file URL without one keeps its scheme.
          if (url_.scheme == kFileScheme && url_.host && url_.host->empty()) return Outcome::Ok;
        }
        url_.scheme = buffer_;
        is_special = special();
        if (has_override()) {
          // The port may be the default of the new scheme: port 443 kept under "http" disappears
          // on the change to "https".
          if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
          return Outcome::Ok;
        }
        buffer_.clear();
        if (url_.scheme == kFileScheme) {
          state = State::File;
        } else if (is_special && base_ && base_->scheme == url_.scheme) {
          state = State::SpecialRelativeOrAuthority;
        } else if (is_special) {
          state = State::SpecialAuthoritySlashes;
        } else if (!remaining().empty() && remaining()[0] == '/') {
          state = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path = true;
          // The opaque path state appends to path[0], so that element has to exist.
          url_.path.assign(1, std::string());
          state = State::OpaquePath;
        }
      } else if (!has_override()) {
        // No ':' came, so this was not a scheme. "foo/bar" is read again from its start as a
        // relative reference; -1 becomes 0 on the next turn.
        buffer_.clear();
        state = State::NoScheme;
        p_ = -1;
      } else {
        return failure("invalid scheme");
      }
      break;

    case State::NoScheme:
      // A base with an opaque path, such as "mailto:x", has no segments to resolve against, so it
      // accepts only a new fragment.
      if (!base_ || (base_->opaque_path && ch != '#')) {
        return failure("relative URL without a base");
      } else if (base_->opaque_path && ch == '#') {
        url_.scheme = base_->scheme;
        is_special = special();
        url_.path = base_->path;
        url_.opaque_path = true;
        url_.query = base_->query;
        url_.fragment = std::string();
        state = State::Fragment;
      } else if (base_->scheme != kFileScheme) {
        state = State::Relative;
        --p_;
      } else {
        state = State::File;
        --p_;
      }
      break;

    case State::SpecialRelativeOrAuthority:
      if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state = State::Relative;
        --p_;
      }
      break;

    case State::PathOrAuthority:
      if (ch == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --p_;
      }
      break;

    case State::Relative:
      url_.scheme = base_->scheme;
      is_special = special();
      if (ch == '/' || (is_special && ch == '\\')) {
        state = State::RelativeSlash;
      } else {
        // Everything but the fragment comes from the base first, and the branches below then
        // replace what the input overrides. An empty input takes none of them and keeps the base's
        // query.
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        url_.path = base_->path;
        url_.opaque_path = base_->opaque_path;
        url_.query = base_->query;
        if (ch == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (ch != -1) {
          url_.query.reset();
          // A relative path replaces the last segment: "b" against "/a/c" gives "/a/b".
          shorten_path(url_);
          state = State::Path;
          --p_;
        }
      }
      break;

    case State::RelativeSlash:
      if (is_special && (ch == '/' || ch == '\\')) {
        // Two slashes start a new authority, so nothing but the scheme comes from the base.
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (ch == '/') {
        state = State::Authority;
      } else {
        // One slash keeps the base's authority; the path is not copied, so it starts empty.
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        state = State::Path;
        --p_;
      }
      break;

    case State::SpecialAuthoritySlashes:
      if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state = State::SpecialAuthorityIgnoreSlashes;
        --p_;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state = State::Authority;
        --p_;
      }
      break;

    case State::Authority:
      // Without an '@' before the authority ends there are no credentials, and
      // the host state reads the same characters again: go there at once.
      if (!at_sign_seen && buffer_.empty() && !has_at_sign_in_authority(is_special)) {
        state = State::Host;
        --p_;
      } else if (ch == '@') {
        // An earlier '@' turned out to belong to the credentials and is put back in escaped form:
        // "a@b@h" gives the user name "a%40b" and the host "h".
        if (at_sign_seen) buffer_.insert(0, "%40");
        at_sign_seen = true;
        // Everything up to the first ':' is the user name, the rest the password.
        std::string_view buf = buffer_;
        // Once the password has begun, further colons are part of it, so none is looked for.
        std::size_t colon = password_token_seen ? 0 : buf.find(':');
        if (password_token_seen) {
          percent_encode_append(url_.password, buf, PercentEncodeSet::Userinfo);
        } else if (colon == std::string_view::npos) {
          percent_encode_append(url_.username, buf, PercentEncodeSet::Userinfo);
        } else {
          password_token_seen = true;
          percent_encode_append(url_.username, buf.substr(0, colon), PercentEncodeSet::Userinfo);
          percent_encode_append(url_.password, buf.substr(colon + 1), PercentEncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (is_special && ch == '\\')) {
        if (at_sign_seen && buffer_.empty()) return failure("credentials without a host");
        // Goes back over the buffered characters so that the host state reads them itself. With
        // "h" in the buffer p_ drops by 2, and the loop's increment puts it on the 'h'. The buffer
        // holds unescaped input here, so its size matches the distance.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state = State::Host;
      } else {
        buffer_ += static_cast<char>(ch);
      }
      break;

    case State::Host:
    case State::Hostname:
      if (has_override() && url_.scheme == kFileScheme) {
        // Reached from a setter. File URLs have their own host state, which knows no port and
        // permits an empty host.
        --p_;
        state = State::FileHost;
      } else if (ch == ':' && !inside_brackets) {
        std::string_view text = collected();
        if (text.empty()) return failure("missing host");
        // The hostname setter refuses "h:80" before the host is assigned, so the URL stays as it
        // was.
        if (override_ == State::Hostname) return failure("hostname with a port");
        auto host = parse_host(text, !is_special);
        if (!host) return failure(host_error(host));
        url_.host = std::move(*host);
        clear_collected();
        state = State::Port;
      } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (is_special && ch == '\\')) {
        // Read before the step back below, which would cut the last character off the run.
        std::string_view text = collected();
        --p_;
        if (is_special && text.empty()) return failure("missing host");
        // Credentials or a port make no sense without a host, so a setter may not empty it while
        // they are there.
        if (has_override() && text.empty() && (url_.includes_credentials() || url_.port))
          return failure("missing host");
        auto host = parse_host(text, !is_special);
        if (!host) return failure(host_error(host));
        url_.host = std::move(*host);
        clear_collected();
        state = State::PathStart;
        // A setter changes the host and leaves the path alone, whatever follows in the value.
        if (has_override()) return Outcome::Ok;
      } else {
        // Up to the next character that may end the host or open or close
        // brackets, nothing needs a look.
        if (ch == '[') inside_brackets = true;
        // Inside brackets a ':' belongs to an IPv6 address and does not start a port.
        if (ch == ']') inside_brackets = false;
        // The search starts after the current character, so a stop without meaning here, such as a
        // ':' in brackets, is itself taken and the parser moves on.
        skip_run(run_end(p_ + 1, kHostStops));
      }
      break;

    case State::Port:
      if (ch != -1 && is_ascii_digit(static_cast<char>(ch))) {
        buffer_ += static_cast<char>(ch);
      } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (is_special && ch == '\\') || has_override()) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after each digit, so the sum cannot overflow: it is at most 65535 * 10 + 9 =
            // 655359 before it is refused.
            if (port > 65535) return failure("port out of range");
          }
          if (default_port(url_.scheme) == port)
            url_.port.reset();
          else
            url_.port = static_cast<std::uint16_t>(port);
          buffer_.clear();
          if (has_override()) return Outcome::Ok;
        }
        // No digits came before the end or the first other character; the old port stays.
        if (has_override()) return failure("invalid port");
        state = State::PathStart;
        --p_;
      } else {
        return failure("invalid port");
      }
      break;

    case State::File:
      // Assigned here as well because a relative reference against a file base arrives without a
      // scheme of its own.
      url_.scheme = "file";
      is_special = true;
      // A file URL has a host even when it is empty, which is what makes the serialiser write
      // "//".
      url_.host = std::string();
      if (ch == '/' || ch == '\\') {
        state = State::FileSlash;
      } else if (base_ && base_->scheme == kFileScheme) {
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (ch == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (ch != -1) {
          url_.query.reset();
          if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p_))))
            shorten_path(url_);
          else
            url_.path.clear();
          state = State::Path;
          --p_;
        }
      } else {
        state = State::Path;
        --p_;
      }
      break;

    case State::FileSlash:
      if (ch == '/' || ch == '\\') {
        state = State::FileHost;
      } else {
        if (base_ && base_->scheme == kFileScheme) {
          url_.host = base_->host;
          if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p_))) && !base_->path.empty() &&
              is_normalized_windows_drive_letter(base_->path[0]))
            url_.path.push_back(base_->path[0]);
        }
        state = State::Path;
        --p_;
      }
      break;

    case State::FileHost:
      if (ch == -1 || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
        --p_;
        if (!has_override() && is_windows_drive_letter(buffer_)) {
          // The buffer is kept: the path state takes it as the first segment.
          state = State::Path;
        } else if (buffer_.empty()) {
          url_.host = std::string();
          if (has_override()) return Outcome::Ok;
          state = State::PathStart;
        } else {
          auto host = parse_host(buffer_, !is_special);
          if (!host) return failure(host_error(host));
          if (*host == "localhost") host->clear();
          url_.host = std::move(*host);
          if (has_override()) return Outcome::Ok;
          buffer_.clear();
          state = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(ch);
      }
      break;

    case State::PathStart:
      if (is_special) {
        state = State::Path;
        if (ch != '/' && ch != '\\') --p_;
      } else if (!has_override() && ch == '?') {
        url_.query = std::string();
        state = State::Query;
      } else if (!has_override() && ch == '#') {
        url_.fragment = std::string();
        state = State::Fragment;
      } else if (ch != -1) {
        state = State::Path;
        if (ch != '/') --p_;
      } else if (has_override() && !url_.host) {
        // Without a host, an emptied path keeps one empty segment and reads as "/".
        url_.path.emplace_back();
      }
      break;

    case State::Path: {
      bool slash = ch == '/' || (is_special && ch == '\\');
      // With an override '?' and '#' do not end the path; the pathname setter takes them as path
      // text.
      if (ch == -1 || slash || (!has_override() && (ch == '?' || ch == '#'))) {
        if (is_double_dot(buffer_)) {
          shorten_path(url_);
          // Dots at the end still name a directory, so an empty segment keeps the slash: "/a/b/.."
          // gives "/a/", and "/a/." does too.
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path.emplace_back();
        } else {
          // Applies to the first segment of a file path alone: "C|" is stored as "C:".
          if (url_.scheme == kFileScheme && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          // Most paths have a few segments: one allocation instead of three.
          if (url_.path.capacity() == 0) url_.path.reserve(4);
          url_.path.push_back(std::move(buffer_));
        }
        // Needed even after the move above, which leaves the buffer in an unspecified state.
        buffer_.clear();
        if (ch == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        }
      } else {
        std::size_t taken = percent_encode_run(buffer_, in_.substr(static_cast<std::size_t>(p_)), kPathRun);
        // One less than was taken, as the loop adds one. At least one byte has to be taken, or p_
        // would come back to the same character.
        p_ += static_cast<std::ptrdiff_t>(taken) - 1;
      }
      break;
    }

    case State::OpaquePath:
      if (ch == '?') {
        url_.query = std::string();
        state = State::Query;
      } else if (ch == '#') {
        url_.fragment = std::string();
        state = State::Fragment;
      } else if (ch == ' ') {
        // A space before the query or fragment is encoded so that it survives
        // a later removal of what follows it.
        std::string_view rest = remaining();
        if (!rest.empty() && (rest[0] == '?' || rest[0] == '#'))
          url_.path[0] += "%20";
        else
          url_.path[0] += ' ';
      } else if (ch != -1) {
        std::size_t taken = percent_encode_run(url_.path[0], in_.substr(static_cast<std::size_t>(p_)),
                                               kOpaquePathRun);
        p_ += static_cast<std::ptrdiff_t>(taken) - 1;
      }
      break;

    case State::Query:
      if ((!has_override() && ch == '#') || ch == -1) {
        if (!url_.query) url_.query = std::string();
        // Encoded in one go at the end of the query, so the collected text is still the raw input.
        percent_encode_append(*url_.query, collected(), is_special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
        clear_collected();
        if (ch == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        }
      } else {
        // The search starts after p_ because a '#' at p_ gets here only with an override, where it
        // is part of the query.
        std::size_t hash = in_.find('#', static_cast<std::size_t>(p_) + 1);
        skip_run(hash == std::string_view::npos ? in_.size() : hash);
      }
      break;

    case State::Fragment:
      if (ch != -1) {
        if (!url_.fragment) url_.fragment = std::string();
        percent_encode_append(*url_.fragment, in_.substr(static_cast<std::size_t>(p_)), PercentEncodeSet::Fragment);
        // The fragment runs to the end of the input, so the next turn sees -1 and the loop ends.
        p_ = static_cast<std::ptrdiff_t>(in_.size()) - 1;
      }
      break;

    case State::None:
      return failure("invalid state");
    }
    // Tested after the turn and not before it, so that each state gets to see the end of the
    // input.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return Outcome::Ok;
}

bool is_c0_or_space(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

// What the cleaning of an input has to do: most inputs are ASCII without a
// tab or newline, and one pass, eight bytes at a time, tells them apart.
struct InputScan {
  bool non_ascii = false;
  bool tab_or_newline = false;
};

InputScan scan_input(std::string_view s) {
  // One byte value repeated eight times: ones scales a constant to all bytes of a word, highs
  // picks the top bit of each, which is set in non-ASCII bytes.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  InputScan scan;
  auto look_at = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      auto b = static_cast<unsigned char>(s[k]);
      if (b >= 0x80) scan.non_ascii = true;
      if (b == '\t' || b == '\n' || b == '\r') scan.tab_or_newline = true;
    }
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since the text may lie at any alignment.
    std::memcpy(&w, s.data() + i, 8);
    if (w & highs) scan.non_ascii = true;
    // Tab, LF and CR are below 0x0E: a word with no byte below that (this
    // test never misses one) has none of them, and the rare word that has
    // one is looked at byte by byte.
    if (((w - ones * 0x0E) & ~w & highs) != 0) look_at(i, i + 8);
    // Both answers are known, so the rest need not be read.
    if (scan.non_ascii && scan.tab_or_newline) return scan;
  }
  // The last bytes, at most seven, that do not fill a word.
  look_at(i, s.size());
  return scan;
}

// Input with tabs and newlines removed and, when it is fresh input, leading
// and trailing C0 controls and spaces trimmed; ill-formed UTF-8 is repaired.
// Uses storage only when the input needs changing.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  // Setters do not trim: a space in the value they are given is part of it.
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  InputScan scan = scan_input(input);
  std::optional<std::string> repaired;
  if (scan.non_ascii) repaired = repair_utf8(input);
  if (!scan.tab_or_newline) {
    if (!repaired) return input;
    storage = std::move(*repaired);
    return storage;
  }
  // Characters are dropped from the repaired text if there is one, so both changes are in the
  // result. The view returned leads into either the caller's input or storage, and both have to
  // outlive it.
  std::string_view source = repaired ? std::string_view(*repaired) : input;
  std::string out;
  out.reserve(source.size());
  for (char ch : source)
    if (ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  storage = std::move(out);
  return storage;
}

Outcome run_parser(std::string_view input, const Url* base, Url& url, State override_state,
                   std::string* error = nullptr) {
  // Lives until the parser is done, as the cleaned view may point into it.
  std::string storage;
  std::string_view cleaned = clean_input(input, override_state == State::None, storage);
  Parser parser(cleaned, base, url, override_state);
  Outcome outcome = parser.run();
  // The setters pass no error and drop the outcome as well; parse_url asks for the text.
  if (outcome == Outcome::Failure && error) *error = std::move(parser.error());
  return outcome;
}

// The guard shared by the user name, password and port setters, which do nothing when it holds.
bool cannot_have_credentials_or_port(const Url& url) {
  return !url.host || url.host->empty() || url.scheme == kFileScheme;
}

} // namespace

bool Url::is_special() const { return find_special(scheme) != nullptr; }

std::string Url::serialize(bool exclude_fragment) const {
  std::string out;
  // An estimate for the start of the URL; the string grows if the rest needs more.
  out.reserve(scheme.size() + 3 + (host ? host->size() : 0) + 16);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps a path that starts with an empty segment from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (!exclude_fragment && fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL carries another URL as its path and takes that one's origin, for http and https
    // alone. The inner scheme cannot be "blob" again, so the call goes one level deep.
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  // An opaque origin, which is also the answer for "file".
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  // An opaque path is a single string without a leading slash.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  // The slash goes before each segment, so a last empty one shows as a trailing slash: "a" and ""
  // give "/a/".
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query and a missing one look the same here; serialize() tells them apart.
  if (!query || query->empty()) return {};
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return {};
  return "#" + *fragment;
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  // Built in place, so that the record is not moved once more on the way out.
  std::expected<Url, UrlError> url;
  std::string error;
  if (run_parser(input, base, *url, State::None, &error) == Outcome::Failure)
    return std::unexpected(UrlError{"invalid URL: " + error});
  return url;
}

std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = parse_url(base);
  // The reason why the base failed is not passed on.
  if (!parsed_base) return std::unexpected(UrlError{"invalid base URL"});
  return parse_url(input, &*parsed_base);
}

std::optional<std::string> url_host(const Url& url) { return url.host; }

void url_set_protocol(Url& url, std::string_view value) {
  std::string input(value);
  input += ':';
  run_parser(input, nullptr, url, State::SchemeStart);
}

void url_set_username(Url& url, std::string_view value) {
  if (cannot_have_credentials_or_port(url)) return;
  // Cleared first because the encoder appends; an empty value thus removes the user name.
  url.username.clear();
  percent_encode_append(url.username, value, PercentEncodeSet::Userinfo);
}

void url_set_password(Url& url, std::string_view value) {
  if (cannot_have_credentials_or_port(url)) return;
  url.password.clear();
  percent_encode_append(url.password, value, PercentEncodeSet::Userinfo);
}

void url_set_host(Url& url, std::string_view value) {
  if (url.opaque_path) return;
  // The value may carry a port: "h:8080" sets both. The host is stored before the port is read, so
  // with "h:99999" the host changes and the old port stays.
  run_parser(value, nullptr, url, State::Host);
}

void url_set_hostname(Url& url, std::string_view value) {
  if (url.opaque_path) return;
  run_parser(value, nullptr, url, State::Hostname);
}

void url_set_port(Url& url, std::string_view value) {
  if (cannot_have_credentials_or_port(url)) return;
  // Handled here because the port state treats a value without digits as a failure and would keep
  // the old port.
  if (value.empty()) {
    url.port.reset();
    return;
  }
  run_parser(value, nullptr, url, State::Port);
}

void url_set_pathname(Url& url, std::string_view value) {
  if (url.opaque_path) return;
  // The path state appends segments, so the old ones have to go first.
  url.path.clear();
  run_parser(value, nullptr, url, State::PathStart);
}

void url_set_search(Url& url, std::string_view value) {
  if (value.empty()) {
    url.query.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  // Starts from an empty string because the query state appends to what is there.
  url.query = std::string();
  run_parser(value, nullptr, url, State::Query);
}

void url_set_hash(Url& url, std::string_view value) {
  if (value.empty()) {
    url.fragment.reset();
    return;
  }
  // One '#' is the separator; a second one stays in the fragment.
  if (value.front() == '#') value.remove_prefix(1);
  url.fragment = std::string();
  run_parser(value, nullptr, url, State::Fragment);
}

} // namespace shell
