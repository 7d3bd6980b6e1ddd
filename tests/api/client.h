// A small Beast client for the API tests: HTTP requests and WebSocket
// connections against a server on 127.0.0.1, every operation under a
// deadline so that a fault shows as a failed assertion, never a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::apitest {

using namespace std::chrono_literals;

struct HttpReq {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host = "127.0.0.1";  // the Host header; empty sends none
  bool chunked = false;            // send the body with chunked encoding
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
  bool has_header(std::string_view name) const;
  base::json json() const;  // the body parsed; null when it is not JSON
};

base::Result<HttpReply> request(uint16_t port, const HttpReq& req,
                             std::chrono::milliseconds timeout = 10s);

// Shorthands with the Authorization header set when token is not empty.
base::Result<HttpReply> get(uint16_t port, std::string target, std::string token);
base::Result<HttpReply> send(uint16_t port, std::string method, std::string target,
                             std::string body, std::string token);

class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::string origin;
    int rcvbuf = 0;  // SO_RCVBUF before connecting (0: the system's)
  };
  static base::Result<std::unique_ptr<WsClient>> connect(uint16_t port, Options opts);
  static base::Result<std::unique_ptr<WsClient>> connect(uint16_t port) {
    return connect(port, Options{});
  }
  ~WsClient();

  base::Status write(const std::string& text);
  // One message; an error when the connection ended (close_code() then tells
  // how) or nothing came in time.
  base::Result<std::string> read(std::chrono::milliseconds timeout = 10s);
  // read() parsed as JSON.
  base::Result<base::json> read_json(std::chrono::milliseconds timeout = 10s);
  // Reads until a message with this "t" arrives; the others are skipped and
  // returned in *skipped when given.
  base::Result<base::json> read_until(std::string_view t, std::vector<base::json>* skipped = nullptr,
                                      std::chrono::milliseconds timeout = 10s);
  // hello with the token and client id, then the welcome.
  base::Result<base::json> hello(const std::string& token, const std::string& client_id);
  // Sends a ping; the server's pongs are counted as later reads take them.
  base::Status ping();
  int pongs() const;
  // The close frame's code once the server closed with one; 0 otherwise.
  int close_code() const { return close_code_; }
  std::string close_reason() const { return close_reason_; }
  // Whether the server ended the connection (with or without a close frame).
  bool ended() const { return ended_; }
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int close_code_ = 0;
  std::string close_reason_;
  bool ended_ = false;
};

}  // namespace kiv::apitest
