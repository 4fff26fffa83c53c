// The data folder and its one-time move from the roaming folder.
//
// All files of the program live in one folder named after the application
// identifier in the local application-data folder. Earlier versions kept it in
// the roaming folder; the first time the folder is asked for, the program
// moves everything over when it can do so safely: files are staged in
// "moving-from-roaming" inside the local folder (renamed into "moved", or
// copied into "copied" when a rename is refused), the copies are recorded in
// moved-from-roaming.json, the staged files are put into place, and the
// copied originals are deleted from the roaming folder on this and later
// starts once it is sure nobody changed them.
//
// Two lock files in the local folder keep concurrent starts apart:
// "moving.lock" (exclusive, waited for) serialises the decision, and
// "roaming-in-use.lock" is held shared until exit by every process that keeps
// using the roaming folder; a move only tries its exclusive lock and leaves
// the folders alone when another process holds it. Any failure leaves the
// files where they are and makes the process use the roaming folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/file_ops.hpp"
#include "records/move_record.hpp"

namespace palvorin::store {

namespace fs = std::filesystem;

inline constexpr char kAppIdentifier[] = "ch.orlenta.ruzazuv";
inline constexpr char kStagingName[] = "moving-from-roaming";
inline constexpr char kMoveRecordName[] = "moved-from-roaming.json";
inline constexpr char kMovingLockName[] = "moving.lock";
inline constexpr char kRoamingInUseLockName[] = "roaming-in-use.lock";

// A failed step: the errno when the system refused (0 for the move's own
// failures) and a text describing the step. The texts are never shown.
struct MoveFailure {
  int code = 0;
  std::string text;
};

// Open lock files whose locks last as long as their holder (the process, for
// the real one).
class HeldLocks {
 public:
  HeldLocks() = default;
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  ~HeldLocks();
  void keep(int fd);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<int> fds_;
};

// The locks this process holds until it ends.
HeldLocks& process_held_locks();

// The data folder of this process: the first call decides it (and moves the
// folder), every later call from any thread gets the same path; calls made
// meanwhile wait. Creates no folder itself beyond what the move needs.
// `env` is read only by the first call.
fs::path data_dir(const platform::Env& env = platform::process_env());
// The data folder followed by "recordings"; not created.
fs::path recordings_dir();

// Makes an existing data folder private to the user: it and every folder in
// it lose all rights of the group and of others (0700), every file too
// (0600 for what the program writes). Links are not followed and entries of
// other owners are left alone. The first `data_dir` call does this once.
void tighten_data_folder(const fs::path& folder);

// Decides the data folder for the given environment and carries out the move
// when it is safe. Never fails: it falls back to the roaming folder.
fs::path init_data_folder(const platform::Env& env,
                          platform::FileOps& ops = platform::real_file_ops(),
                          HeldLocks& held = process_held_locks());

// ---- steps of the move, on paths (R roaming folder, L local folder)

struct FolderTree {
  std::vector<fs::path> folders;  // relative to the root, sorted
  std::vector<fs::path> files;    // relative to the root, in walk order; links count as files
};

// Lists a tree without following links; a folder that cannot be listed fails
// the whole walk.
std::expected<FolderTree, MoveFailure> walk_folder(const fs::path& root);

// Nothing when the record file's attributes cannot be read; an empty record
// when it exists but cannot be read or is not a valid record.
std::optional<records::Done> read_move_record(const fs::path& local);
std::expected<void, std::string> write_move_record(const fs::path& local,
                                                   const std::vector<records::Leftover>& leftovers);

// The leftover record of `file` (relative to R) in its current state.
std::optional<records::Leftover> make_leftover(const fs::path& roaming, const fs::path& file);

// The first free name among "<name>.before-move", "<name>.before-move-1", …
fs::path before_move_name(const fs::path& file);

// Removes every empty folder under `root`, inner ones first, then the root.
void remove_empty_folders(const fs::path& root);

// A leftover path that may be deleted below R: relative, not empty, and
// without ".." components. A damaged record must never reach outside R.
bool is_safe_leftover_path(const std::string& path);

class FolderMove {
 public:
  FolderMove(platform::FileOps& ops, HeldLocks& held) : ops_(ops), held_(held) {}

  // Stages R's files; the result lists the copied ones (still in R).
  std::expected<std::vector<fs::path>, MoveFailure> stage_roaming(const fs::path& roaming,
                                                                  const fs::path& staging);
  std::expected<void, MoveFailure> record_leftovers(
      const std::expected<std::vector<fs::path>, MoveFailure>& staged, const fs::path& roaming,
      const fs::path& local);
  std::expected<void, MoveFailure> resume_staged_move(const fs::path& local);
  void roll_back_staging(const fs::path& roaming, const fs::path& staging);
  void complete_move(const fs::path& roaming, const fs::path& local, const records::Done& record);
  // Holds a shared lock on L's "roaming-in-use.lock" until the holder ends;
  // gives R.
  fs::path lock_roaming_in_use(const fs::path& local, const fs::path& roaming);

  fs::path choose(const std::optional<fs::path>& roaming, const std::optional<fs::path>& local);

 private:
  // Renames with up to 20 tries; a vanished source counts as done.
  std::expected<void, MoveFailure> rename_with_retries(const fs::path& from, const fs::path& to,
                                                       const char* failure);
  std::expected<void, MoveFailure> stage_file(const fs::path& roaming, const fs::path& staging,
                                              const fs::path& file);
  // Deletes a copied original unless it changed since `leftover` was
  // recorded; false only when it is still there after three tries.
  bool remove_if_unchanged(const fs::path& file, const records::Leftover& leftover);
  fs::path move_both_known(const fs::path& roaming, const fs::path& local);

  platform::FileOps& ops_;
  HeldLocks& held_;
};

}  // namespace palvorin::store
