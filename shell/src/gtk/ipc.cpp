// The invoke bridge: page calls over the IPC scheme and the message channel,
// the invoke key, the call check and the dispatch to the shell's plugins and
// the application's handler.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "app_private.hpp"
#include "shell/json_reader.hpp"
#include "shell/call_check.hpp"
#include "shell/ipc_request.hpp"
#include "shell/url.hpp"

namespace shell {

namespace {

// Carries calls from a page to the commands and answers back, over two entrances: on_ipc_request
// for scheme requests and on_channel_message for script messages. Both check the invoke key, wrap
// their way of answering in an InvokeResponder, and meet in admit_and_dispatch, which runs the
// call check before reading the body and then picks a plugin command or the application's handler.
// Answers to commands leave through reply_to_invoke, from whichever thread they are ready on, and
// are delivered on the main one. Events go the other way, from deliver_event into the pages whose
// listeners are recorded in WindowState.
constexpr std::string_view kChannelName = "shellIpc";
constexpr std::string_view kKeyMember = "invokeKey";
constexpr std::size_t kMaxDroppedCalls = 64;
constexpr std::string_view kDroppedText = "call dropped";
constexpr std::string_view kResentText = "call already received on the IPC scheme";
// The calls a navigation can cancel are the few still in flight; a page's
// older calls need not be remembered.
constexpr std::size_t kRememberedSchemeCalls = 256;

// ---- answers on the IPC scheme ----------------------------------------------

// An answer's head and body, pointing at texts that live until it is sent: the
// head is written straight into the response's own headers.
struct SchemeAnswer {
  struct Field {
    const char* name;
    const char* value;
  };
  guint status = 200;
  const char* content_type = "text/plain";
  std::string_view body;
  // add does not check the bound, so the array must have room for the longest answer. Today that
  // is four: the ok/error header or Access-Control-Allow-Headers, plus the three from add_cors.
  // Raise the size before adding more than one further header to an answer.
  std::array<Field, 5> headers{};
  std::size_t header_count = 0;
  void add(const char* name, const char* value) { headers[header_count++] = {name, value}; }
};

const char* response_header_name() {
  // SchemeAnswer stores bare pointers, so the name needs a terminated text that outlives each
  // answer; the static string gives one for the life of the process.
  static const std::string name(kResponseHeader);
  return name.c_str();
}

void finish_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer) {
  // The body is copied because answer.body is only a view, usually of a string local to the
  // deliver function, while WebKit reads the stream after this call has returned. g_free releases
  // the copy with the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                                             gssize(answer.body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (std::size_t i = 0; i < answer.header_count; ++i)
    soup_message_headers_append(headers, answer.headers[i].name, answer.headers[i].value);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// CORS headers: the page reads an answer only when its own origin is echoed.
void add_cors(SchemeAnswer& answer, const std::string* origin) {
  if (origin && !origin->empty()) {
    answer.add("Access-Control-Allow-Origin", origin->c_str());
    // The answer differs by origin, so a cache must not serve one origin's copy to another.
    answer.add("Vary", "Origin");
  }
  // Without this header a cross-origin script could not read the header that says ok or error.
  answer.add("Access-Control-Expose-Headers", response_header_name());
}

// Sends a transport failure: status, text, CORS headers and nothing else.
void finish_with_error(WebKitURISchemeRequest* request, guint status, std::string_view text,
                       const std::string* origin, const char* allow_headers = nullptr) {
  SchemeAnswer a;
  a.status = status;
  a.body = text;
  add_cors(a, origin);
  if (allow_headers) a.add("Access-Control-Allow-Headers", allow_headers);
  finish_request(request, a);
}

std::string dump(const nlohmann::json& value) {
  // Most answers are null; its text needs no serializer (which reads the locale).
  if (value.is_null()) return "null";
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw, and an answer or event would be lost to one bad byte.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One line, bounded, no control characters: page-supplied text in a diagnostic.
std::string printable(std::string_view s) {
  std::string out;
  // The limit counts bytes: a text of 250 bytes comes out as its first 200 followed by three dots,
  // one of exactly 200 unchanged. Line breaks become question marks, so page text cannot start a
  // diagnostic line of its own.
  for (unsigned char c : s.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  if (s.size() > 200) out += "...";
  return out;
}

bool same_key(std::string_view a, std::string_view b) {
  // The comparison takes the same time wherever the texts differ.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Keeps the call's way of answering instead of using it, so the page's promise stays pending.
// finish_later must own what it needs, since it may run much later: when newer dropped calls push
// it out, or at shutdown from finish_dropped_calls.
void drop_call(App& app, std::string_view command, std::string_view origin, std::function<void()> finish_later) {
  std::fprintf(stderr, "[shell] invoke key mismatch for command %s from %s; call dropped\n",
               printable(command).c_str(), printable(origin).c_str());
  app.dropped_calls.push_back(std::move(finish_later));
  while (app.dropped_calls.size() > kMaxDroppedCalls) {
    // With 64 calls held, a 65th makes the oldest finish with its error. It is taken off the queue
    // before it runs, so the queue no longer refers to it while WebKit is being called.
    auto oldest = std::move(app.dropped_calls.front());
    app.dropped_calls.pop_front();
    oldest();
  }
}

// ---- plugins -------------------------------------------------------------------

using PluginCommand = void (*)(Invoke&);
struct PluginEntry {
  std::string_view plugin, command;
  PluginCommand run;
};

void reply_null(Invoke& invoke) { reply_to_invoke(invoke, nlohmann::json(nullptr)); }

// On a missing or unfit argument this answers the call itself, so the caller has only to return.
// Callers chain it with ||, which stops at the first failure.
template <class T>
bool read_arg(Invoke& invoke, std::string_view key, T& out) {
  auto v = invoke_arg<T>(invoke, key);
  if (!v) {
    reply_to_invoke(invoke, std::unexpected(v.error()));
    return false;
  }
  out = std::move(*v);
  return true;
}

void event_listen(Invoke& invoke) {
  std::string event;
  std::uint64_t handler = 0;
  if (!read_arg(invoke, "event", event) || !read_arg(invoke, "handler", handler)) return;
  auto state = invoke.window.state();
  if (!state || !state->alive) return reply_to_invoke(invoke, std::unexpected(std::string(kWindowGone)));
  // Ids are kept in a set, so registering the same handler twice for an event still delivers it
  // once. The id sent back is the number event_unlisten expects as eventId.
  state->listeners[event].insert(handler);
  reply_to_invoke(invoke, nlohmann::json(handler));
}

void event_unlisten(Invoke& invoke) {
  std::string event;
  std::uint64_t id = 0;
  if (!read_arg(invoke, "event", event) || !read_arg(invoke, "eventId", id)) return;
  if (auto state = invoke.window.state()) {
    auto it = state->listeners.find(event);
    if (it != state->listeners.end()) {
      it->second.erase(id);
      // Dropping the emptied set keeps the map from growing with event names nobody listens to. An
      // unknown event or id is no error: the call still answers null.
      if (it->second.empty()) state->listeners.erase(it);
    }
  }
  reply_null(invoke);
}

// Declared ahead for the emit commands. payload_text must already be JSON text, and the call
// belongs on the main thread, where the listeners and web views live. Without only_label, each
// window with a listener for the event gets it, the sender's included.
void deliver_event(App& app, const std::string& event, const std::string& payload_text,
                   std::optional<std::string_view> only_label);

void event_emit(Invoke& invoke) {
  std::string event;
  std::optional<nlohmann::json> payload;
  if (!read_arg(invoke, "event", event) || !read_arg(invoke, "payload", payload)) return;
  // A payload left out is delivered as null. The script call is issued before the reply, and the
  // reply says nothing of whether a page was listening.
  deliver_event(*invoke.app, event, dump(payload.value_or(nullptr)), std::nullopt);
  reply_null(invoke);
}

void event_emit_to(Invoke& invoke) {
  std::string event;
  nlohmann::json target;
  std::optional<nlohmann::json> payload;
  if (!read_arg(invoke, "target", target) || !read_arg(invoke, "event", event) ||
      !read_arg(invoke, "payload", payload))
    return;
  // A target is a label, or an object that names one.
  std::string label;
  if (target.is_string()) label = target.get<std::string>();
  else if (target.is_object() && target.contains("label") && target["label"].is_string())
    label = target["label"].get<std::string>();
  else
    return reply_to_invoke(invoke, std::unexpected("invalid args `target` for command `" + invoke.command +
                                                   "`: expected a label or an object with a label"));
  // A label that matches no window is not an error; the event reaches nobody and the call still
  // answers null.
  deliver_event(*invoke.app, event, dump(payload.value_or(nullptr)), label);
  reply_null(invoke);
}

void app_version(Invoke& i) { reply_to_invoke(i, nlohmann::json(i.app->context.settings.version)); }
void app_name(Invoke& i) { reply_to_invoke(i, nlohmann::json(i.app->context.settings.product_name)); }
void app_identifier(Invoke& i) { reply_to_invoke(i, nlohmann::json(i.app->context.settings.identifier)); }
void app_toolkit_version(Invoke& i) { reply_to_invoke(i, nlohmann::json(std::string(kToolkitVersion))); }
void app_bundle_type(Invoke& i) { reply_null(i); }  // the process does not know how it was packaged
void app_register_listener(Invoke& i) { reply_null(i); }
void app_remove_listener(Invoke& i) { reply_null(i); }
void app_supports_multiple_windows(Invoke& i) { reply_to_invoke(i, nlohmann::json(true)); }

// The shell's own command sets, sorted by plugin and command.
constexpr PluginEntry kPlugins[] = {
    {"app", "bundle_type", app_bundle_type},
    {"app", "identifier", app_identifier},
    {"app", "name", app_name},
    {"app", "register_listener", app_register_listener},
    {"app", "remove_listener", app_remove_listener},
    {"app", "supports_multiple_windows", app_supports_multiple_windows},
    {"app", "toolkit_version", app_toolkit_version},
    {"app", "version", app_version},
    {"event", "emit", event_emit},
    {"event", "emit_to", event_emit_to},
    {"event", "listen", event_listen},
    {"event", "unlisten", event_unlisten},
};

// Chooses who runs an admitted command. Names that start with the plugin prefix are settled here
// against kPlugins and never reach the application's handler; other names go to the handler, whose
// false result means it does not know the command.
void dispatch(Invoke& invoke) {
  const std::string& key = invoke.command;
  constexpr std::string_view prefix = "plugin:";
  if (key.starts_with(prefix)) {
    std::string_view rest = std::string_view(key).substr(prefix.size());
    auto bar = rest.find('|');
    // For "plugin:event|emit_to" rest is "event|emit_to" and the bar is at 5, giving plugin
    // "event" and command "emit_to". Without a bar the whole rest is the plugin and the command is
    // empty, which matches no entry.
    std::string_view plugin = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    bool known_plugin = false;
    for (const auto& entry : kPlugins) {
      if (entry.plugin != plugin) continue;
      // Remembering that the plugin exists lets the error name what is really missing:
      // "plugin:event|nope" reports the command, "plugin:nope|emit" the plugin.
      known_plugin = true;
      if (entry.command == command) return entry.run(invoke);
    }
    if (!known_plugin) return reply_to_invoke(invoke, std::unexpected(plugin_not_found_text(plugin)));
    return reply_to_invoke(invoke, std::unexpected(command_not_found_text(command)));
  }
  bool handled = false;
  if (invoke.app->handler) handled = invoke.app->handler(invoke);
  if (!handled) reply_to_invoke(invoke, std::unexpected(command_not_found_text(key)));
}

// The call check and the dispatch, shared by both transports. `read_body` is
// called only for admitted calls, so a refused call's body is never touched.
// The caller's address is parsed once, by the transport, for every check.
template <class ReadBody, class TransportFailure>
void admit_and_dispatch(App& app, const std::shared_ptr<WindowState>& state, std::string command,
                        std::string_view caller, const Url* caller_url, std::shared_ptr<InvokeResponder> responder,
                        ReadBody&& read_body, TransportFailure&& transport_failure) {
  Invoke invoke;
  invoke.command = std::move(command);
  invoke.window = WindowHandle(state);
  invoke.webview_label = state->label;
  invoke.app = &app;
  // The Invoke shares the responder, so a handler can keep it and answer after this function has
  // returned. When the last holder lets go without answering, the responder's destructor sends an
  // error.
  invoke.responder = responder;

  bool local = is_local_caller(caller, caller_url);
  std::expected<std::vector<const CommandGrant*>, CallRefusal> admitted;
  {
    // The lock covers the check alone and is released before the body is read or the command runs,
    // so a slow command does not hold up other users of the lock.
    std::lock_guard lock(app.permission_mutex);
    admitted = check_call(app.context, invoke.command, state->label, invoke.webview_label, caller_url, local);
  }
  if (!admitted) return reply_to_invoke(invoke, std::unexpected(admitted.error().message));

  auto payload = read_body();
  if (!payload) {
    // Settled by the transport's own error form; the responder stays quiet.
    responder->answered = true;
    return transport_failure(payload.error());
  }
  invoke.args = std::move(payload->args);
  invoke.bytes = std::move(payload->bytes);
  try {
    dispatch(invoke);
  } catch (const std::exception& e) {
    // If the command had answered before it threw, this reply is ignored, because reply_to_invoke
    // lets only the first answer through. Catching here also keeps exceptions from unwinding into
    // WebKit's C code.
    reply_to_invoke(invoke, std::unexpected("command " + invoke.command + " failed: " + e.what()));
  } catch (...) {
    reply_to_invoke(invoke, std::unexpected("command " + invoke.command + " failed"));
  }
}

// ---- the IPC scheme --------------------------------------------------------------

IpcHeaders request_headers(WebKitURISchemeRequest* request) {
  IpcHeaders out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  out.reserve(16);
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<IpcHeaders*>(data)->emplace_back(name ? name : "", value ? value : "");
      },
      &out);
  return out;
}

std::expected<IpcPayload, std::string> read_request_body(WebKitURISchemeRequest* request, IpcBodyKind kind) {
  // Read straight into one buffer that leaves the JSON reader room past the
  // end, so the body is never copied before it is read. The reader copies
  // out what it keeps, so the thread keeps the buffer for the next call while
  // it is no larger than update chunks need; a larger one goes at once.
  constexpr std::size_t kPiece = 65536;
  constexpr std::size_t kKeptCapacity = 4u << 20;
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  thread_local std::size_t kept_capacity = 0;
  // Taking the buffer out of the thread's slot means the error returns below free it, and the next
  // call starts with none. Its capacity is reset in the same step so that the two always agree.
  std::unique_ptr<std::uint8_t[]> body = std::move(kept);
  std::size_t size = 0, capacity = std::exchange(kept_capacity, 0);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream) {
    for (;;) {
      if (capacity - size < kPiece + kJsonReadPadding) {
        // Room for one byte beyond the limit is enough to see it passed.
        std::size_t grown = std::min(std::max(capacity * 2, size + kPiece + kJsonReadPadding),
                                     kMaxIpcBodyBytes + 1 + kJsonReadPadding);
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        // Only the bytes read so far are carried over; the rest of the new buffer is uninitialized
        // and must not be read as body.
        if (size) std::memcpy(larger.get(), body.get(), size);
        body = std::move(larger);
        capacity = grown;
      }
      GError* error = nullptr;
      gssize n = g_input_stream_read(stream, body.get() + size, capacity - size - kJsonReadPadding, nullptr, &error);
      if (n < 0) {
        std::string text = std::string("failed to read the request body: ") + (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(stream);
        return std::unexpected(text);
      }
      if (n == 0) break;
      size += std::size_t(n);
      if (size > kMaxIpcBodyBytes) {
        g_object_unref(stream);
        return std::unexpected(std::string(kBodyTooLargeText));
      }
    }
    g_object_unref(stream);
  }
  // The reader is told the full capacity besides the size, so it knows how much room follows the
  // body. A request without a stream arrives here as an empty span with capacity 0.
  auto payload = parse_ipc_body(kind, std::span<const std::uint8_t>(body.get(), size), capacity);
  if (capacity <= kKeptCapacity) {
    kept = std::move(body);
    kept_capacity = capacity;
  }
  return payload;
}

// What an answer on the scheme needs once the handler has returned.
struct SchemeCall {
  GRef<WebKitURISchemeRequest> request;
  std::string origin;
};

// Runs on the main thread for each request on the IPC scheme. Each early return finishes the
// request with an error or hands it to drop_call, since a request left alone would keep the page
// waiting.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  IpcHeaders headers = request_headers(request);
  const std::string* origin = find_ipc_header(headers, "Origin");
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  switch (classify_ipc_method(method_text ? method_text : "GET")) {
    // The preflight is answered before the window or the key is looked at, because a browser sends
    // it without the call's own header values.
    case IpcMethod::Preflight: return finish_with_error(request, 200, "", origin, "*");
    case IpcMethod::NotAllowed: return finish_with_error(request, 405, kMethodNotAllowedText, origin);
    case IpcMethod::Post: break;
  }
  auto state = window_state_of(webkit_uri_scheme_request_get_web_view(request));
  if (!state) return finish_with_error(request, 500, kNoWebviewText, origin);
  App& app = *state->app;

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto head = parse_ipc_request_head(path ? path : "", headers);
  if (!head) return finish_with_error(request, 500, head.error(), origin);

  // The reference keeps the request alive until the answer, which may come long after this
  // function returns. The origin is moved along with it for the answer's CORS headers.
  auto call = std::make_shared<SchemeCall>(GRef<WebKitURISchemeRequest>::ref(request), std::move(head->origin));
  if (!same_key(head->invoke_key, app.invoke_key)) {
    return drop_call(app, head->command, call->origin, [call] {
      finish_with_error(call->request.get(), 500, kDroppedText, &call->origin);
    });
  }

  // The id is recorded once the key matches and before the call check and body, so a call refused
  // later still counts as received and its resend on the message channel is turned away. With 256
  // held, the oldest goes first.
  if (state->scheme_callbacks.size() == kRememberedSchemeCalls) state->scheme_callbacks.pop_front();
  state->scheme_callbacks.push_back(head->callback);

  auto responder = std::make_shared<InvokeResponder>();
  responder->app = &app;
  responder->command = head->command;
  responder->deliver = [call](const InvokeResult& result) {
    std::string body = result ? dump(*result) : dump(nlohmann::json(result.error()));
    SchemeAnswer a;
    a.content_type = "application/json";
    a.body = body;
    a.add(response_header_name(), result ? "ok" : "error");
    add_cors(a, &call->origin);
    finish_request(call->request.get(), a);
  };
  IpcBodyKind kind = head->body_kind;
  // head->origin was moved into the call, so the caller's address is read from there. The local
  // call pointer keeps it alive for the view and for both functions below, which run before this
  // function returns.
  const SchemeCall& held = *call;
  admit_and_dispatch(
      app, state, std::move(head->command), held.origin, head->origin_url.get(), std::move(responder),
      [request, kind] { return read_request_body(request, kind); },
      [request, &held](std::string_view text) { finish_with_error(request, 500, text, &held.origin); });
}

// ---- the message channel -------------------------------------------------------

struct ChannelReply {
  GRef<JSCContext> context;
  WebKitScriptMessageReply* reply = nullptr;
  // Takes its own reference to both objects, because WebKit lends them only for the length of the
  // signal handler and the answer may come later.
  ChannelReply(JSCContext* ctx, WebKitScriptMessageReply* r)
      : context(GRef<JSCContext>::ref(ctx)), reply(webkit_script_message_reply_ref(r)) {}
  ~ChannelReply() { webkit_script_message_reply_unref(reply); }
  ChannelReply(const ChannelReply&) = delete;
  ChannelReply& operator=(const ChannelReply&) = delete;

  // Every answer is one JSON text: {"ok":value} or {"error":text}, written
  // as the compact dump of that object would be.
  void send(const nlohmann::json& envelope) { send_text(dump(envelope)); }
  void send_ok(const nlohmann::json& value) {
    if (value.is_null()) return send_text("{\"ok\":null}");
    send_text(wrap("{\"ok\":", dump(value)));
  }
  void send_error(std::string_view text) { send_text(wrap("{\"error\":", dump(nlohmann::json(text)))); }

private:
  static std::string wrap(std::string_view open, const std::string& inner) {
    std::string text;
    text.reserve(open.size() + inner.size() + 1);
    text.append(open).append(inner).push_back('}');
    return text;
  }
  void send_text(const std::string& text) { send_text(text.c_str()); }
  void send_text(const char* text) {
    JSCValue* value = jsc_value_new_string(context.get(), text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Takes the payload out of the message, which is not read afterwards.
std::expected<IpcPayload, std::string> channel_payload(nlohmann::json& message) {
  auto it = message.find("payload");
  nlohmann::json value = it == message.end() ? nlohmann::json::object() : std::move(*it);
  bool raw = false;
  if (auto options = message.find("options"); options != message.end() && options->is_object()) {
    if (auto headers = options->find("headers"); headers != options->end() && headers->is_object()) {
      for (auto& [name, v] : headers->items()) {
        // Header names match in either case, the value only in lower case. The value is compared
        // by its start, so parameters after the type do no harm.
        if (v.is_string() && name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0)
          raw = v.get_ref<const std::string&>().starts_with("application/octet-stream");
      }
    }
  }
  if (!raw) {
    // Most calls send no arguments: the shared empty document then serves.
    if (value.is_object() && value.empty()) return IpcPayload{};
    return IpcPayload{JsonDocument(std::move(value)), std::nullopt};
  }
  IpcPayload payload;
  if (!value.is_array()) return std::unexpected(std::string("a bytes payload must be an array of bytes"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    // The array [0, 255] becomes two bytes, while 256, -1, 1.5 or a string in it refuses the whole
    // payload rather than being cut to fit.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return std::unexpected(std::string("a bytes payload must be an array of bytes"));
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  payload.bytes = std::move(bytes);
  return payload;
}

// Reads a message; a failure names what is wrong with it.
std::expected<nlohmann::json, std::string> parse_channel_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::unexpected(std::string("the message is not a JSON text"));
  char* text = jsc_value_to_string(value);
  std::string_view view = text ? text : "";
  if (view.size() > kMaxIpcBodyBytes) {
    g_free(text);
    return std::unexpected(std::string(kBodyTooLargeText));
  }
  auto read = read_json(view);
  // The view points into this text, so it is freed only after the read, and not used again.
  g_free(text);
  if (!read || !read->is_object()) return std::unexpected(std::string("the message is not a JSON object"));
  nlohmann::json message = std::move(*read);
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string("the message has no command text"));
  for (const char* member : {"callback", "error"}) {
    auto it = message.find(member);
    if (it == message.end() || !it->is_number_unsigned())
      return std::unexpected(std::string("the message's ") + member + " is not a callback id");
  }
  auto key = message.find(kKeyMember);
  if (key == message.end() || !key->is_string()) return std::unexpected(std::string("the message has no invoke key"));
  return message;
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  // The handler holds the state weakly; locking it here keeps the state alive until the message is
  // dealt with, even if the command closes the window.
  auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  auto channel = std::make_shared<ChannelReply>(jsc_value_get_context(value), reply);
  if (!state || !state->alive || !state->webview) {
    channel->send_error(kNoWebviewText);
    return TRUE;
  }
  App& app = *state->app;
  std::expected<nlohmann::json, std::string> message;
  try {
    message = parse_channel_message(value);
  } catch (const std::exception& e) {
    message = std::unexpected(std::string("the message could not be read"));
  }
  if (!message) {
    // The page-side API writes this to the page's console.
    channel->send({{"error", "invalid IPC message: " + message.error()}, {"console", true}});
    return TRUE;
  }
  // The caller is the page's address as it is now; it is read only before
  // the command runs (a command may move the page on).
  const char* uri = webkit_web_view_get_uri(state->webview);
  std::string_view caller = uri ? uri : "";
  nlohmann::json& msg = *message;
  // The name is repaired to valid UTF-8 first, so the call check, the diagnostics and the dispatch
  // all see the same text.
  std::string command = utf8_lossy(msg.find("cmd")->get_ref<const std::string&>());
  if (!same_key(msg.find(kKeyMember)->get_ref<const std::string&>(), app.invoke_key)) {
    drop_call(app, command, caller, [channel] { channel->send_error(kDroppedText); });
    return TRUE;
  }
  const auto& sent = state->scheme_callbacks;
  // The page sends a call here again after its scheme request was cancelled. Running it would
  // carry out the command twice, so it gets an error instead; forget_page empties the list for a
  // new document.
  if (std::find(sent.begin(), sent.end(), msg.find("callback")->get<std::uint64_t>()) != sent.end()) {
    channel->send_error(kResentText);
    return TRUE;
  }
  auto caller_url = parse_caller_address(caller);
  auto responder = std::make_shared<InvokeResponder>();
  responder->app = &app;
  responder->command = command;
  responder->deliver = [channel](const InvokeResult& result) {
    if (result) channel->send_ok(*result);
    else channel->send_error(result.error());
  };
  admit_and_dispatch(
      app, state, std::move(command), caller, caller_url.get(), std::move(responder),
      [&msg] { return channel_payload(msg); },
      [channel](std::string_view text) { channel->send_error(text); });
  return TRUE;
}

void delete_weak_state(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

// ---- events into pages -----------------------------------------------------------

void deliver_event(App& app, const std::string& event, const std::string& payload_text,
                   std::optional<std::string_view> only_label) {
  std::vector<std::shared_ptr<WindowState>> targets;
  {
    // The states are copied under the lock and used after it, so no WebKit call is made while it
    // is held, and the shared pointers keep each state alive meanwhile.
    std::lock_guard lock(app.windows_mutex);
    for (auto& [label, state] : app.windows)
      if (!only_label || label == *only_label) targets.push_back(state);
  }
  static constexpr const char* kBody =
      "const s = window.__SHELL__; if (s && typeof s.__deliver === 'function') s.__deliver(ids, event, payload);";
  for (auto& state : targets) {
    if (!state->alive || !state->webview) continue;
    auto it = state->listeners.find(event);
    if (it == state->listeners.end() || it->second.empty()) continue;
    nlohmann::json ids = nlohmann::json::array();
    for (auto id : it->second) ids.push_back(id);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The values travel as named arguments of the script function, not as parts of its source, so
    // quotes in a payload need no escaping. All three arrive as strings; ids 3 and 7 are sent as
    // the text [3,7].
    g_variant_dict_insert(&dict, "ids", "s", ids.dump().c_str());
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(state->webview, kBody, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }
}

} // namespace

// ---- the public side -----------------------------------------------------------

void register_schemes() {
  // The default web context is shared by the whole process and takes each scheme once, so later
  // calls do nothing.
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
  // CORS is needed because pages call this scheme from another origin; the headers from add_cors
  // then decide which page may read an answer.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(kAssetScheme).c_str());
}

void install_page_bridge(const std::shared_ptr<WindowState>& state) {
  // The content manager belongs to this one web view, so the handler knows the caller.
  WebKitUserContentManager* manager = state->content_manager.get();
  std::string name(kChannelName);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_channel_message),
                        new std::weak_ptr<WindowState>(state), delete_weak_state, GConnectFlags(0));
}

void forget_page(WindowState& state) {
  state.listeners.clear();
  // A new document may number its callbacks from values the old one used; ids left here would make
  // its calls on the channel look like resends.
  state.scheme_callbacks.clear();
}

// Takes the whole queue before running it, so the finishing functions work on a list that nothing
// else changes. close_loop calls it on the main thread, where WebKit objects may be used.
void finish_dropped_calls(App& app) {
  auto calls = std::move(app.dropped_calls);
  app.dropped_calls.clear();
  for (auto& finish : calls) finish();
}

void reply_to_invoke(const Invoke& invoke, InvokeResult result) {
  auto& responder = invoke.responder;
  // The exchange lets exactly one caller through, even when two threads answer at once; later
  // answers are silently ignored. It also tells the responder's destructor that nothing is left to
  // send.
  if (!responder || responder->answered.exchange(true)) return;
  auto deliver = std::move(responder->deliver);
  if (!deliver) return;
  App* app = responder->app;
  if (app && !app->on_main_thread()) {
    // The answer holds the last references to WebKit objects, so this thread
    // keeps no copy of it that could outlive the main thread's.
    using Deliver = std::function<void(const InvokeResult&)>;
    // The function is boxed because a std::function must be copyable and so cannot capture a
    // unique_ptr. The posted function takes ownership again when it runs, so the references are
    // released on the main thread.
    auto* boxed = new Deliver(std::move(deliver));
    post_main(*app, [boxed, result = std::move(result)] {
      std::unique_ptr<Deliver> owned(boxed);
      (*owned)(result);
    });
    // Not posted: the loop is gone, WebKit objects may not be touched from
    // here, and the answer is left to the process's end.
    return;
  }
  deliver(result);
}

std::expected<WindowHandle, std::string> invoke_calling_window(const Invoke& invoke) {
  // The two failures differ: no state means there is no window behind the handle, while a state
  // that is no longer alive means the window has been closed.
  if (!invoke.window.state()) return std::unexpected(std::string("the calling web view is not a window"));
  if (!invoke.window.alive()) return std::unexpected(std::string(kWindowGone));
  return invoke.window;
}

App& invoke_app_context(const Invoke& invoke) { return *invoke.app; }

namespace {

// On the main thread the event goes out at once; elsewhere it is queued with its own copies of the
// name and text. Success off the main thread therefore means queued, not delivered, and an event
// emitted on the main thread can overtake one queued earlier by a worker.
ShellResult emit_event_text(App& app, std::string_view event, std::string text) {
  std::string name(event);
  if (app.on_main_thread()) {
    deliver_event(app, name, text, std::nullopt);
    return {};
  }
  if (!post_main(app, [&app, name, text] { deliver_event(app, name, text, std::nullopt); }))
    return std::unexpected(std::string(kLoopGone));
  return {};
}

} // namespace

ShellResult emit_app_event(App& app, std::string_view event, const nlohmann::json& payload) {
  // The payload becomes text on the calling thread, so the caller may change or free it as soon as
  // this returns.
  return emit_event_text(app, event, dump(payload));
}

ShellResult emit_app_event_ordered(App& app, std::string_view event, const nlohmann::ordered_json& payload) {
  // An ordered_json keeps its members in insertion order, where converting it to plain json for
  // dump would sort them by name.
  return emit_event_text(app, event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

} // namespace shell
