/* The floor for the self-update chunk path through the bridge: a bare
 * WebKitGTK window with nothing of ours but an "ipc" custom scheme whose
 * handler reads the whole POST body and answers a small JSON value, the least
 * that any invoke bridge over a custom scheme has to do. The page it loads
 * posts the same bodies that the application's page posts.
 *
 *   vemla-update-bridge-floor URL
 *
 * Ends on SIGTERM or when the window is closed.
 */
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

static guint64 body_bytes;

static void on_ipc_request(WebKitURISchemeRequest *request, gpointer data) {
    GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
    if (body) {
        static guint8 buffer[65536];
        gssize n;
        while ((n = g_input_stream_read(body, buffer, sizeof buffer, NULL, NULL)) > 0) body_bytes += (guint64)n;
        g_object_unref(body);
    }
    static const char answer[] = "0";
    GInputStream *stream = g_memory_input_stream_new_from_data(answer, sizeof answer - 1, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, sizeof answer - 1);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    SoupMessageHeaders *in = webkit_uri_scheme_request_get_http_headers(request);
    const char *origin = in ? soup_message_headers_get_one(in, "Origin") : NULL;
    if (origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

static gboolean on_sigterm(gpointer data) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vemla-update-bridge-floor URL\n");
        return 64;
    }
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "vemla-update-bridge-floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, on_sigterm, NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    printf("body-bytes %" G_GUINT64_FORMAT "\n", body_bytes);
    return 0;
}
