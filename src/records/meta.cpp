#include "records/meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "records/io_error.hpp"

namespace palvorin::records {

namespace fs = std::filesystem;

std::string_view to_text(RecordingKind k) {
  switch (k) {
    case RecordingKind::Dictation: return "dictation";
    case RecordingKind::Meeting: return "meeting";
  }
  return "dictation";
}

std::string_view to_text(RecordingState s) {
  switch (s) {
    case RecordingState::Recording: return "recording";
    case RecordingState::Pending: return "pending";
    case RecordingState::Done: return "done";
  }
  return "recording";
}

void Codec<SpeakerPair>::write(JsonWriter& w, const SpeakerPair& p) {
  w.begin_array();
  w.str(p.first);
  w.str(p.second);
  w.end_array();
}

SpeakerPair Codec<SpeakerPair>::read(JsonSource& s) {
  if (s.peek() != Token::Array) s.fail_type(expected());
  SpeakerPair p;
  s.begin_array();
  if (!s.next_element()) s.fail("invalid length 0, expected " + expected());
  p.first = Codec<std::string>::read(s);
  if (!s.next_element()) s.fail("invalid length 1, expected " + expected());
  p.second = Codec<std::string>::read(s);
  s.end_record_array();
  return p;
}

Meta deserialize_meta(JsonSource& src) { return Codec<Meta>::read(src); }

std::vector<Line> parse_line(JsonSource& src) { return Codec<std::vector<Line>>::read(src); }

std::vector<SpeakerPair> parse_pair(JsonSource& src) { return Codec<std::vector<SpeakerPair>>::read(src); }

std::string meta_text(const Meta& meta) { return to_json_pretty(meta); }

namespace {

// One lock per recording folder, kept while anyone holds or waits for it.
// A queue pass and a retry or rewrite command may write the same recording at
// once; sharing the fixed temporary name, they would otherwise install a file
// that mixes both texts, or rename a half-written one.
class FolderLock {
 public:
  explicit FolderLock(const std::string& key) {
    {
      std::lock_guard lock(registry_mutex());
      slot_ = slots().try_emplace(key).first;  // map nodes never move
      ++slot_->second.users;
    }
    slot_->second.mutex.lock();
  }
  ~FolderLock() {
    slot_->second.mutex.unlock();
    std::lock_guard lock(registry_mutex());
    if (--slot_->second.users == 0) slots().erase(slot_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  struct Slot {
    std::mutex mutex;
    std::size_t users = 0;
  };
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, Slot>& slots() {
    static std::map<std::string, Slot> s;
    return s;
  }

  std::map<std::string, Slot>::iterator slot_;
};

// The same folder named differently ("a/b", "a/./b/", a relative name) must
// map to one lock.
std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  if (ec) p = std::filesystem::absolute(folder, ec).lexically_normal();
  std::string key = p.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const Meta& meta,
                                            MetaRenameFn rename_fn) {
  const std::string text = meta_text(meta);
  const std::filesystem::path tmp = folder / "meta.json.tmp";
  const std::filesystem::path target = folder / "meta.json";

  // Blocking on purpose: the only waiters are other writers of this one
  // recording, which must not overlap.
  const FolderLock lock(folder_key(folder));

  // Truncating, not exclusive: a temporary file left by a crash is reused.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));

  // A failed write leaves no half-written temporary file behind.
  auto fail = [fd, &tmp](std::string message) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(message));
  };
  if (auto w = write_whole(fd, text); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  if ((rename_fn ? rename_fn : &std::rename)(tmp.c_str(), target.c_str()) != 0)
    return fail(os_error_text(errno));
  ::close(fd);  // the text is on the disk and in place; closing cannot lose it
  return {};
}

namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Meta> read_meta(const std::filesystem::path& folder) {
  const auto text = read_whole_file(folder / "meta.json");
  if (!text) return std::nullopt;
  try {
    TextSource src(*text);
    Meta meta = deserialize_meta(src);
    src.finish();
    fs::path name = folder.lexically_normal();
    if (!name.has_filename()) name = name.parent_path();
    meta.id = name.filename().string();
    return meta;
  } catch (const JsonFailure&) {
    return std::nullopt;
  }
}

}  // namespace palvorin::records
