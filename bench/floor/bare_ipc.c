/* The floor of the invoke round trip: a bare WebKitGTK window with nothing of
 * ours but what any bridge into a page needs, timed the way the application's
 * round trip is timed (the monotonic clock on entry of each call, the gap
 * between consecutive entries being one whole round trip).
 *
 *   vemla-bare-ipc [--channel] [--calls N] [--warmup W] [--timeout MS] URL
 *
 * Without --channel it registers an "ipc" scheme (secure and CORS-enabled, as
 * the shell registers its own) whose handler reads the POST body and answers
 * "null" with the CORS headers the shell sends; only requests for
 * /vemla_app_ready count as calls. With --channel it registers a
 * script message handler with reply, "floorIpc", that answers every message
 * with the text {"ok":null}. The page at URL makes W + N + 1 calls one after
 * the other; once they have all arrived it prints
 *   roundtrip calls=N p50_us=... p90_us=... mean_us=... min_us=...
 * and ends 1.5 s later (time for the page to report) with status 0 (3 on the
 * time-out, 2 on bad arguments). Under callgrind with --instr-atstart=no only
 * the N timed round trips are counted.
 */
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <valgrind/callgrind.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long calls = 10000;
static long warmup = 200;
static gint64 *entries;
static long entry_count;
static long expected;
static int exit_status = 3;

static gint64 monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double percentile(const double *sorted, long n, double p) {
    long i = (long)(p * (double)(n - 1) + 0.5);
    return sorted[i < n ? i : n - 1];
}

static gboolean quit_soon(gpointer data) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void report(void) {
    double *gaps = g_new(double, calls);
    double sum = 0;
    const gint64 *first = entries + (entry_count - calls - 1);
    for (long i = 0; i < calls; i++) {
        gaps[i] = (double)(first[i + 1] - first[i]) / 1e3;
        sum += gaps[i];
    }
    qsort(gaps, (size_t)calls, sizeof *gaps, compare_doubles);
    printf("roundtrip calls=%ld p50_us=%.1f p90_us=%.1f mean_us=%.1f min_us=%.1f\n", calls,
           percentile(gaps, calls, 0.5), percentile(gaps, calls, 0.9), sum / (double)calls, gaps[0]);
    fflush(stdout);
    g_free(gaps);
    exit_status = 0;
    /* A moment for the page to post its own account of the calls. */
    g_timeout_add(1500, quit_soon, NULL);
}

/* Notes one call's entry; TRUE when it was the last one. */
static gboolean note_entry(void) {
    if (entry_count >= expected) return FALSE;
    entries[entry_count++] = monotonic_ns();
    /* Under callgrind (instrumentation off at start) only the N timed round
     * trips are counted, as in the application's benchmark. */
    if (entry_count == expected - calls) CALLGRIND_START_INSTRUMENTATION;
    if (entry_count == expected) {
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT("timed calls");
    }
    return entry_count == expected;
}

static void on_ipc_request(WebKitURISchemeRequest *request, gpointer data) {
    /* The page's probe of whether it may fetch the scheme is not a call. */
    const char *path = webkit_uri_scheme_request_get_path(request);
    gboolean last = path && strcmp(path, "/vemla_app_ready") == 0 && note_entry();
    GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
    if (body) {
        guint8 buffer[4096];
        while (g_input_stream_read(body, buffer, sizeof buffer, NULL, NULL) > 0) {
        }
        g_object_unref(body);
    }
    static const char answer[] = "null";
    GInputStream *stream = g_memory_input_stream_new_from_data(answer, sizeof answer - 1, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, sizeof answer - 1);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    SoupMessageHeaders *in = webkit_uri_scheme_request_get_http_headers(request);
    const char *origin = in ? soup_message_headers_get_one(in, "Origin") : NULL;
    if (origin && *origin) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Shell-Response");
    soup_message_headers_append(headers, "Shell-Response", "ok");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    if (last) report();
}

static gboolean on_channel_message(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                                   gpointer data) {
    gboolean last = note_entry();
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    if (last) report();
    return TRUE;
}

static gboolean on_timeout(gpointer data) {
    fprintf(stderr, "vemla-bare-ipc: %ld of %ld calls arrived in time\n", entry_count, expected);
    exit_status = 3;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean on_sigterm(gpointer data) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void usage(void) {
    fprintf(stderr, "usage: vemla-bare-ipc [--channel] [--calls N] [--warmup W] [--timeout MS] URL\n");
    exit(2);
}

static long positive(const char *text) {
    char *end = NULL;
    long v = strtol(text, &end, 10);
    if (!end || *end || v <= 0) usage();
    return v;
}

int main(int argc, char **argv) {
    const char *url = NULL;
    gboolean channel = FALSE;
    long timeout_ms = 120000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--channel") == 0) {
            channel = TRUE;
        } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = positive(argv[++i]);
        } else if (strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
            warmup = positive(argv[++i]);
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout_ms = positive(argv[++i]);
        } else if (argv[i][0] == '-' || url) {
            usage();
        } else {
            url = argv[i];
        }
    }
    if (!url) usage();
    expected = warmup + calls + 1;
    entries = g_new(gint64, expected);

    /* The rendering settings the application uses. */
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    if (channel) {
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floorIpc", NULL);
        g_signal_connect(manager, "script-message-with-reply-received::floorIpc", G_CALLBACK(on_channel_message),
                         NULL);
    } else {
        WebKitWebContext *context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, NULL, NULL);
        WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "vemla-bare-ipc");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_timeout_add((guint)timeout_ms, on_timeout, NULL);
    g_unix_signal_add(SIGTERM, on_sigterm, NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_main();
    g_free(entries);
    return exit_status;
}
