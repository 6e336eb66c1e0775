/* The floor the application is measured against: a bare WebKitGTK window that
 * loads one address and nothing else of ours (no injected bridge, no schemes,
 * no permission tables).
 *
 *   vemla-bare-webkit [--first-script] [--stay] [--timeout MS] URL
 *
 * Without flags it exits after the page has finished loading: status 0, or 2
 * when the load failed (a TLS error included, which WebKit reports through
 * load-failed before it shows its own error page), or 3 on the time-out.
 * --first-script prints, once the page's first script has run, the time since
 * main() and the CLOCK_MONOTONIC reading, so that a runner which noted the clock
 * before exec can compute exec-to-first-script itself:
 *   first-script ms=<since main> monotonic_ns=<clock>
 * followed by the split of that time into GTK's start, the window's set-up up
 * to the load, and the load to the document start:
 *   phases display_ms=... window_ms=... page_ms=...
 * --stay keeps the window open after the load (for memory figures); it then
 * ends on SIGTERM or when the window is closed.
 * Every run prints "load-finished ms=<since main> uri=<uri>" or
 * "load-failed error=<text>" on standard output.
 */
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static gint64 started_ns;
static gint64 display_ns, load_ns; /* GTK started; the load asked for */
static gboolean stay;
static gboolean print_first_script;
static int exit_status = 3;

static gint64 monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static double since_start_ms(void) { return (double)(monotonic_ns() - started_ns) / 1e6; }

static void finish(int status) {
    exit_status = status;
    if (!stay) gtk_main_quit();
}

static void on_first_script(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    gint64 now = monotonic_ns();
    printf("first-script ms=%.3f monotonic_ns=%" G_GINT64_FORMAT "\n", (double)(now - started_ns) / 1e6, now);
    printf("phases display_ms=%.3f window_ms=%.3f page_ms=%.3f\n", (double)(display_ns - started_ns) / 1e6,
           (double)(load_ns - display_ns) / 1e6, (double)(now - load_ns) / 1e6);
    fflush(stdout);
}

static gboolean on_load_failed(WebKitWebView *view, WebKitLoadEvent event, gchar *uri, GError *error, gpointer data) {
    printf("load-failed error=%s uri=%s\n", error ? error->message : "unknown", uri ? uri : "");
    fflush(stdout);
    finish(2);
    return FALSE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    /* After a failed load WebKit shows its error page and reports FINISHED again:
     * the failure has already decided the status. */
    if (event != WEBKIT_LOAD_FINISHED || exit_status == 2) return;
    printf("load-finished ms=%.3f uri=%s\n", since_start_ms(), webkit_web_view_get_uri(view));
    fflush(stdout);
    finish(0);
}

static gboolean on_timeout(gpointer data) {
    printf("timeout\n");
    fflush(stdout);
    exit_status = 3;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean on_sigterm(gpointer data) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void usage(void) {
    fprintf(stderr, "usage: vemla-bare-webkit [--first-script] [--stay] [--timeout MS] URL\n");
    exit(64);
}

int main(int argc, char **argv) {
    started_ns = monotonic_ns();
    const char *url = NULL;
    long timeout_ms = 30000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--first-script") == 0) {
            print_first_script = TRUE;
        } else if (strcmp(argv[i], "--stay") == 0) {
            stay = TRUE;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char *end = NULL;
            timeout_ms = strtol(argv[++i], &end, 10);
            if (!end || *end || timeout_ms <= 0) usage();
        } else if (argv[i][0] == '-' || url) {
            usage();
        } else {
            url = argv[i];
        }
    }
    if (!url) usage();

    /* The same rendering settings the application uses under Xvfb. */
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    gtk_init(&argc, &argv);
    display_ns = monotonic_ns();

    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    if (print_first_script) {
        /* A document-start script posts before any of the page's own scripts run. */
        webkit_user_content_manager_register_script_message_handler(manager, "floor");
        g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(on_first_script), NULL);
        WebKitUserScript *script = webkit_user_script_new(
            "window.webkit.messageHandlers.floor.postMessage(0);", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "vemla-bare-webkit");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
    g_timeout_add((guint)timeout_ms, on_timeout, NULL);
    g_unix_signal_add(SIGTERM, on_sigterm, NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    load_ns = monotonic_ns();
    gtk_main();
    return exit_status;
}
