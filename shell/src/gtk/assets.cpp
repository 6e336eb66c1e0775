// The asset scheme: the application's own pages, answered from its assets.
#include "app_private.hpp"

namespace shell {

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

} // namespace shell
