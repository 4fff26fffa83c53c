/*
 * Chooses the folder for the program's data and, where it can, moves the content of the roaming
 * folder into the local one. Files are first staged inside the local folder, by rename or, where
 * that is refused, by copy. Writing the move record is the turning point: a failure before it
 * rolls the staging back and keeps the roaming folder in use, while after it the local folder is
 * used and later starts finish what remains. One lock file lets a single process move at a time;
 * the other is held shared by processes still using the roaming folder and so holds off a move.
 */
#include "store/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/known_folders.hpp"
#include "store/atomic_write.hpp"
#include "store/io_error.hpp"
#include "store/read_file.hpp"

namespace palvorin::store {

namespace {

// A rename tried 20 times has 19 pauses of 250 ms between tries, 4.75 s in all; a delete tried 3
// times has two, half a second.
constexpr int kRenameTries = 20;
constexpr int kDeleteTries = 3;
constexpr std::chrono::milliseconds kRetryWait{250};

MoveFailure os_failure(int code) {
  return MoveFailure{code, os_error_text(code)};
}
// Code 0 marks a failure that is not the system's, so it cannot be mistaken for an errno such as
// ENOENT.
MoveFailure own_failure(const char* text) {
  return MoveFailure{0, text};
}

struct Attributes {
  std::uint64_t size = 0;
  timespec modified{};
  bool link = false;
};

// The attributes of the entry itself (a link is not followed), or the errno.
std::expected<Attributes, int> attributes_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
  return Attributes{static_cast<std::uint64_t>(st.st_size), st.st_mtim, S_ISLNK(st.st_mode)};
}

// Gives a fresh copy the original's last-write time and writes it through to
// the disk. A link gets the time itself, not its target; its text lives in
// the folder entry, so there is nothing of its own to write through.
int keep_time_and_sync(const fs::path& copy, const Attributes& original) {
  // The access time is left as it is; only the last-write time matters, because later steps
  // compare it to recognise a file.
  const timespec times[2] = {{0, UTIME_OMIT}, original.modified};
  if (original.link)
    return ::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The copy must reach the disk before the move goes on, since the original is deleted later on
  // the strength of it.
  if (::futimens(fd, times) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// A link whose target is missing still counts as taken, because the entry itself is looked up.
bool is_taken(const fs::path& p) {
  return attributes_of(p).has_value();
}

// Nanoseconds since 1970; 0 for a time before it.
std::uint64_t nanos_since_1970(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of a path as UTF-8 text; bytes that do not form UTF-8 become U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok) {
      // Refuses overlong forms and surrogates. The bytes C0 AF decode to 0x2F, below the 0x80 that
      // two bytes must reach, so they are not accepted as "/".
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so that a valid character starting right after a bad byte is
      // still found; a three-byte character cut off after two bytes gives two replacements.
      ++i;
    }
  }
  return out;
}

int lock_file(int fd, int how) {
  while (::flock(fd, how) != 0) {
    // A signal can interrupt a waiting flock; that is not a refusal, so the wait starts again.
    if (errno != EINTR) return errno;
  }
  return 0;
}

// An open lock file, closed (and so unlocked) when it goes.
class LockFile {
 public:
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited one would
  // keep the lock alive after this object closes its own.
  explicit LockFile(const fs::path& p)
      : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {}
  ~LockFile() { close(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool open() const { return fd_ >= 0; }
  bool lock(int how) { return lock_file(fd_, how) == 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Callers close early and the destructor closes again, by which time the number could belong
    // to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether `inner` is `outer` or lies inside it (both resolved).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so "/a/bc" does not count as inside "/a/b", as it would with a
  // plain text prefix.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- held locks

HeldLocks::~HeldLocks() {
  for (const int fd : fds_) ::close(fd);
}

void HeldLocks::keep(int fd) {
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
}

std::size_t HeldLocks::size() const {
  std::lock_guard lock(mu_);
  return fds_.size();
}

// Static, so the descriptors kept here, and the locks on them, last until the process exits.
HeldLocks& process_held_locks() {
  static HeldLocks held;
  return held;
}

// ---------------------------------------------------------------- data folder

fs::path data_dir(const platform::Env& env) {
  // Only the first call's env decides the folder. Concurrent callers wait for that call to finish,
  // and later ones get the stored path whatever env they pass.
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [&] {
    dir = init_data_folder(env);
    tighten_data_folder(dir);
  });
  return dir;
}

void tighten_data_folder(const fs::path& folder) {
  auto tighten = [](const fs::path& p) {
    struct stat st {};
    // Links are skipped because chmod would change their target, and entries of another user are
    // left alone.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
    // Drops all group and other bits and keeps the owner's: 0644 becomes 0600, 0755 becomes 0700.
    if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 0700);
  };
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  tighten(folder);
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    tighten(it->path());
}

fs::path recordings_dir() {
  return data_dir() / "recordings";
}

fs::path init_data_folder(const platform::Env& env, platform::FileOps& ops, HeldLocks& held) {
  // A brand-new user has neither base folder yet; without them the roaming
  // folder would be chosen now and moved away at the next start.
  platform::create_base_folders(env);
  std::optional<fs::path> roaming, local;
  if (auto r = platform::roaming_app_data(env)) roaming = *r / kAppIdentifier;
  if (auto l = platform::local_app_data(env)) local = *l / kAppIdentifier;
  return FolderMove(ops, held).choose(roaming, local);
}

fs::path FolderMove::choose(const std::optional<fs::path>& roaming,
                            const std::optional<fs::path>& local) {
  // With neither base folder known, the result is a relative path, which resolves against the
  // current directory.
  if (!roaming && !local) return kAppIdentifier;
  if (!local) return *roaming;
  if (!roaming) return *local;

  if (auto record = read_move_record(*local)) {
    // A record without a staging folder means every file is in place; only originals that could
    // not be deleted may remain, and this path retries them without taking the moving lock.
    if (!is_taken(*local / kStagingName)) {
      complete_move(*roaming, *local, *record);
      return *local;
    }
    // A staging folder beside a record: an interrupted move, finished below.
  }
  return move_both_known(*roaming, *local);
}

fs::path FolderMove::move_both_known(const fs::path& roaming, const fs::path& local) {
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return roaming;

  // Fails when the roaming folder does not exist; the nesting check is then skipped and the
  // missing folder is dealt with under the lock.
  const fs::path real_roaming = fs::canonical(roaming, ec);
  if (!ec) {
    const fs::path real_local = fs::canonical(local, ec);
    // With one folder inside the other, the walk over the roaming files could meet the staging
    // folder or the local data itself.
    if (!ec && (within(real_roaming, real_local) || within(real_local, real_roaming)))
      return roaming;
  }

  LockFile moving(local / kMovingLockName);
  if (!moving.open() || !moving.lock(LOCK_EX)) return roaming;

  // Looked up again under the lock: another process may have completed the move while this one
  // waited, or an earlier run may have stopped after writing the record.
  if (auto record = read_move_record(local)) {
    (void)resume_staged_move(local);
    complete_move(roaming, local, *record);
    return local;
  }

  if (auto attrs = attributes_of(roaming); !attrs) {
    std::error_code dir_ec;
    // With the parent folder present and only the roaming folder missing, there is nothing to
    // move, and an empty record settles that for later starts. With the parent missing too, or on
    // another error, nothing is decided and the roaming folder stays in use.
    if (attrs.error() == ENOENT && fs::is_directory(roaming.parent_path(), dir_ec)) {
      (void)write_move_record(local, {});
      (void)resume_staged_move(local);
      return local;
    }
    return lock_roaming_in_use(local, roaming);
  }

  LockFile in_use(local / kRoamingInUseLockName);
  if (!in_use.open()) return roaming;
  // Does not wait: a refusal means some process is using the roaming folder, perhaps for a long
  // time, so this one joins it there.
  if (!in_use.lock(LOCK_EX | LOCK_NB)) {
    in_use.close();
    return lock_roaming_in_use(local, roaming);
  }

  const fs::path staging = local / kStagingName;
  const auto staged = stage_roaming(roaming, staging);
  // Once the record is written there is no way back to the roaming folder. If putting files in
  // place then fails, the staging folder remains beside the record, and the next start resumes
  // from the two.
  if (!record_leftovers(staged, roaming, local)) {
    roll_back_staging(roaming, staging);
    // The exclusive lock has to go first. flock treats two separately opened descriptors as rivals
    // even within one process, so the shared lock requested next would wait for this one forever.
    in_use.close();
    return lock_roaming_in_use(local, roaming);
  }
  (void)resume_staged_move(local);
  if (auto record = read_move_record(local)) complete_move(roaming, local, *record);
  // Needed beside complete_move, which returns early when the record lists no leftovers, as when
  // every file was renamed.
  remove_empty_folders(roaming);
  return local;
}

fs::path FolderMove::lock_roaming_in_use(const fs::path& local, const fs::path& roaming) {
  // Several processes can hold this shared lock together, and any one of them makes the
  // non-blocking exclusive lock of a would-be mover fail. If the lock cannot be had, the roaming
  // folder is used all the same.
  const int fd =
      ::open((local / kRoamingInUseLockName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (lock_file(fd, LOCK_SH) == 0) {
      held_.keep(fd);
    } else {
      ::close(fd);
    }
  }
  return roaming;
}

// ---------------------------------------------------------------- steps

std::expected<FolderTree, MoveFailure> walk_folder(const fs::path& root) {
  FolderTree tree;
  // Folders still to be read, relative to root; the empty path stands for root itself. An explicit
  // list keeps deep trees from using up the call stack.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path rel = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path child = rel / it->path().filename();
      std::error_code st_ec;
      // The entry's own type is asked for, so a link to a folder is listed as a file and not
      // entered.
      if (it->symlink_status(st_ec).type() == fs::file_type::directory) {
        tree.folders.push_back(child);
        pending.push_back(child);
      } else {
        tree.files.push_back(child);
      }
    }
    // An error turns the iterator into the end iterator, so a failed read looks like a finished
    // folder until ec is checked here.
    if (ec) return std::unexpected(os_failure(ec.value()));
  }
  // Sorting puts each folder before those inside it; remove_empty_folders goes through the list
  // backwards to reach the innermost first.
  std::sort(tree.folders.begin(), tree.folders.end());
  return tree;
}

std::optional<records::Done> read_move_record(const fs::path& local) {
  const fs::path file = local / kMoveRecordName;
  if (!attributes_of(file)) return std::nullopt;
  auto text = read_whole_file(file);
  // The record's existence is what says the move is done. One that cannot be read or parsed still
  // counts, with no leftovers, so nothing is deleted on its account.
  if (!text) return records::Done{};
  auto done = records::from_json_text<records::Done>(*text);
  if (!done) return records::Done{};
  return *done;
}

std::expected<void, std::string> write_move_record(
    const fs::path& local, const std::vector<records::Leftover>& leftovers) {
  return write_file_atomically(local / kMoveRecordName,
                               records::to_json_pretty(records::Done{leftovers}));
}

std::optional<records::Leftover> make_leftover(const fs::path& roaming, const fs::path& file) {
  auto attrs = attributes_of(roaming / file);
  // A file that is already gone needs no later delete, so it gets no entry.
  if (!attrs) return std::nullopt;
  return records::Leftover{lossy_utf8(file.string()), attrs->size,
                           nanos_since_1970(attrs->modified)};
}

// "a.txt" becomes "a.txt.before-move", then "a.txt.before-move-1", "-2" and so on until a name is
// free.
fs::path before_move_name(const fs::path& file) {
  const std::string base = file.filename().string() + ".before-move";
  fs::path candidate = file.parent_path() / base;
  for (unsigned n = 1; is_taken(candidate); ++n)
    candidate = file.parent_path() / (base + "-" + std::to_string(n));
  return candidate;
}

void remove_empty_folders(const fs::path& root) {
  // rmdir refuses a folder that still holds something, so files left behind keep their folders,
  // and those failures are ignored on purpose.
  if (auto tree = walk_folder(root)) {
    for (auto it = tree->folders.rbegin(); it != tree->folders.rend(); ++it)
      ::rmdir((root / *it).c_str());
  }
  ::rmdir(root.c_str());
}

// The path is joined to the roaming folder and the result may be deleted. An absolute path would
// replace that folder in the join and ".." could climb out of it, so both are refused, even a
// harmless "a/../b".
bool is_safe_leftover_path(const std::string& path) {
  const fs::path p(path);
  if (path.empty() || p.is_absolute() || p.has_root_path()) return false;
  return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// Returns only the copied files, since those still have an original to delete later; a renamed
// file leaves none.
std::expected<std::vector<fs::path>, MoveFailure> FolderMove::stage_roaming(
    const fs::path& roaming, const fs::path& staging) {
  auto tree = walk_folder(roaming);
  if (!tree) return std::unexpected(tree.error());
  std::vector<fs::path> copied;
  for (const auto& file : tree->files) {
    auto attrs = attributes_of(roaming / file);
    if (!attrs) return std::unexpected(os_failure(attrs.error()));
    // An interrupted run may have copied this file already. The same size and last-write time let
    // the copy be reused, and the file is still reported as copied.
    if (auto have = attributes_of(staging / "copied" / file);
        have && have->size == attrs->size &&
        nanos_since_1970(have->modified) == nanos_since_1970(attrs->modified)) {
      copied.push_back(file);
      continue;
    }
    const fs::path moved = staging / "moved" / file;
    // The name is in the roaming folder and also staged from an earlier run. A rename would
    // replace the staged file, so the whole staging stops instead.
    if (is_taken(moved)) return std::unexpected(own_failure("staged twice"));
    std::error_code ec;
    fs::create_directories(moved.parent_path(), ec);
    if (ec) return std::unexpected(os_failure(ec.value()));
    if (ops_.rename(roaming / file, moved) == 0) continue;

    if (auto copy = stage_file(roaming, staging, file); !copy) return std::unexpected(copy.error());
    copied.push_back(file);
  }
  return copied;
}

// Copies one file whose rename was refused into "copied", through "part",
// keeping its last-write time to the nanosecond. A link stays a link.
std::expected<void, MoveFailure> FolderMove::stage_file(const fs::path& roaming,
                                                        const fs::path& staging,
                                                        const fs::path& file) {
  const fs::path source = roaming / file;
  const fs::path target = staging / "copied" / file;
  // A copy grows under this one name and enters "copied" only by rename, so an interruption never
  // leaves a partial file there for stage_roaming to take as finished.
  const fs::path part = staging / "part";
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(os_failure(ec.value()));

  // Read before the copy starts, so that a size change during copying shows up in the comparison
  // below.
  auto attrs = attributes_of(source);
  if (!attrs) return std::unexpected(os_failure(attrs.error()));
  const auto failed = [&](MoveFailure f) -> std::expected<void, MoveFailure> {
    ops_.remove(part);
    return std::unexpected(std::move(f));
  };

  auto bytes = ops_.copy(source, part);
  if (!bytes) return failed(os_failure(bytes.error()));
  if (const int err = keep_time_and_sync(part, *attrs)) return failed(os_failure(err));

  auto part_attrs = attributes_of(part);
  // The bytes reported, the size before copying and the size of the result must all agree before
  // the copy may stand in for the original.
  if (*bytes != attrs->size || !part_attrs || part_attrs->size != attrs->size)
    return failed(own_failure("copy incomplete"));
  if (const int err = ops_.rename(part, target)) return failed(os_failure(err));
  return {};
}

std::expected<void, MoveFailure> FolderMove::record_leftovers(
    const std::expected<std::vector<fs::path>, MoveFailure>& staged, const fs::path& roaming,
    const fs::path& local) {
  if (!staged) return std::unexpected(staged.error());
  std::vector<records::Leftover> leftovers;
  for (const auto& file : *staged) {
    if (auto l = make_leftover(roaming, file)) leftovers.push_back(std::move(*l));
  }
  if (auto w = write_move_record(local, leftovers); !w)
    return std::unexpected(MoveFailure{0, w.error()});
  return {};
}

std::expected<void, MoveFailure> FolderMove::rename_with_retries(const fs::path& from,
                                                                 const fs::path& to,
                                                                 const char* failure) {
  for (int attempt = 1;; ++attempt) {
    const int err = ops_.rename(from, to);
    // ENOENT is taken to mean that the source has already gone, which leaves nothing to do.
    if (err == 0 || err == ENOENT) return {};
    if (attempt == kRenameTries) return std::unexpected(own_failure(failure));
    ops_.pause(kRetryWait);
  }
}

std::expected<void, MoveFailure> FolderMove::resume_staged_move(const fs::path& local) {
  const fs::path staging = local / kStagingName;
  // Files move one rename at a time, so a run that stops halfway can simply be repeated: whatever
  // is still staged is what remains to be done.
  for (const char* sub : {"moved", "copied"}) {
    auto tree = walk_folder(staging / sub);
    if (!tree) {
      // Either subfolder may be missing, for instance when no file had to be copied.
      if (tree.error().code == ENOENT) continue;
      return std::unexpected(tree.error());
    }
    for (const auto& file : tree->files) {
      const fs::path target = local / file;
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(os_failure(ec.value()));
      // A file already in the local folder is set aside under a before-move name, not overwritten;
      // the staged file then takes its place.
      if (is_taken(target)) {
        if (auto kept =
                rename_with_retries(target, before_move_name(target), "cannot keep the file there");
            !kept)
          return kept;
      }
      if (auto put =
              rename_with_retries(staging / sub / file, target, "cannot put the file in place");
          !put)
        return put;
    }
  }
  ops_.remove(staging / "part");
  // Once the staging folder is gone, choose can take its short path at the next start.
  remove_empty_folders(staging);
  return {};
}

void FolderMove::roll_back_staging(const fs::path& roaming, const fs::path& staging) {
  if (auto tree = walk_folder(staging / "moved")) {
    for (const auto& file : tree->files) {
      fs::path target = roaming / file;
      // If something new has appeared under the old name, it keeps that name and the staged file
      // returns beside it.
      if (is_taken(target)) target = before_move_name(target);
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      (void)rename_with_retries(staging / "moved" / file, target, "cannot roll back");
    }
  }
  std::error_code ec;
  // The copies can be dropped outright because their originals never left the roaming folder.
  // Files in "moved" are the only ones of their kind, so one that could not be put back stays in
  // staging.
  fs::remove_all(staging / "copied", ec);
  ops_.remove(staging / "part");
  remove_empty_folders(staging);
}

namespace {

// The files of R with names that are not UTF-8, by the text a record gives
// them. Such a name cannot be found again from its text.
std::multimap<std::string, fs::path> names_not_utf8(const fs::path& roaming) {
  // A multimap, because different names can give the same text: "a" followed by byte FE and "a"
  // followed by byte FF both end in U+FFFD.
  std::multimap<std::string, fs::path> out;
  if (auto tree = walk_folder(roaming)) {
    for (const auto& file : tree->files) {
      std::string text = lossy_utf8(file.string());
      if (text != file.string()) out.emplace(std::move(text), file);
    }
  }
  return out;
}

}  // namespace

// True means the entry needs no further attempt, not that the file was deleted; only a delete
// refused three times gives false.
bool FolderMove::remove_if_unchanged(const fs::path& file, const records::Leftover& leftover) {
  auto attrs = attributes_of(file);
  if (!attrs) return true;  // gone
  if (attrs->size != leftover.len || nanos_since_1970(attrs->modified) != leftover.modified)
    return true;  // changed after the move: it stays, but no longer waits
  for (int attempt = 1;; ++attempt) {
    const int err = ops_.remove(file);
    if (err == 0 || err == ENOENT) return true;
    if (attempt == kDeleteTries) return false;
    ops_.pause(kRetryWait);
  }
}

void FolderMove::complete_move(const fs::path& roaming, const fs::path& local,
                               const records::Done& record) {
  if (record.leftovers.empty()) return;
  std::optional<std::multimap<std::string, fs::path>> not_utf8;  // walked on first need
  std::vector<records::Leftover> kept;
  for (const auto& leftover : record.leftovers) {
    // Such an entry is dropped for good: nothing is deleted for it and it does not go into the new
    // record.
    if (!is_safe_leftover_path(leftover.path)) continue;
    std::vector<fs::path> files{roaming / leftover.path};
    // The recorded text may stand for a name that was not UTF-8, so every file whose name gives
    // this text becomes a candidate, and size and time decide which may be deleted.
    if (!is_taken(files.front()) && leftover.path.find(kReplacement) != std::string::npos) {
      if (!not_utf8) not_utf8 = names_not_utf8(roaming);
      files.clear();
      for (auto [it, end] = not_utf8->equal_range(leftover.path); it != end; ++it)
        files.push_back(roaming / it->second);
    }
    bool done = true;
    // The call comes before "&& done" so that the remaining candidates are still tried after one
    // has failed.
    for (const auto& file : files) done = remove_if_unchanged(file, leftover) && done;
    // Only these entries go into the rewritten record, so the next start retries just the deletes
    // that were refused.
    if (!done) kept.push_back(leftover);
  }
  (void)write_move_record(local, kept);
  remove_empty_folders(roaming);
}

}  // namespace palvorin::store
