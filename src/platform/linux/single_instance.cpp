#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace palvorin::platform {

namespace fs = std::filesystem;

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
// How long a later start waits for the first one to take its message.
constexpr auto kHandOverLimit = std::chrono::seconds(5);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side down; none when it sends more than
// the limit or stalls.
std::optional<std::string> read_message(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxInstanceMessage) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  LinuxInstanceGuard(Fd lock, Fd listener, fs::path socket)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_(std::move(socket)) {}

  // The thread lives as long as the process or until release: it is never
  // joined, and the guard is kept until the process ends.
  void listen(std::function<void(InstanceMessage)> on_message) override {
    std::thread([fd = listener_.get(), released = released_, on_message = std::move(on_message)] {
      for (;;) {
        Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (released->load()) return;
        if (!peer) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        if (!same_user(peer.get())) continue;
        auto bytes = read_message(peer.get());
        if (!bytes) continue;
        auto message = decode_instance_message(*bytes);
        if (!message) continue;
        on_message(std::move(*message));
        (void)write_all(peer.get(), "1");
      }
    }).detach();
  }

  // The listener stays open (a thread may still wait on it) but is shut, so
  // that its wait ends; the exec closes it.
  void release() override {
    if (released_->exchange(true)) return;
    ::unlink(socket_.c_str());
    ::shutdown(listener_.get(), SHUT_RDWR);
    lock_ = Fd();
  }

 private:
  Fd lock_;
  Fd listener_;
  fs::path socket_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Sends the message to the holder and waits for its acknowledgement.
bool hand_over(const sockaddr_un& addr, const std::string& bytes) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!same_user(fd.get())) return false;
  if (!write_all(fd.get(), bytes)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char ack = 0;
  return ::recv(fd.get(), &ack, 1, 0) == 1;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out;
  for (const auto& arg : message.args) {
    out += arg;
    out.push_back('\0');
  }
  out += message.cwd;
  out.push_back('\0');
  return out;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    parts.emplace_back(bytes.substr(start, i - start));
    start = i + 1;
  }
  InstanceMessage out;
  out.cwd = std::move(parts.back());
  parts.pop_back();
  out.args = std::move(parts);
  return out;
}

std::expected<fs::path, std::string> instance_folder(const Env& env) {
  fs::path folder;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    folder = fs::path(*runtime) / "palvorin";
  else
    folder = fs::path("/tmp") / ("palvorin-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(folder.c_str()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " gehört nicht diesem Benutzer allein.");
  return folder;
}

std::expected<InstanceClaim, std::string> claim_instance(const fs::path& folder,
                                                         const InstanceMessage& message) {
  const auto addr = socket_address(folder / kSocketName);
  if (!addr) return std::unexpected(folder.string() + ": Pfad zu lang.");
  const auto lock_path = folder / kLockName;
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text(lock_path.c_str()));

  const std::string bytes = encode_instance_message(message);
  const auto end = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // A killed holder's lock went with it; its socket file did not.
      ::unlink(addr->sun_path);
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener) return std::unexpected(errno_text("socket"));
      const mode_t old = ::umask(077);
      const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
      ::umask(old);
      if (bound != 0 || ::listen(listener.get(), 8) != 0) return std::unexpected(errno_text(addr->sun_path));
      return InstanceClaim(std::make_unique<LinuxInstanceGuard>(
          std::move(lock), std::move(listener), fs::path(addr->sun_path)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text(lock_path.c_str()));
    // The holder may not listen yet, or may just be ending: try again.
    if (hand_over(*addr, bytes)) return InstanceClaim(HandedOver{});
    if (std::chrono::steady_clock::now() > end)
      return std::unexpected("Das laufende Orlenta antwortet nicht.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace palvorin::platform
