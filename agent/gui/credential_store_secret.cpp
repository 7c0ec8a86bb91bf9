// The credential store on the Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...),
// through libsecret. The entry is a generic secret with the attributes service and username,
// the convention that keyring tools use for a service/account pair: `secret-tool lookup service
// quillmere-orvex-agent username node-token` reads it, and an entry another tool stored for the
// pair is found.
#include <libsecret/secret.h>

#include <string>

#include "agent/gui/credential_store.hpp"

namespace qox::gui {
namespace {

// The attribute xdg:schema is not matched, so entries stored under another schema name for the
// same pair are found too.
const SecretSchema* schema() {
  static const SecretSchema value = {"org.freedesktop.Secret.Generic",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// Owns a GError and frees it at scope end.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

bool no_service(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  if (error->domain == G_DBUS_ERROR)
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
           error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_DISCONNECTED;
  return false;
}

bool locked(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return true;
  // gnome-keyring answers org.freedesktop.Secret.Error.IsLocked over D-Bus.
  const std::string text = error->message ? error->message : "";
  return text.find("IsLocked") != std::string::npos || text.find("locked") != std::string::npos;
}

// "{what}：{reason}（{detail}）", the reason in plain words.
[[noreturn]] void fail(const std::string& what, const GError* error) {
  std::string reason;
  if (!error) {
    reason = "钥匙串没有完成这次操作（可能是解锁被取消了）";
    throw StorageError(what + "：" + reason);
  }
  if (no_service(error))
    reason = "没有正在运行的钥匙串服务（Secret Service），请在桌面会话里启动 gnome-keyring 或同类服务";
  else if (locked(error))
    reason = "钥匙串被锁着，没能解锁";
  else
    reason = "钥匙串拒绝了这次操作";
  throw StorageError(what + "：" + reason + "（" + (error->message ? error->message : "") + "）");
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get() override {
    ErrorSlot slot;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &slot.error, "service", CREDENTIAL_SERVICE,
                                                "username", CREDENTIAL_ACCOUNT, nullptr);
    if (slot.error) fail("无法读取系统钥匙串", slot.error);
    if (!secret) return std::nullopt;
    std::string value = secret;
    secret_password_free(secret);
    return value;
  }

  void set(const std::string& secret) override {
    ErrorSlot slot;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Quillmere Orvex 节点令牌", secret.c_str(), nullptr, &slot.error,
        "service", CREDENTIAL_SERVICE, "username", CREDENTIAL_ACCOUNT, nullptr);
    if (slot.error || !stored) fail("无法把令牌存进系统钥匙串", slot.error);
  }

  void remove() override {
    ErrorSlot slot;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &slot.error, "service", CREDENTIAL_SERVICE, "username",
                               CREDENTIAL_ACCOUNT, nullptr);
    if (slot.error) fail("无法从系统钥匙串删除令牌", slot.error);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace qox::gui
