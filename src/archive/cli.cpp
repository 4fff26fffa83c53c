/*
 * Runs one sub-command of the archive console from the process arguments to an exit code. The
 * entry function builds the folder, the secret entries, the runtime and the API client, then
 * blocks on a single coroutine that picks the sub-command by its first argument. Every sub-command
 * ends in one text, either a success or an error, and only the entry function prints it and turns
 * it into 0 or 1. The sign-in alone also talks to the user in between: it prompts, reads a line
 * and sends a second request.
 */
#include "archive/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "archive/device.hpp"
#include "archive/upload.hpp"
#include "base/text.hpp"
#include "dictation/file_mode.hpp"
#include "platform/fatal.hpp"
#include "service/api.hpp"
#include "service/token.hpp"
#include "store/clock.hpp"
#include "store/data_folder.hpp"
#include "store/io_error.hpp"

namespace palvorin::archive {

namespace {

using nlohmann::json;
using Outcome = std::expected<std::string, std::string>;

// A missing argument reads as an empty text, so a run without a sub-command falls through to the
// usage line and "koppeln" without a code hands an empty code to the join.
std::string argument(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string();
}

// A text that a JSON body cannot carry would end the request before it is
// sent.
constexpr std::string_view kNotTextAddress = "Die Adresse ist kein gültiger Text.";
constexpr std::string_view kNotTextCode = "Der Code ist kein gültiger Text.";

service::Task<Outcome> sign_in(ConsoleContext& c) {
  const std::string email = argument(c.args, 1);
  if (!base::valid_utf8(email)) co_return std::unexpected(std::string(kNotTextAddress));
  auto asking = service::api_request(c.access.api, c.access.install, "POST", "/v1/account/login",
                                     json{{"email", email}});
  service::ApiResult<json> login = co_await std::move(asking);
  if (!login) co_return std::unexpected(login.error().text());
  // Stays empty when the reply is no object or has no text under "requestId"; the second request
  // is sent with the empty value all the same, and the service decides.
  std::string request_id;
  if (login->is_object()) {
    if (const auto it = login->find("requestId"); it != login->end() && it->is_string())
      request_id = it->get<std::string>();
  }

  // The prompt has no line break, so it is flushed by hand before the read blocks. The entry
  // function passes its error stream here, which keeps the prompt out of the result on the output
  // stream.
  c.prompt << kCodePrompt << std::flush;
  auto line = c.read_line();
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!base::valid_utf8(*line)) co_return std::unexpected(std::string(kNotTextCode));
  // The line still carries its line break: "123456\n" must become "123456" before it is sent.
  const std::string code(base::trim_white_space(*line));

  auto verifying =
      service::api_request(c.access.api, c.access.install, "POST", "/v1/account/verify",
                           json{{"code", code}, {"requestId", request_id}});
  service::ApiResult<json> verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(verified.error().text());
  co_return "angemeldet";
}

// Two facts in one text: the service's reply as JSON, and below it whether this console has
// joined. The second is true only if the stored settings can be read and the archive key loads
// from them. A failed request ends the command before the local entry is looked at.
service::Task<Outcome> status(ConsoleContext& c) {
  auto asking = service::api_request(c.access.api, c.access.install, "GET", "/v1/archive");
  service::ApiResult<json> state = co_await std::move(asking);
  if (!state) co_return std::unexpected(state.error().text());
  const store::SecretEntry& entry = c.access.membership;
  // The entry is read through the blocking executor. The lambda holds a reference into the
  // context, which stays valid because the caller's frame is kept until this task is done.
  auto reading = service::run_blocking(c.access.api.blocking(), [&entry](service::CancelFlag&) {
    const auto device = read_archive_settings(entry);
    return device && load_archive_key(*device).has_value();
  });
  const bool joined = co_await std::move(reading);
  co_return state->dump() + "\ngekoppelt: " + (joined ? "true" : "false");
}

service::Task<Outcome> upload(ConsoleContext& c) {
  UploadBackoff backoff;  // a console run tries every item once
  auto uploading =
      upload_archive_items(c.access, c.data / dictation::kFileRecordingsName,
                           UploadRun{c.now, backoff, slack_announcer({}, c.access.api.blocking())});
  service::ApiResult<std::uint64_t> uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(uploaded.error().text());
  // Nothing to upload is a success too and reads "0 hochgeladen".
  co_return std::to_string(*uploaded) + " hochgeladen";
}

}  // namespace

// The context is taken by value so that it lives in this coroutine's frame; the sub-commands hold
// references to it across their suspensions, which is why they are awaited here and not handed
// out.
service::Task<Outcome> archive_cli(ConsoleContext c) {
  const std::string command = argument(c.args, 0);
  if (command == "anmelden") co_return co_await sign_in(c);
  if (command == "status") co_return co_await status(c);
  if (command == "einschalten") {
    auto setting_up = archive_setup(c.access, c.now);
    ArchiveResult<std::string> recovery = co_await std::move(setting_up);
    if (!recovery) co_return std::unexpected(std::move(recovery.error()));
    co_return "Wiederherstellungsschlüssel: " + *recovery;
  }
  if (command == "code") {
    auto pairing = archive_create_pairing(c.access);
    ArchiveResult<std::string> code = co_await std::move(pairing);
    if (!code) co_return std::unexpected(std::move(code.error()));
    co_return "Code: " + *code;
  }
  if (command == "koppeln") {
    auto joining = archive_join(c.access, argument(c.args, 1), c.now);
    ArchiveResult<void> joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return "gekoppelt";
  }
  if (command == "hochladen") co_return co_await upload(c);
  co_return std::unexpected(std::string(kUsageText));
}

// Reads byte by byte on the bare descriptor, so nothing behind the line break is taken from the
// input. "ab\ncd" gives "ab\n" and leaves "cd" unread.
std::expected<std::string, std::string> read_standard_input_line() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      line.push_back(c);
      if (c == '\n') return line;
      continue;
    }
    if (n == 0) return line;
    // A signal interrupted the read before it took a byte, so trying again loses nothing.
    if (errno == EINTR) continue;
    if (errno == EBADF) return line;
    return std::unexpected(store::os_error_text(errno));
  }
}

int archive_cli_entry(const std::vector<std::string>& args, const platform::Env& env,
                      std::ostream& out, std::ostream& err) {
  // A closed standard input reads as an empty one. Without this the first
  // file or connection opened below would take descriptor 0, and the code
  // would be read from it.
  if (::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDONLY);

  const auto data = store::data_dir(env);
  const store::SecretEntry install = store::cli_install_store(data);
  // Declared before the client, which uses its executor, and therefore destroyed after it.
  service::Runtime runtime;
  const service::ApiClient client = service::build_api_client(env, runtime.blocking_executor());
  ConsoleContext context{
      args,
      {client, install,
       store::SecretEntry(data, install.provider(), std::string(kArchiveCliEntry))},
      data,
      store::now_millis(),
      err,
      read_standard_input_line};
  // Two layers come back: the outer one is empty if the task ended without a result, the inner one
  // holds the success or the error text.
  auto outcome = runtime.block_on(archive_cli(std::move(context)));
  if (!outcome) platform::fatal("the archive console ended without an outcome");
  if (!*outcome) {
    err << "archiv: " << outcome->error() << std::endl;
    return 1;
  }
  out << **outcome << std::endl;
  return 0;
}

}  // namespace palvorin::archive
