// The asset scheme: the application's own pages, answered from its assets.
#include "app_private.hpp"
#include "shell/asset_request.hpp"

namespace shell {

// Answers one request for a page or other asset: it finds the window's state from the request's
// web view, lets answer_asset_request pick status, type and body, and hands them to WebKit as a
// stream. Without a state or assets, or when that call throws, the page gets status 500 with an
// empty body.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  auto state = window_state_of(webkit_uri_scheme_request_get_web_view(request));
  AssetResponse answer;
  answer.status = 500;
  if (state && state->app->context.assets) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    try {
      answer = answer_asset_request(*state->app->context.assets, uri ? uri : "");
    } catch (...) {
      answer = AssetResponse{500, {}, {}};
    }
  }
  // The bytes move into the stream, which frees them when WebKit is done.
  auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
  // The vector itself is the user data, so the free function deletes the whole vector, not just
  // its bytes.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  gint64 length = gint64(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
  std::string type = answer.content_type.empty() ? "text/plain" : answer.content_type;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

} // namespace shell
