// A stand-in for the maker's service (and any other HTTP peer) on 127.0.0.1
// with an ephemeral port.
//
//   FakeService fake;
//   fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
//   fake.script("GET", "/v1/me", {Reply::status_only(401), Reply::json(200, "{}")});
//   ... point the client at fake.base_url() ...
//   EXPECT_EQ(fake.count("GET", "/v1/me"), 2u);
//
// Replies are scripted per method and path (the query is not part of the
// path): each request takes the next reply of its script, and the last one
// repeats. A path without a script answers 404 with an empty body. A reply can
// wait before answering (delay) or stay open until release() is called (hold).
// Every request is logged as it arrived: method, path, headers and the raw
// body bytes, multipart bodies included. Each connection serves one request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace palvorin::fakes {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool hold = false;  // answer only after release()

  static Reply json(int status, std::string body) { return Reply{status, {}, std::move(body)}; }
  static Reply status_only(int status) { return Reply{status, {}, {}, ""}; }
  static Reply text(int status, std::string body, std::string content_type) {
    return Reply{status, {}, std::move(body), std::move(content_type)};
  }
  Reply&& delayed(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  Reply&& held() && {
    hold = true;
    return std::move(*this);
  }
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, ordered by name
  std::string body;                                           // raw bytes
  std::string target;  // the request line's target: the path with its query, as sent

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One part of a multipart/form-data body, read back from the raw bytes.
struct LoggedPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data request in the order they were sent;
// nothing when the request is not such a form or its body is malformed.
std::optional<std::vector<LoggedPart>> multipart_parts(const LoggedRequest& request);

class FakeService {
 public:
  FakeService();
  ~FakeService();  // releases held replies and stops the server
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  // Replaces the script of method + path.
  void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Answers method + path by calling `answer` with each request, in place of
  // a script: for a stand-in that keeps state. It runs on the server's
  // thread, outside the fake's lock.
  using Answer = std::function<Reply(const LoggedRequest&)>;
  void serve(const std::string& method, const std::string& path, Answer answer);
  // Lets every held reply go, and those held later too until hold_again().
  void release();
  void hold_again();

  std::vector<LoggedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests of method + path have arrived.
  bool wait_for_count(const std::string& method, const std::string& path, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Requests that are being answered right now (arrived, reply not yet sent).
  std::size_t in_flight() const;

 private:
  Reply next_reply(const std::string& method, const std::string& path);
  void handle(const LoggedRequest& request, Reply& out);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<Reply>, std::size_t>> scripts_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<LoggedRequest> log_;
  std::size_t in_flight_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace palvorin::fakes
