// The protected store: credentials kept as one file per entry, their content
// sealed by the user's protection ("dpapi") or, when that cannot be used for
// the run, plain JSON in the data folder ("json").
//
// The provider is chosen once per process at the first use of the store: a
// start check tests the protection, and entries that an older version or a
// plain run left as <entry>.json in the data folder are moved into sealed
// form. Plain files are private to the user: mode 0600 in a 0700 folder.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/protect.hpp"
#include "records/record.hpp"

namespace palvorin::store {

inline constexpr std::string_view kBundleId = "ch.orlenta.ruzazuv";
inline constexpr std::string_view kProtectedProviderName = "dpapi";
inline constexpr std::string_view kPlainProviderName = "json";

// Every entry the store knows, in the order of the migration.
inline constexpr std::array<std::string_view, 5> kSecretEntryNames = {
    "install", "install-cli", "calendar", "archive", "archive-cli"};

class ProtectionProvider {
 public:
  // Plain JSON files in `folder`.
  static ProtectionProvider plain(std::filesystem::path folder);
  // Sealed files in `folder`.
  static ProtectionProvider sealed(std::filesystem::path folder,
                                   std::shared_ptr<platform::Protector> protector);

  const std::filesystem::path& folder() const { return folder_; }
  // "dpapi" or "json", also the extension of the entry files.
  std::string_view name() const { return protector_ ? kProtectedProviderName : kPlainProviderName; }

  // The content to store, or "DPAPI: " and the cause. The plain provider
  // returns its input and never fails.
  std::expected<std::string, std::string> protect(std::string_view content) const;
  // The stored content opened again, or nothing. The plain provider returns
  // its input and never refuses.
  std::optional<std::string> unprotect(std::string_view content) const;

 private:
  ProtectionProvider(std::filesystem::path folder, std::shared_ptr<platform::Protector> protector)
      : folder_(std::move(folder)), protector_(std::move(protector)) {}

  std::filesystem::path folder_;
  std::shared_ptr<platform::Protector> protector_;  // none for the plain provider
};

// What the provider choice needs of the system.
struct SecretStoreSystem {
  platform::Env env;
  std::shared_ptr<platform::Protector> protector;
};

// The real environment and the Secret Service.
SecretStoreSystem system_secret_store();

// Chooses the provider for `data_folder` and migrates plain entries; runs the
// whole choice on every call. The process's store calls it once.
ProtectionProvider choose_secret_provider(const std::filesystem::path& data_folder,
                                          const SecretStoreSystem& system);

// The process's provider. The first call chooses it for `data_folder` with
// the real system (callers arriving meanwhile wait); later calls ignore their
// argument and return a copy of the same provider.
ProtectionProvider secret_provider(const std::filesystem::path& data_folder);

// The handle of one entry. Its lock serialises read-modify-write cycles of
// the entry: every handle of the same entry file in the process shares it,
// so callers may make handles wherever they need one.
class SecretEntry {
 public:
  SecretEntry(std::filesystem::path data_folder, ProtectionProvider provider, std::string name);

  const std::filesystem::path& data_folder() const { return data_folder_; }
  const ProtectionProvider& provider() const { return provider_; }
  const std::string& name() const { return name_; }
  std::mutex& lock() const { return *lock_; }

 private:
  std::filesystem::path data_folder_;
  ProtectionProvider provider_;
  std::string name_;
  std::mutex* lock_;  // lives as long as the process
};

// Creates the data folder (a failure is ignored) and gives the entry
// "install" with the process's provider.
SecretEntry open_secret_entry(const std::filesystem::path& data_folder);
// The same for the command-line modes' entry "install-cli".
SecretEntry cli_install_store(const std::filesystem::path& data_folder);

// <provider folder>/<entry>.<provider name>
std::filesystem::path secret_entry_path(const ProtectionProvider& provider, std::string_view entry);

// Removes the entry file; every failure, a missing file included, is ignored.
void delete_secret_entry(const ProtectionProvider& provider, std::string_view entry);

// The entry's content opened by the provider; nothing when the file is
// missing or unreadable or does not open.
std::optional<std::string> read_secret_text(const ProtectionProvider& provider, std::string_view entry);

// Protects `content` and replaces the entry file with it (mode 0600). The
// error is the protect step's text or the atomic write's.
std::expected<void, std::string> write_secret_text(const ProtectionProvider& provider,
                                                   std::string_view entry, std::string_view content);

// A record kept in an entry; nothing when the entry is absent or does not parse.
template <class T>
std::optional<T> read_secret_record(const ProtectionProvider& provider, std::string_view entry) {
  auto text = read_secret_text(provider, entry);
  if (!text) return std::nullopt;
  auto rec = records::from_json_text<T>(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Writes a record to an entry in its indented form.
template <class T>
std::expected<void, std::string> write_secret_record(const ProtectionProvider& provider,
                                                     std::string_view entry, const T& rec) {
  return write_secret_text(provider, entry, records::to_json_pretty(rec));
}

}  // namespace palvorin::store
