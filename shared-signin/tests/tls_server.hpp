#pragma once
// A real HTTPS server on loopback for the auth client's tests: libsoup's
// SoupServer with TLS on a thread and main context of its own, with a
// certificate from a test CA made with the openssl tool at test time.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace signin_test {

// A CA and a server certificate for "localhost" and 127.0.0.1, made once
// per test run in a temporary folder.
struct TestCa {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
const TestCa& test_ca();

class TlsServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool never_answer = false;  // hold the request open without a reply
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  int port() const { return port_; }
  void route(const std::string& path, Route r);
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  static void handle(SoupServer*, SoupServerMessage*, const char*, void*, void*);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string start_error_;
  int port_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A TCP listener that never accepts: the kernel completes the TCP
// handshake, nobody ever answers the TLS one.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  // Connections that reached the listener (accepted now, then closed).
  int drain_connections();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on loopback where nothing listens.
int closed_port();

}  // namespace signin_test
