#pragma once
// The desktop client's configuration: the node token in the credential store and an optional
// server override in client.json in the data directory. Nothing else is kept.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/gui/credential_store.hpp"

namespace qox::gui {

inline constexpr const char* CONFIG_NAME = "client.json";
// The largest client.json read (it holds one server address); a larger file reads as no file.
inline constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024;

// What load() returns. A member is absent when nothing (or no text) is saved for it.
struct ConfigRecord {
  std::optional<std::string> token;
  std::optional<std::string> server;
};

// Safe to use from several threads at once. Reading and writing the file take no lock: a load
// that meets a half-written file sees no override for that one read.
class ClientConfig {
 public:
  // `data_dir` holds client.json; `store` keeps the token.
  ClientConfig(std::filesystem::path data_dir, std::shared_ptr<CredentialStore> store);
  // The real configuration: the host's data directory and credential store.
  static std::shared_ptr<ClientConfig> system();

  std::filesystem::path config_path() const;

  // Never fails. The token comes from the credential store, else from a `token` key that an
  // earlier release left in the file. The store is asked once and its answer remembered until
  // save(), clear() or load_fresh(), so the once-a-second state poll costs a small file read and
  // no store round trip (nor, with a locked keyring, an unlock prompt each second). A store
  // that cannot be read counts as holding no entry.
  ConfigRecord load();
  // load(), asking the store again. For user actions (start, resume).
  ConfigRecord load_fresh();
  // Stores the token, then writes the file with `server` when it is given and not empty (else
  // `{}`). Throws StorageError when the directory, the store or the file cannot be written; a
  // failure in the store leaves the file as it was.
  void save(const std::string& token, const std::optional<std::string>& server = std::nullopt);
  // Deletes the file and the store's entry; missing ones are fine. Throws StorageError otherwise.
  void clear();

 private:
  struct FileRecord {
    std::optional<std::string> token, server;
  };
  FileRecord read_file() const;
  std::optional<std::string> store_token(bool fresh);

  const std::filesystem::path dir_;
  const std::shared_ptr<CredentialStore> store_;
  std::mutex cache_mutex_;
  bool cached_ = false;                      // guarded by cache_mutex_
  std::optional<std::string> cached_token_;  // guarded by cache_mutex_
};

// The text of client.json for an optional server: 2-space indent, non-ASCII as it is, no final
// line feed.
std::string config_text(const std::optional<std::string>& server);

// Writes `bytes` to `path`, creating it readable and writable by the owner only and truncating
// it. Throws StorageError naming the path and the reason.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qox::gui
