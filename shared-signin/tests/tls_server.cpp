#include "tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "test_support.hpp"

namespace signin_test {
namespace fs = std::filesystem;

namespace {

void run_openssl(const std::string& args) {
  const std::string command = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + args);
}

struct CaFolder {
  TempDir dir;
  TestCa ca;
  CaFolder() {
    const fs::path d = dir.path();
    ca = {d / "ca.pem", d / "server.pem", d / "server.key"};
    const std::string q = "'" + d.string() + "/";
    run_openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                " -subj '/CN=Signin Test CA' -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + q + "ca.key' -out " + q + "ca.pem'");
    run_openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                " -keyout " + q + "server.key' -out " + q + "server.csr'");
    write_file(d / "ext.cnf",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_openssl("x509 -req -days 2 -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q +
                "ca.key' -CAcreateserial -extfile " + q + "ext.cnf' -out " + q + "server.pem'");
  }
};

}  // namespace

const TestCa& test_ca() {
  static CaFolder folder;
  return folder.ca;
}

TlsServer::TlsServer() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  ready_cv_.wait(lock, [this] { return ready_; });
  if (!start_error_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(start_error_);
  }
}

TlsServer::~TlsServer() {
  // Quit from inside the loop: a quit that arrives before the server thread
  // has entered g_main_loop_run would be lost, and the join would never end.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void TlsServer::run() {
  const TestCa& ca = test_ca();
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(ca.cert_file.c_str(), ca.key_file.c_str(), &error);
  SoupServer* server = nullptr;
  if (cert) {
    server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert, nullptr));
    g_object_unref(cert);
    soup_server_add_handler(server, nullptr, reinterpret_cast<SoupServerCallback>(&TlsServer::handle), this, nullptr);
    if (soup_server_listen_local(server, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS), &error)) {
      GSList* uris = soup_server_get_uris(server);
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (error) {
      start_error_ = std::string("test server: ") + error->message;
      g_error_free(error);
    }
    ready_ = true;
  }
  ready_cv_.notify_all();
  if (start_error_.empty()) g_main_loop_run(loop_);
  if (server) {
    soup_server_disconnect(server);
    g_object_unref(server);
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void TlsServer::handle(SoupServer*, SoupServerMessage* msg, const char* path, void*, void* self_ptr) {
  auto* self = static_cast<TlsServer*>(self_ptr);
  Request request;
  request.method = soup_server_message_get_method(msg);
  request.path = path;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char* value, gpointer data) {
        std::string key = name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (*static_cast<std::map<std::string, std::string>*>(data))[key] = value;
      },
      &request.headers);
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  request.body.assign(data ? data : "", size);
  g_bytes_unref(body);

  Route route{.status = 404, .body = "no route"};
  {
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(request);
    if (auto it = self->routes_.find(path); it != self->routes_.end()) route = it->second;
  }
  if (route.never_answer) {
    soup_server_message_pause(msg);
    return;
  }
  soup_server_message_set_status(msg, route.status, nullptr);
  for (const auto& [name, value] : route.headers)
    soup_message_headers_append(soup_server_message_get_response_headers(msg), name.c_str(), value.c_str());
  soup_server_message_set_response(msg, route.content_type.c_str(), SOUP_MEMORY_COPY, route.body.data(), route.body.size());
}

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsServer::route(const std::string& path, Route r) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(r);
}

std::vector<TlsServer::Request> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

namespace {

int listen_loopback(int* port_out, bool keep) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port_out = ntohs(addr.sin_port);
  if (!keep) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 16) != 0) throw std::runtime_error("listen failed");
  return fd;
}

}  // namespace

SilentListener::SilentListener() { fd_ = listen_loopback(&port_, true); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

int SilentListener::drain_connections() {
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int count = 0;
  for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
    ::close(c);
    ++count;
  }
  ::fcntl(fd_, F_SETFL, flags);
  return count;
}

int closed_port() {
  int port = 0;
  listen_loopback(&port, false);
  return port;
}

}  // namespace signin_test
