#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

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

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// One later start being heard: what it sent so far, and until when it may
// take to send the rest.
struct Peer {
  Fd fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

// Serves the later starts side by side: each has kPeerLimit in all to send
// its message, so a stalled or trickling one delays nobody else and is
// dropped when its time is up. At most kMaxPeers are heard at once; a
// further one pushes out the oldest.
class Listener {
 public:
  Listener(int fd, std::shared_ptr<std::atomic<bool>> released,
           std::function<void(InstanceMessage)> on_message)
      : fd_(fd), released_(std::move(released)), on_message_(std::move(on_message)) {}

  // Until the place is given up: then the listener is shut and its wait ends.
  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{fd_, POLLIN, 0});
      for (const auto& peer : peers_) fds.push_back(pollfd{peer.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wait_ms()) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (released_->load()) return;
      for (std::size_t i = fds.size() - 1; i >= 1; --i)
        if (fds[i].revents != 0) serve(i - 1);
      drop_late();
      if (fds[0].revents & POLLIN) accept_one();
    }
  }

 private:
  static constexpr auto kPeerLimit = std::chrono::seconds(2);
  static constexpr std::size_t kMaxPeers = 16;

  int wait_ms() const {
    if (peers_.empty()) return -1;
    auto first = peers_.front().deadline;
    for (const auto& peer : peers_) first = std::min(first, peer.deadline);
    const auto left = first - std::chrono::steady_clock::now();
    return static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  void accept_one() {
    Fd peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer || !same_user(peer.get())) return;
    if (peers_.size() == kMaxPeers) peers_.erase(peers_.begin());
    peers_.push_back(Peer{std::move(peer), {}, std::chrono::steady_clock::now() + kPeerLimit});
  }

  // Reads what the peer has sent; its message is complete when it shuts its
  // side down. Any failure, or a message above the limit, drops the peer.
  void serve(std::size_t at) {
    Peer& peer = peers_[at];
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0 && peer.bytes.size() + static_cast<std::size_t>(n) <= kMaxInstanceMessage) {
        peer.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        if (auto message = decode_instance_message(peer.bytes)) {
          on_message_(std::move(*message));
          (void)write_all(peer.fd.get(), "1");
        }
      }
      peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
  }

  void drop_late() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(peers_, [now](const Peer& p) { return p.deadline <= now; });
  }

  int fd_;
  std::shared_ptr<std::atomic<bool>> released_;
  std::function<void(InstanceMessage)> on_message_;
  std::vector<Peer> peers_;
};

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  LinuxInstanceGuard(Fd lock, Fd listener, fs::path socket)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_(std::move(socket)) {}

  // The thread lives as long as the process or until release: it is never
  // joined, and the guard is kept until the process ends.
  void listen(std::function<void(InstanceMessage)> on_message) override {
    std::thread([fd = listener_.get(), released = released_,
                 on_message = std::move(on_message)]() mutable {
      Listener(fd, std::move(released), std::move(on_message)).run();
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

namespace {

// The folder, created 0700 when missing, when it is a real folder of this
// user that nobody else may enter.
std::expected<fs::path, std::string> private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(folder.c_str()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " gehört nicht diesem Benutzer allein.");
  return folder;
}

std::optional<std::string> non_empty(const Env& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<fs::path, std::string> instance_folder(const Env& env) {
  if (auto runtime = non_empty(env, "XDG_RUNTIME_DIR"))
    return private_folder(fs::path(*runtime) / "palvorin");
  const fs::path temp = non_empty(env, "TMPDIR").value_or("/tmp");
  auto shared = private_folder(temp / ("palvorin-" + std::to_string(::getuid())));
  if (shared) return shared;
  // Anyone may create that name in the shared temporary folder first: then
  // the user's own cache folder holds the lock and the socket instead.
  std::optional<fs::path> cache;
  if (auto xdg = non_empty(env, "XDG_CACHE_HOME"))
    cache = fs::path(*xdg);
  else if (auto home = non_empty(env, "HOME"))
    cache = fs::path(*home) / ".cache";
  if (!cache) return shared;
  std::error_code ec;
  if (!fs::is_directory(*cache, ec)) {
    // Missing parts of the cache folder are the user's alone, as base folders are.
    fs::path partial;
    for (const auto& part : *cache) {
      partial /= part;
      ::mkdir(partial.c_str(), 0700);
    }
  }
  return private_folder(*cache / "palvorin");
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
