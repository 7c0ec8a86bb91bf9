#include "agent/gui/config.hpp"

#include <system_error>

#include "agent/gui/fields.hpp"
#include "agent/platform_support.hpp"
#include "agent/support/files.hpp"
#include "agent/support/json.hpp"
#include "agent/support/text.hpp"

namespace qox::gui {
namespace {

std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  // A value of another type counts as absent, since get() would throw on it.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ClientConfig::ClientConfig(std::filesystem::path data_dir, std::shared_ptr<CredentialStore> store)
    : dir_(std::move(data_dir)), store_(std::move(store)) {}

std::shared_ptr<ClientConfig> ClientConfig::system() {
  std::filesystem::path dir;
  try {
    dir = data_dir();
  } catch (const std::exception&) {
    // Not there and cannot be made: every save then fails with the reason, and loads find nothing.
    const auto host = platform::current_host();
    dir = std::filesystem::path(platform::data_base_dir(host)) / DEFAULT_APP_NAME;
  }
  return std::make_shared<ClientConfig>(std::move(dir), system_credential_store());
}

std::filesystem::path ClientConfig::config_path() const { return dir_ / CONFIG_NAME; }

ClientConfig::FileRecord ClientConfig::read_file() const {
  FileRecord record;
  std::string bytes;
  try {
    bytes = support::read_regular_file(config_path(), MAX_CONFIG_BYTES);
  } catch (const support::FileRefused&) {
    return record;  // missing, no regular file, too large: no saved server
  }
  if (!support::is_valid_utf8(bytes)) return record;
  const Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return record;
  record.token = text_member(value, "token");
  record.server = text_member(value, "server");
  return record;
}

std::optional<std::string> ClientConfig::store_token(bool fresh) {
  {
    std::lock_guard lock(cache_mutex_);
    // cached_ is separate from the token because "no entry" is also an answer worth remembering.
    if (cached_ && !fresh) return cached_token_;
  }
  std::optional<std::string> token;
  try {
    // Asked without the lock, so a slow store does not block other threads on the mutex.
    token = store_->get();
  } catch (const StorageError&) {
    token.reset();
  }
  std::lock_guard lock(cache_mutex_);
  cached_ = true;
  cached_token_ = token;
  return token;
}

ConfigRecord ClientConfig::load() {
  const FileRecord file = read_file();
  ConfigRecord record;
  if (auto token = store_token(false); token && !token->empty())
    record.token = token;
  else
    record.token = file.token;
  // Only an address counts as the server: an earlier release saved whatever the field held, a
  // whole command line with its token included.
  if (file.server) record.server = clean_address(*file.server);
  return record;
}

ConfigRecord ClientConfig::load_fresh() {
  store_token(true);
  // A server saved by an earlier release that is not a plain address (a command line, perhaps with
  // the token) is rewritten to the address it names, or dropped, so no token stays in the file.
  const FileRecord file = read_file();
  if (file.server && clean_address(*file.server) != file.server) {
    try {
      FileRecord kept = file;
      kept.server = clean_address(*file.server);
      Json object = Json::object();
      if (kept.token) object["token"] = *kept.token;  // an earlier release's token key goes at the next save
      if (kept.server) object["server"] = *kept.server;
      write_private_file(config_path(), object.dump(2, ' ', /*ensure_ascii=*/false));
    } catch (const std::exception&) {
      // Read clean all the same (load); the next save rewrites the file.
    }
  }
  return load();
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  try {
    support::write_file(path, bytes, support::Readers::owner_only);
  } catch (const support::FileError& e) {
    throw StorageError("无法写入配置文件 " + path.string() + "：" + e.reason());
  }
}

std::string config_text(const std::optional<std::string>& server) {
  Json object = Json::object();
  if (server && !server->empty()) object["server"] = *server;
  try {
    return object.dump(2, ' ', /*ensure_ascii=*/false);
  } catch (const Json::exception&) {
    throw StorageError("服务器地址不是有效的 UTF-8 文本，无法保存");
  }
}

void ClientConfig::save(const std::string& token, const std::optional<std::string>& server) {
  // The file is never the place of a secret: only an address is saved as the server.
  if (server && !server->empty()) {
    if ((!token.empty() && server->find(token) != std::string::npos) || address_problem(*server))
      throw StorageError("服务器地址不是一个地址，没有保存");
  }
  const std::string text = config_text(server);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw StorageError("无法创建数据目录 " + dir_.string() + "：" + ec.message());
  {
    // Whatever the store holds after a failed write is unknown: ask it again next time.
    std::lock_guard lock(cache_mutex_);
    cached_ = false;
  }
  store_->set(token);
  {
    std::lock_guard lock(cache_mutex_);
    cached_ = true;
    cached_token_ = token;
  }
  write_private_file(config_path(), text);
  std::filesystem::permissions(config_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

void ClientConfig::clear() {
  std::error_code ec;
  // The file goes first: if it cannot be deleted, the store and the cache keep their state.
  std::filesystem::remove(config_path(), ec);
  if (ec) throw StorageError("无法删除配置文件 " + config_path().string() + "：" + ec.message());
  {
    std::lock_guard lock(cache_mutex_);
    cached_ = false;
  }
  store_->remove();
  std::lock_guard lock(cache_mutex_);
  cached_ = true;
  cached_token_.reset();
}

}  // namespace qox::gui
