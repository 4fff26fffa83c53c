// A small program that updates itself with the real updater, for the
// updater's integration test. Built twice, as HELPER_VERSION 1.0.0 and 2.0.0.
//
//   update_helper run ARGS...
//     1.0.0: reports its start, leaves a descriptor open without
//     close-on-exec, claims the single-instance folder
//     $UPDATE_HELPER_INSTANCE, checks the feed ($PALVORIN_UPDATE_FEED),
//     downloads, installs over its own file and restarts.
//     2.0.0: reports its start, its open descriptors and whether it could
//     claim the single-instance folder.
//   update_helper
//     As "run": how a program that updated itself into this one starts it
//     again, with the arguments it had (none).
//   update_helper install PROGRAM FILE [nobody]
//     Installs FILE over PROGRAM, as the user nobody when asked and run by
//     root (a program the user may not write); prints "ok" or the error.
//
// The key is $UPDATE_HELPER_KEY: a test key, never the program's way.
// Every report is one line on standard output; failures end with code 3.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/restart.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater.hpp"

namespace {

using namespace palvorin::platform;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  say("error: " + why);
  std::exit(3);
}

std::string env_or_fail(const char* name) {
  const char* value = std::getenv(name);
  if (!value) fail(std::string(name) + " is not set");
  return value;
}

std::expected<std::unique_ptr<Updater>, std::string> updater_for(
    const std::filesystem::path& program) {
  auto feed = update_feed_address(process_env(), "https://updates.invalid/{{target}}.json");
  if (!feed) return std::unexpected(feed.error());
  return make_updater(
      UpdaterSettings{*feed, env_or_fail("UPDATE_HELPER_KEY"), HELPER_VERSION, program});
}

std::string open_descriptors() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code ec;
    // The listing's own descriptor points at the folder being listed.
    if (fd > 2 &&
        std::filesystem::read_symlink(entry.path(), ec).string().find("/fd") == std::string::npos)
      out += (out.empty() ? "" : ",") + std::to_string(fd);
  }
  return out;
}

std::string mask_text(mode_t mask) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mask));
  return text;
}

std::unique_ptr<InstanceGuard> claim(const std::vector<std::string>& args) {
  auto claimed = claim_instance(env_or_fail("UPDATE_HELPER_INSTANCE"), InstanceMessage{args, "/"});
  if (!claimed) fail(claimed.error());
  if (std::holds_alternative<HandedOver>(*claimed)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceGuard>>(*claimed));
}

int run(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : "|") + arg;
  say("start version=" HELPER_VERSION " pid=" + std::to_string(::getpid()) + " args=" + joined);

  if (std::string_view(HELPER_VERSION) != "1.0.0") {
    say("fds=" + open_descriptors());
    say("mask=" + mask_text(::umask(077)));
    say(std::string("own variable ") + (std::getenv("HELPER_OWN") ? "inherited" : "left behind"));
    say(claim(args) ? "claimed" : "handed over");
    return 0;
  }

  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  say("leaked fd=" + std::to_string(leaked));
  const auto guard = claim(args);
  if (!guard) fail("another run holds the instance");
  guard->listen([](InstanceMessage) {});

  const auto executable = running_executable();
  if (!executable) fail(executable.error());
  // As the program does: its own files private, the user's mask kept.
  const ProgramImage image{*executable, args, ::umask(077), {"HELPER_OWN"}};
  ::setenv("HELPER_OWN", "1", 1);
  auto updater = updater_for(image.executable);
  if (!updater) fail(updater.error());
  const auto offer = (*updater)->check();
  if (!offer) fail(offer.error());
  if (!*offer) fail("no update offered");
  say("offer " + (*offer)->version);
  const auto bytes = (*updater)->download(**offer);
  if (!bytes) fail(bytes.error());
  if (auto installed = (*updater)->install(**offer, *bytes); !installed) fail(installed.error());
  say("installed");
  restart_program(
      image, [] { say("exit hooks"); }, guard.get());
}

int install(const std::filesystem::path& program, const std::filesystem::path& file,
            bool as_nobody) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) fail("cannot read " + file.string());
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
  std::fclose(in);
  if (as_nobody && ::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
    fail("cannot become nobody");
  auto updater = updater_for(program);
  if (!updater) fail(updater.error());
  const auto installed = (*updater)->install(UpdateOffer{}, bytes);
  if (!installed) fail(installed.error());
  say("ok");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 1 || args[1] == "run") return run(args);
  if (args.size() >= 4 && args[1] == "install") return install(args[2], args[3], args.size() > 4);
  fail("usage: update_helper run ARGS... | install PROGRAM FILE [nobody]");
}
