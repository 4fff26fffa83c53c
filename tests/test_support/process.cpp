/*
 * Runs a program with its output sent to two files in a fresh temporary folder, so a child that
 * writes a lot never blocks on a full pipe. Waiting polls until the child is reaped and stores the
 * result, which later waits return and the destructor consults before it kills. The folder goes
 * with the object, so output must be read before then.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "test_support/files.hpp"

namespace palvorin::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::optional<std::filesystem::path>& input) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/palvorin-child-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  out_ = std::filesystem::path(tmpl) / "out";
  err_ = std::filesystem::path(tmpl) / "err";

  // The pointer arrays borrow from these strings, so the strings must all be in place before the
  // first pointer is taken and must outlive the spawn call.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input->c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ChildProcess::~ChildProcess() {
  // A stored status means the child was already reaped and its pid may belong to another process.
  // Otherwise the wait after SIGKILL keeps a zombie from staying behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(out_.parent_path(), ec);
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so the first result is kept.
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    rusage usage{};
    const int r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      peak_resident_kib_ = static_cast<std::uint64_t>(usage.ru_maxrss);
      return status_;
    }
    // Checked after the poll, so even a limit of zero notices a child that has already ended.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::out() const { return read_all(out_); }
std::string ChildProcess::err() const { return read_all(err_); }

}  // namespace palvorin::testing
