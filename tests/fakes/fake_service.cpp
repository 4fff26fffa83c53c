/*
 * Runs a real HTTP server inside the test process and answers from what the test has set up. Every
 * request passes a pre-routing step that disguises multipart types, then one common handler that
 * restores the type and builds the log entry, then handle, which logs it, picks the reply and
 * waits out its delay or hold. One mutex guards the scripts, answers, log and flags, and one
 * condition variable announces arrivals, finished replies, release and shutdown. The constructor
 * returns once the server runs; the destructor wakes waiting replies before it stops the server.
 */
#include "fakes/fake_service.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace palvorin::fakes {

namespace {

// The server would parse a multipart body into fields and drop the raw
// bytes; the pre-routing step hides its type under this name so that the body
// arrives whole, and the log shows the original type again.
constexpr const char* kHiddenType = "X-Fake-Original-Content-Type";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first, as std::equal with three iterators would otherwise read past the
  // end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 7F can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of `key` in a header value like `form-data; name="a"; filename="b"`.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  // Starts at the first semicolon, so the leading value, such as form-data, is never taken for a
  // parameter.
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    std::string_view rest = value.substr(pos);
    // The key must stand right after the semicolon and its blanks and be followed by an equals
    // sign, so a lookup of "name" passes over filename="b".
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    rest.remove_prefix(key.size() + 1);
    if (rest.starts_with('"')) {
      auto end = rest.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      // With rest at "a" in quotes, end is 2, so one character is taken from position 1.
      return std::string(rest.substr(1, end - 1));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

// The server listens with a short queue of pending connections; many
// clients connecting at once would then wait a second for the kernel to retry.
// Linux lets a listening socket's queue be set again.
void widen_backlog(int port) {
  // Descriptors 0 to 2 are the standard streams.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    // The call fails for numbers that are not open sockets, so the loop can probe them all;
    // connected sockets are passed over as not listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    // Other servers may listen in the same process, so the port decides. It is stored in network
    // byte order.
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      ::listen(fd, 128);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<LoggedPart>> multipart_parts(const LoggedRequest& request) {
  auto type = request.header("Content-Type");
  if (!type || !type->starts_with("multipart/form-data")) return std::nullopt;
  auto boundary = parameter(*type, "boundary");
  if (!boundary) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  std::string_view body = request.body;
  // The body has to begin with the first delimiter; text before it makes the form malformed.
  if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
  body.remove_prefix(delimiter.size() + 2);
  std::vector<LoggedPart> parts;
  // The line break before a delimiter belongs to the delimiter, not to the data, so a part that
  // ends in a line break of its own keeps it.
  const std::string next = "\r\n" + delimiter;
  for (;;) {
    auto head_end = body.find("\r\n\r\n");
    auto part_end = body.find(next);
    // A blank line found only after the next delimiter belongs to a later part, so this one has no
    // complete head.
    if (head_end == std::string_view::npos || part_end == std::string_view::npos ||
        head_end > part_end)
      return std::nullopt;
    LoggedPart part;
    std::string_view head = body.substr(0, head_end);
    while (!head.empty()) {
      std::string_view line = head.substr(0, head.find("\r\n"));
      // The last header line has no line break left in head; the minimum keeps remove_prefix from
      // going past the end, which would be undefined.
      head.remove_prefix(std::min(head.size(), line.size() + 2));
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (equal_ignoring_case(name, "Content-Disposition")) {
        part.name = parameter(value, "name").value_or("");
        part.file_name = parameter(value, "filename");
      } else if (equal_ignoring_case(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    part.data = std::string(body.substr(head_end + 4, part_end - head_end - 4));
    parts.push_back(std::move(part));
    body.remove_prefix(part_end + next.size());
    // After a delimiter, two hyphens close the form, a line break opens the next part, and
    // anything else is malformed.
    if (body.starts_with("--")) return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *server_;
  // A delayed or held reply blocks its worker thread, so the pool size bounds how many can wait at
  // once. The server takes ownership of the pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: a client that keeps an idle connection open
  // (a process-wide one, say) would otherwise hold up the server's stop.
  server.set_keep_alive_max_count(1);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, not a constant; only its view
    // here is.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Type");
    if (it != headers.end() && it->second.starts_with("multipart/")) {
      // Copied before the erase, which invalidates the iterator.
      std::string original = it->second;
      headers.erase(it);
      headers.emplace("Content-Type", "application/octet-stream");
      headers.emplace(kHiddenType, std::move(original));
    }
    // Unhandled lets the request go on to the routes below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged{req.method, req.path, {}, req.body, req.target};
    const bool hidden = req.has_header(kHiddenType);
    for (const auto& [name, value] : req.headers) {
      if (equal_ignoring_case(name, kHiddenType)) continue;
      if (hidden && equal_ignoring_case(name, "Content-Type")) {
        // The original type goes in where the substitute stood, so the log keeps its order by
        // name.
        logged.headers.emplace_back(name, req.get_header_value(kHiddenType));
        continue;
      }
      logged.headers.emplace_back(name, value);
    }
    Reply reply;
    handle(logged, reply);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // An empty content type sets the body directly, so that the reply carries no Content-Type from
    // the script.
    if (!reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type);
    } else {
      res.body = reply.body;
    }
  };
  // The routes match every path; the choice by method and path is made in handle.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  port_ = server.bind_to_any_port("127.0.0.1");
  // Needs the socket already listening, since other sockets are passed over.
  widen_backlog(port_);
  // The captured reference names the server object that server_ owns, not the local variable, so
  // it stays valid after the constructor returns.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    // Set under the lock, so that a reply between checking its condition and going to sleep cannot
    // miss the wake-up below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Comes after the wake-up: a reply still held would keep its worker busy, and the join would
  // wait for it.
  server_->stop();
  thread_.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::script(const std::string& method, const std::string& path,
                         std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Position 0 starts the new script from its first reply, however far the old one had got.
  scripts_[{method, path}] = {std::move(replies), 0};
}

void FakeService::serve(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = std::move(answer);
}

void FakeService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeService::hold_again() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeService::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) {
    return r.method == method && r.path == path;
  }));
}

bool FakeService::wait_for_count(const std::string& method, const std::string& path,
                                 std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests logged before the call count as well. The result is false if the time runs out first.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) {
             return r.method == method && r.path == path;
           })) >= n;
  });
}

