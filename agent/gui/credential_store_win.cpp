// The credential store on Windows: one generic credential in the Credential Manager, target
// "quillmere-orvex-agent", user name "node-token", the token's UTF-8 bytes as its blob.
#include <windows.h>
// After windows.h, whose types it uses without including it.
#include <wincred.h>

#include <string>

#include "agent/gui/credential_store.hpp"

namespace qox::gui {
namespace {

// A length of -1 makes MultiByteToWideChar count the terminating null too, so n is one more than
// the text: "node-token" gives n = 11 and a string of 10 characters. The second call's null lands
// on the string's own terminator. An empty or unconvertible input gives an empty string.
std::wstring wide(const char* utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast. On failure the buffer stays null and only the number is reported.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string out;
  if (buffer) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
    out.resize(n > 0 ? n - 1 : 0);
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, buffer, -1, out.data(), n, nullptr, nullptr);
    LocalFree(buffer);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out + " (" + std::to_string(code) + ")";
}

[[noreturn]] void fail(const std::string& what, DWORD code) {
  std::string reason =
      code == ERROR_NO_SUCH_LOGON_SESSION ? "这个登录会话没有凭据管理器" : "凭据管理器拒绝了这次操作";
  throw StorageError(what + "：" + reason + "（" + system_message(code) + "）");
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::optional<std::string> get() override {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::nullopt;
      fail("无法读取凭据管理器", code);
    }
    // The blob is counted bytes without a promised terminator, so its size bounds the copy, which
    // must be made before CredFree releases the block.
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
  }

  // CredWriteW replaces an existing credential of the same target and type, so a second set()
  // overwrites the token.
  void set(const std::string& secret) override {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = account_.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // Kept for this user's later logon sessions on this computer, not just the current one.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) fail("无法把令牌存进凭据管理器", GetLastError());
  }

  void remove() override {
    if (!CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = GetLastError();
      // A missing credential already is the wanted result, so remove() can be repeated.
      if (code != ERROR_NOT_FOUND) fail("无法从凭据管理器删除令牌", code);
    }
  }

 private:
  std::wstring target_ = wide(CREDENTIAL_SERVICE);
  std::wstring account_ = wide(CREDENTIAL_ACCOUNT);
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace qox::gui
