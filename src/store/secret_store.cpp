/*
 * Stores each secret entry as one file whose content passes through a provider that either seals
 * it or leaves it as it is. The provider choice settles on the sealed form only when a trial round
 * trip, the private folder and the migration of plain entries all succeed; otherwise the run works
 * with plain files. Reading and writing go through the provider for both path and content, so
 * callers need not know which form is in use. These functions take no entry lock themselves: a
 * SecretEntry only hands out the shared mutex, and its users hold it.
 */
#include "store/secret_store.hpp"

#include "store/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "platform/known_folders.hpp"
#include "store/atomic_write.hpp"

namespace palvorin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartCheck = "wendrago";
constexpr mode_t kPrivateFolderMode = 0700;

// Creates `folder` with its missing parents; the folder itself, when it is
// made here, is private to the user. True when it exists afterwards.
bool create_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // The mode is given at creation, so the folder is not open to others even briefly. A folder that
  // exists already keeps its mode.
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  // EEXIST also comes up when a plain file has this name, so the type decides.
  return fs::is_directory(folder, ec);
}

// The plain provider keeps tokens in the clear: nobody but the user may
// enter its folder.
ProtectionProvider plain_provider(const fs::path& data_folder) {
  // The chmod is for a folder that existed before, which mkdir leaves unchanged.
  if (create_private_folder(data_folder)) ::chmod(data_folder.c_str(), kPrivateFolderMode);
  return ProtectionProvider::plain(data_folder);
}

// A sealed entry that opens and is at least as new as its legacy file stays.
bool sealed_file_is_current(const ProtectionProvider& candidate, const fs::path& sealed_path,
                            const fs::path& legacy_path) {
  // A newer legacy file wins, because a plain run may have updated it after the sealing. Equal
  // times count as current; a time that cannot be read does not, and the entry is then sealed
  // again.
  auto sealed = read_whole_file(sealed_path);
  if (!sealed || !candidate.unprotect(*sealed)) return false;
  std::error_code ec1;
  std::error_code ec2;
  const auto sealed_time = fs::last_write_time(sealed_path, ec1);
  const auto legacy_time = fs::last_write_time(legacy_path, ec2);
  return !ec1 && !ec2 && sealed_time >= legacy_time;
}

// Moves every legacy plain entry of the data folder into sealed form. On any
// failure nothing is removed; sealed files written so far stay.
bool migrate_plain_entries(const fs::path& data_folder, const ProtectionProvider& candidate) {
  // Deletion waits until every entry has passed. If the third entry fails, the legacy files of the
  // first two are still there for the plain provider that the caller falls back to.
  std::vector<fs::path> removals;
  for (const std::string_view entry : kSecretEntryNames) {
    const fs::path legacy_path = data_folder / (std::string(entry) + ".json");
    auto legacy = read_whole_file(legacy_path);
    if (!legacy) {
      if (legacy.error() == ENOENT) continue;
      return false;
    }
    const fs::path sealed_path = secret_entry_path(candidate, entry);
    if (!sealed_file_is_current(candidate, sealed_path, legacy_path)) {
      auto sealed = candidate.protect(*legacy);
      if (!sealed) return false;
      if (!write_file_atomically(sealed_path, *sealed, kPrivateFileMode)) return false;
      // Read back from disk and compared, because the legacy file is removed on the strength of
      // this copy.
      auto written = read_whole_file(sealed_path);
      if (!written) return false;
      auto opened = candidate.unprotect(*written);
      if (!opened || *opened != *legacy) return false;
    }
    removals.push_back(legacy_path);
  }
  for (const auto& path : removals) ::unlink(path.c_str());
  return true;
}

// The one lock of an entry file. A process touches a handful of entries, so
// the locks are never dropped and references to them stay valid.
std::mutex& entry_file_lock(const fs::path& file) {
  // A map keeps its elements in place when others are added, so the mutexes can be stored by value
  // and handed out by reference.
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> locks;
  std::error_code ec;
  fs::path key = fs::absolute(file, ec);
  if (ec) key = file;
  std::lock_guard lock(registry_mutex);
  return locks[key.lexically_normal().string()];
}

}  // namespace

