// The master key of the protected store, kept in the user's keyring through
// the Secret Service. Nothing here ever asks the user anything: a keyring
// that is locked, missing or unreachable is reported as a failure, and the
// store then falls back to its plain form for the run.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/protect.hpp"

namespace palvorin::platform {

namespace {

constexpr const char* kAttribute = "application";
constexpr const char* kSchemaName = "ch.orlenta.ruzazuv.MasterKey";
constexpr const char* kLabel = "Orlenta: Schlüssel der gespeicherten Zugangsdaten";

const SecretSchema* master_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Takes the message out of a GError and frees it.
std::string take_error(GError* err, const char* fallback) {
  if (!err) return fallback;
  std::string text = err->message ? err->message : fallback;
  g_error_free(err);
  return text;
}

std::unique_ptr<GHashTable, HashUnref> attributes() {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>(kAttribute), const_cast<char*>(kProtectContext.data()));
  return std::unique_ptr<GHashTable, HashUnref>(attrs);
}

enum class Found { Key, None };

// Looks for the key without unlocking anything.
std::expected<Found, std::string> find_key(SecretService* service, MasterKey& key) {
  GError* err = nullptr;
  auto attrs = attributes();
  std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
      service, master_key_schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err));
  if (err) return std::unexpected(take_error(err, "Secret Service search failed"));
  if (!items) return Found::None;
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) continue;
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    // An item of another size is not ours to overwrite: refuse rather than
    // replace a key that sealed files may still need.
    if (len != key.size()) return std::unexpected("the stored master key has the wrong size");
    std::memcpy(key.data(), data, key.size());
    return Found::Key;
  }
  return std::unexpected("the keyring is locked");
}

// Creates the key in the default collection, which must exist and be unlocked:
// creating or unlocking a collection would ask the user for a password.
std::expected<void, std::string> create_key(SecretService* service) {
  GError* err = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  if (err) return std::unexpected(take_error(err, "no default keyring"));
  if (!collection) return std::unexpected("no default keyring");
  if (secret_collection_get_locked(collection.get())) return std::unexpected("the keyring is locked");

  MasterKey fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    return std::unexpected("no random bytes for the master key");
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
      reinterpret_cast<const gchar*>(fresh.data()), static_cast<gssize>(fresh.size()),
      "application/octet-stream"));
  OPENSSL_cleanse(fresh.data(), fresh.size());
  auto attrs = attributes();
  if (!secret_service_store_sync(service, master_key_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 kLabel, value.get(), nullptr, &err)) {
    return std::unexpected(take_error(err, "storing the master key failed"));
  }
  return {};
}

// Serialises the creation of the key between this user's processes: two
// first starts at the same moment would otherwise each store a key, and the
// one whose key was replaced would seal entries that nobody can open again.
// The lock lives in the user's runtime folder; without one nothing is locked.
class KeyCreationLock {
 public:
  KeyCreationLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return;
    const std::string path = std::string(dir) + "/ch.orlenta.ruzazuv.master-key.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~KeyCreationLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyCreationLock(const KeyCreationLock&) = delete;
  KeyCreationLock& operator=(const KeyCreationLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::expected<MasterKey, std::string> secret_service_master_key() {
  GError* err = nullptr;
  GPtr<SecretService> service(secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &err));
  if (!service) return std::unexpected(take_error(err, "no Secret Service"));

  MasterKey key{};
  auto found = find_key(service.get(), key);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::Key) return key;

  const KeyCreationLock creating;
  // Another process may have made the key while this one waited.
  found = find_key(service.get(), key);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::Key) return key;
  if (auto created = create_key(service.get()); !created) return std::unexpected(created.error());
  found = find_key(service.get(), key);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::None) return std::unexpected("the master key was not kept");
  return key;
}

std::shared_ptr<Protector> secret_service_protector() {
  return keyed_protector(&secret_service_master_key);
}

}  // namespace palvorin::platform
