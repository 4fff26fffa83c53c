#include "platform/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace palvorin::platform {

namespace {

// Libraries open descriptors without the close-on-exec flag now and then;
// none of them may reach the new run.
void close_on_exec_all() {
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no such flag: one descriptor after the other.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The environment as it is now, without the process's own variables.
std::vector<char*> environment_without(const std::vector<std::string>& own) {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (std::find(own.begin(), own.end(), name) == own.end()) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("/proc/self/exe: " + ec.message());
  return path;
}

std::string exec_program(const ProgramImage& image) {
  if (image.executable.empty() || image.args.empty())
    return "Der Pfad des Programms oder seine Argumente fehlen.";
  std::vector<char*> argv;
  argv.reserve(image.args.size() + 1);
  for (const auto& arg : image.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = environment_without(image.own_variables);
  close_on_exec_all();
  std::fflush(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The new run takes the user's mask for its own again.
  const mode_t own_mask = ::umask(image.user_mask);
  ::execve(image.executable.c_str(), argv.data(), envp.data());
  ::umask(own_mask);
  return image.executable.string() + ": " + std::strerror(errno);
}

void restart_program(const ProgramImage& image, const std::function<void()>& exit_hooks,
                     InstanceGuard* instance) {
  if (exit_hooks) exit_hooks();
  if (instance) instance->release();
  const std::string why = exec_program(image);
  std::fprintf(stderr, "palvorin: Neustart nach dem Update hat nicht geklappt: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace palvorin::platform