// The lock is looked up from provider_ and name_, so both must stay declared before lock_ in the
// class: members are initialised in declaration order.
SecretEntry::SecretEntry(fs::path data_folder, ProtectionProvider provider, std::string name)
    : data_folder_(std::move(data_folder)),
      provider_(std::move(provider)),
      name_(std::move(name)),
      lock_(&entry_file_lock(secret_entry_path(provider_, name_))) {}

ProtectionProvider ProtectionProvider::plain(fs::path folder) { return {std::move(folder), nullptr}; }

ProtectionProvider ProtectionProvider::sealed(fs::path folder,
                                              std::shared_ptr<platform::Protector> protector) {
  return {std::move(folder), std::move(protector)};
}

std::expected<std::string, std::string> ProtectionProvider::protect(std::string_view content) const {
  if (!protector_) return std::string(content);
  return protector_->protect(content);
}

std::optional<std::string> ProtectionProvider::unprotect(std::string_view content) const {
  if (!protector_) return std::string(content);
  return protector_->unprotect(content);
}

SecretStoreSystem system_secret_store() {
  return {platform::process_env(), platform::secret_service_protector()};
}

ProtectionProvider choose_secret_provider(const fs::path& data_folder, const SecretStoreSystem& system) {
  const auto local = platform::local_app_data(system.env);
  // Returns before any migration, so the plain entries stay where the plain provider reads them.
  if (!local || !system.protector) return plain_provider(data_folder);

  const auto candidate = ProtectionProvider::sealed(*local / kBundleId, system.protector);
  bool check_passed = false;
  // Sealing alone proves little: content that cannot be opened again would be lost, so the check
  // needs the same text back.
  if (auto sealed = candidate.protect(kStartCheck)) {
    const auto opened = candidate.unprotect(*sealed);
    check_passed = opened && *opened == kStartCheck;
  }
  // The folder is made whatever the check gave.
  if (!create_private_folder(candidate.folder()) || !check_passed ||
      !migrate_plain_entries(data_folder, candidate)) {
    // Sealed files from a partial migration may remain, but this run reads only the plain ones.
    return plain_provider(data_folder);
  }
  return candidate;
}

ProtectionProvider secret_provider(const fs::path& data_folder) {
  // The static keeps the first result, so a fallback to plain files lasts until the process ends.
  static const ProtectionProvider provider = choose_secret_provider(data_folder, system_secret_store());
  return provider;
}

SecretEntry open_secret_entry(const fs::path& data_folder) {
  // Runs on every call, unlike the provider choice, so a folder removed meanwhile is made again.
  create_private_folder(data_folder);
  return SecretEntry(data_folder, secret_provider(data_folder), "install");
}

SecretEntry cli_install_store(const fs::path& data_folder) {
  create_private_folder(data_folder);
  return SecretEntry(data_folder, secret_provider(data_folder), "install-cli");
}

fs::path secret_entry_path(const ProtectionProvider& provider, std::string_view entry) {
  // The calendar entry becomes calendar.dpapi or calendar.json. In the data folder the plain name
  // is the very path the migration looks for, so a later sealed run picks up what a plain run
  // wrote.
  return provider.folder() / (std::string(entry) + "." + std::string(provider.name()));
}

void delete_secret_entry(const ProtectionProvider& provider, std::string_view entry) {
  ::unlink(secret_entry_path(provider, entry).c_str());
}

std::optional<std::string> read_secret_text(const ProtectionProvider& provider, std::string_view entry) {
  auto content = read_whole_file(secret_entry_path(provider, entry));
  if (!content) return std::nullopt;
  return provider.unprotect(*content);
}

std::expected<void, std::string> write_secret_text(const ProtectionProvider& provider,
                                                   std::string_view entry, std::string_view content) {
  // Protection comes before any file access, so its failure leaves the stored entry as it was.
  auto sealed = provider.protect(content);
  if (!sealed) return std::unexpected(sealed.error());
  return write_file_atomically(secret_entry_path(provider, entry), *sealed, kPrivateFileMode);
}

}  // namespace palvorin::store
