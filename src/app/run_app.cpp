#include "app/run_app.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <iostream>

#include "app/big_stack.hpp"
#include "app/event_loop.hpp"
#include "app/launch.hpp"
#include "archive/cli.hpp"
#include "base/brand.hpp"
#include "dictation/ducking.hpp"
#include "dictation/file_mode.hpp"
#include "dictation/paste.hpp"
#include "guards/crash.hpp"
#include "guards/upload.hpp"
#include "meetings/transcripts.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "store/data_folder.hpp"
#include "store/record_files.hpp"

namespace palvorin::app {

namespace {

// What the desktop application is made of besides its state: its identity.
// Built on its own thread with a large stack, as the shell's context needs.
struct AppContext {
  std::string identifier;
  std::string version;
};

std::expected<InstanceStart, std::string> claim_this_user(const std::vector<std::string>& args,
                                                          const platform::Env& env) {
  auto folder = platform::instance_folder(env);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto claim = platform::claim_instance(*folder, platform::InstanceMessage{args, cwd.string()});
  if (!claim) return std::unexpected(claim.error());
  return InstanceStart{*folder, std::move(*claim)};
}

}  // namespace

Entries built_in_entries() {
  return Entries{
      [](const std::vector<std::string>& args) {
        return archive::archive_cli_entry(args, platform::process_env(), std::cout, std::cerr);
      },
      [](const std::string& path, bool meeting, bool paste) {
        // A file of any length is worked in blocks and parts: buffers of a
        // mebibyte and more go back to the system as soon as they are freed,
        // so the process holds the memory of one part, not of every part
        // its threads have worked on.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        // The desktop is opened only when the text is to be pasted; its
        // failures are ignored, as the file mode's result is printed anyway.
        std::unique_ptr<platform::Desktop> desktop;
        store::SystemSleeper sleeper;
        const meetings::SpeakerTranscripts transcripts;
        dictation::PasteText paste_into_focus = [&](const std::string& text) {
          desktop = platform::open_desktop();
          (void)dictation::paste_text(*desktop, sleeper, text, true);
          // The clipboard we put back must outlive this short process.
          (void)desktop->keep_clipboard_after_exit();
        };
        return dictation::run_file_mode(
            path, meeting, paste, platform::process_env(),
            dictation::FileModeIo{std::cout, std::cerr, paste_into_focus, transcripts});
      },
      claim_this_user,
      [](StartedApp& started) -> int { run_desktop(started); },
  };
}

int run_app(const std::vector<std::string>& args, const platform::Env& env, const Entries& entries,
            std::shared_ptr<platform::OutputVolume> output) {
  // What the program writes (dictated text, recordings, settings) is the
  // user's alone: every folder it makes is 0700 and every file 0600. The
  // user's own mask is kept for the programs it starts.
  const mode_t user_mask = ::umask(077);
  const Launch launch = decide_launch(args);
  if (auto* archive = std::get_if<ArchiveConsole>(&launch))
    return entries.archive_console(archive->args);
  if (auto* file = std::get_if<FileMode>(&launch))
    return entries.file_mode(file->path, file->meeting, file->paste);

  // Read now: once an update has replaced the file, its name reads "(deleted)".
  platform::ProgramImage program{platform::running_executable().value_or(std::filesystem::path()),
                                 args, user_mask};
  // The environment may change only while no other thread reads it.
  program.own_variables = platform::set_own_environment();
  // Stop signals are taken from here on, whichever threads start below.
  StopSignals stops;

  // A later start hands over to the running one before it touches the data
  // folder or the output volume that the running one may have lowered.
  auto instance = entries.claim_instance(args, env);
  if (!instance) {
    std::cerr << "palvorin: " << instance.error() << std::endl;
    return 1;
  }
  if (std::holds_alternative<platform::HandedOver>(instance->claim)) return 0;

  const auto data = store::data_dir(env);
  guards::install(data);
  store::SecretEntry install = store::open_secret_entry(data);

  struct stat st {};
  const bool first_start = ::stat((data / store::kSettingsFileName).c_str(), &st) != 0;
  records::Settings settings = store::load_settings(data);

  core::Shared shared;
  shared.output_volume = std::move(output);
  audio::restore_leftover_volume(shared.ducking, *shared.output_volume, data);
  shared.selected_mic.with([&](std::string& mic) { mic = settings.mic; });

  if (first_start) {
    (void)store::save_settings_file(data, settings);
    store::write_seen_version(data, base::kAppVersion);
  }

  service::Runtime runtime;
  const std::unique_ptr<platform::Hotkeys> hotkeys = platform::open_desktop_hotkeys();
  const std::unique_ptr<platform::Desktop> desktop = platform::open_desktop();
  const store::SystemClock clock;
  store::SystemSleeper sleeper;
  core::Core core(
      shared, core::CoreServices{*hotkeys, *desktop, clock, sleeper}, std::move(install),
      [&] { return service::build_api_client(env, runtime.blocking_executor()); },
      std::move(settings));

  AppContext context;
  run_on_big_stack(
      [&] {
        context.identifier = store::kAppIdentifier;
        context.version = base::kAppVersion;
      },
      "the application context");

  // Reports of the last run go out in the background while the shell runs;
  // at the end they are cut short, before Core goes away.
  auto reports =
      runtime.spawn([](core::Core& core, std::filesystem::path data) -> service::Task<bool> {
        co_await guards::report_crashes(core.api, core.install_entry, std::move(data));
        co_return true;
      }(core, data));

  StartedApp started{core,
                     stops,
                     first_start,
                     data,
                     runtime,
                     env,
                     instance->folder,
                     std::move(std::get<std::unique_ptr<platform::InstanceGuard>>(instance->claim)),
                     std::move(program)};
  const int code = entries.shell(started);
  reports.cancel();
  reports.get();
  // Whatever ends the program, a volume lowered for a dictation goes back.
  dictation::restore_output_volume(core);
  return code;
}

}  // namespace palvorin::app
