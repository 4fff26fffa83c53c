/*
 * Carries out the two word-list commands as coroutines whose file reading and parsing run on the
 * blocking pool. The import goes from the dialog's answer to a local path, a size-limited read and
 * the parser, which also gets the words already present and the room left for hints. Each step
 * that fails ends the import with a text for the user.
 */
#include "dictation/word_commands.hpp"

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <utility>

#include "base/text.hpp"
#include "dictation/dragon_import.hpp"
#include "dictation/words.hpp"
#include "records/json.hpp"
#include "service/text_cleanup.hpp"
#include "store/read_file.hpp"
#include "store/record_files.hpp"

namespace palvorin::dictation {

namespace {

using platform::PickedFile;

const platform::OpenFileRequest& import_dialog() {
  static const platform::OpenFileRequest request{
      "Wortliste aus Dragon wählen", {{"Dragon-Wortliste", {"txt", "xml"}}}, "main"};
  return request;
}

// Shows the dialog on the main thread and resumes the task with its answer on
// the task's own executor; no thread waits meanwhile. When the main loop is
// gone the answer is "no file".
service::Task<std::optional<PickedFile>> ask_for_file(platform::FileDialog& dialog, const RunOnMain& run_on_main,
                                                      const platform::OpenFileRequest& request) {
  // The awaitable starts this only when it is awaited, after ask_for_file has returned. The
  // captured references must therefore outlive the call: the ports live in the importing
  // coroutine's frame and the request is static.
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    // The task's executor is kept busy until the answer has arrived.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The handler can only be moved, but std::function needs a copyable callable, so the copies of
    // `deliver` share one handler.
    auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto deliver = [waiting, home](std::optional<PickedFile> choice) {
      // A handler may be called only once; the first answer empties the shared slot and later ones
      // are ignored.
      if (!waiting->has_value()) return;
      Handler h = std::move(**waiting);
      waiting->reset();
      asio::post(home, [h = std::move(h), choice = std::move(choice)]() mutable { std::move(h)(std::move(choice)); });
    };
    if (!run_on_main([&dialog, request, deliver] { dialog.pick_file(request, deliver); })) deliver(std::nullopt);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<PickedFile>)>(initiate,
                                                                                               asio::use_awaitable);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::filesystem::path> local_path_of(const PickedFile& file) {
  if (file.kind == PickedFile::Kind::Path) {
    // System calls end a path at a NUL byte, so such a name would open a different file. The URI
    // branch refuses %00 for the same reason.
    if (file.value.empty() || file.value.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(file.value);
  }
  std::string_view rest = file.value;
  constexpr std::string_view kScheme = "file://";
  if (rest.size() < kScheme.size() || base::lower_text(rest.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  rest.remove_prefix(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = base::lower_text(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (std::size_t i = slash; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must exist: in "/a%2" the sign is at 2 and index 4 equals the size, so the URI
    // is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    // "%20" gives 2 * 16 + 0 = 32, a blank. Bytes are decoded singly, so a UTF-8 character written
    // as several escapes comes together again in `path`.
    path.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return std::filesystem::path(path);
}

// The blocking steps are started as named awaitables and then awaited: g++ 12
// mishandles temporaries with captures inside a co_await expression.
service::Task<std::string> word_suggestions(std::function<records::Settings()> copy_settings,
                                            std::filesystem::path data_dir, asio::any_io_executor blocking) {
  const records::Settings settings = copy_settings();
  // Reading the history and, on the first call, building the word table are
  // blocking work.
  auto suggesting = service::run_blocking(blocking, [&](service::CancelFlag&) {
    const records::History history = store::load_history(data_dir);
    return records::json_str_list(suggest_own_words(settings.fixups, settings.ignoredWords, history));
  });
  // The job refers to `settings` and `data_dir` in this coroutine's frame, so it has to be awaited
  // before the function ends.
  co_return co_await std::move(suggesting);
}

service::Task<std::expected<std::string, std::string>> import_dragon_words(ImportPorts ports) {
  auto asking = ask_for_file(ports.dialog, ports.run_on_main, import_dialog());
  const std::optional<PickedFile> choice = co_await std::move(asking);
  if (!choice) co_return std::string("null");
  const std::optional<std::filesystem::path> path = local_path_of(*choice);
  if (!path) co_return std::unexpected(std::string(kImportUnreadable));

  auto reading = service::run_blocking(ports.blocking, [&](service::CancelFlag&) {
    // The one byte beyond the limit tells a file that is too large from one of exactly the
    // permitted size, without reading the rest.
    return store::read_file_prefix(*path, kMaxImportBytes + 1);
  });
  const auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::string(kImportUnreadable));
  if (bytes->size() > kMaxImportBytes)
    co_return std::unexpected(base::swiss_spelling(kImportTooLarge));

  // The fix-ups are copied only after the dialog and the read, so changes made while the dialog
  // was open are included.
  const std::vector<service::FixupPair> pairs = service::parse_fixups(ports.copy_fixups());
  std::vector<std::string> existing;
  for (const auto& pair : pairs) {
    // A pair with a blank right side contributes no word to compare with.
    if (!base::trim_white_space(pair.right).empty()) existing.push_back(pair.right);
  }
  // The subtraction is unsigned, so it relies on pick_vocabulary_hints returning at most kMaxHints
  // entries.
  const std::size_t room = service::kMaxHints - service::pick_vocabulary_hints(pairs).size();

  auto parsing = service::run_blocking(ports.blocking, [&](service::CancelFlag&) {
    return parse_dragon_vocabulary(*bytes, existing, room);
  });
  auto result = co_await std::move(parsing);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return records::to_json(*result);
}

}  // namespace palvorin::dictation
