#pragma once
// The per-user credential store that keeps the node token: the Secret Service on Linux and other
// free desktops, the Credential Manager on Windows, the Keychain on macOS. One entry, named by a
// service and an account, holding one UTF-8 secret.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qox::gui {

// The application name under which the entry is filed (also the data directory's name).
inline constexpr const char* CREDENTIAL_SERVICE = "quillmere-orvex-agent";
// The account name of the entry.
inline constexpr const char* CREDENTIAL_ACCOUNT = "node-token";

// The configuration could not be stored or removed. The message says why in plain words.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's secret, or nothing when there is no entry. Throws StorageError when the store
  // cannot be reached, unlocked or read.
  virtual std::optional<std::string> get() = 0;
  // Creates the entry or replaces its secret. Throws StorageError on any failure.
  virtual void set(const std::string& secret) = 0;
  // Deletes the entry; a missing entry is not an error. Throws StorageError on any other failure.
  virtual void remove() = 0;
};

// The platform's store for CREDENTIAL_SERVICE / CREDENTIAL_ACCOUNT. Never fails itself; a store
// that is not there shows in its calls.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace qox::gui