std::size_t FakeService::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// Expects mutex_ to be held by the caller, as it reads and advances the script.
Reply FakeService::next_reply(const std::string& method, const std::string& path) {
  auto it = scripts_.find({method, path});
  if (it == scripts_.end() || it->second.first.empty()) return Reply::status_only(404);
  auto& [replies, next] = it->second;
  // With three replies next runs 0, 1, 2 and then stays at 3, where the minimum picks index 2
  // again: the last reply repeats.
  Reply reply = replies[std::min(next, replies.size() - 1)];
  if (next < replies.size()) ++next;
  return reply;
}

void FakeService::handle(const LoggedRequest& request, Reply& out) {
  std::unique_lock lock(mutex_);
  log_.push_back(request);
  ++in_flight_;
  changed_.notify_all();
  // An answer set by serve goes before a script for the same method and path.
  if (const auto it = answers_.find({request.method, request.path}); it != answers_.end()) {
    // Copied, because serve may replace the entry once the lock is released.
    const Answer answer = it->second;
    // Without the lock the answer may call the fake's own methods, such as count, and a slow one
    // does not hold up other requests.
    lock.unlock();
    out = answer(request);
    lock.lock();
  } else {
    out = next_reply(request.method, request.path);
  }
  // Waiting releases the lock, so other requests go on meanwhile, and a shutdown cuts the delay
  // short. A reply with both settings waits for the delay first, then for the release.
  if (out.delay.count() > 0) changed_.wait_for(lock, out.delay, [&] { return stopping_; });
  if (out.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
  // Counted down before the handler passes the reply to the server for sending.
  --in_flight_;
  changed_.notify_all();
}

}  // namespace palvorin::fakes
