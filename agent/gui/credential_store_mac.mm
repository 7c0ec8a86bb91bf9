// The credential store on macOS: one generic password item in the user's login Keychain,
// service "quillmere-orvex-agent", account "node-token", the token's UTF-8 bytes as its data.
#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include <string>

#include "agent/gui/credential_store.hpp"

namespace qox::gui {
namespace {

std::string status_text(OSStatus status) {
  std::string out = "OSStatus " + std::to_string(status);
  CFStringRef message = SecCopyErrorMessageString(status, nullptr);
  if (message) {
    out = std::string([(__bridge NSString*)message UTF8String]) + " (" + out + ")";
    CFRelease(message);
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, OSStatus status) {
  std::string reason = status == errSecInteractionNotAllowed || status == errSecAuthFailed
                           ? "钥匙串被锁着，没能解锁"
                           : (status == errSecNotAvailable ? "没有可用的钥匙串" : "钥匙串拒绝了这次操作");
  throw StorageError(what + "：" + reason + "（" + status_text(status) + "）");
}

NSMutableDictionary* query() {
  return [@{
    (__bridge id)kSecClass : (__bridge id)kSecClassGenericPassword,
    (__bridge id)kSecAttrService : @(CREDENTIAL_SERVICE),
    (__bridge id)kSecAttrAccount : @(CREDENTIAL_ACCOUNT),
  } mutableCopy];
}

class KeychainStore final : public CredentialStore {
 public:
  std::optional<std::string> get() override {
    @autoreleasepool {
      NSMutableDictionary* q = query();
      q[(__bridge id)kSecReturnData] = @YES;
      q[(__bridge id)kSecMatchLimit] = (__bridge id)kSecMatchLimitOne;
      CFTypeRef result = nullptr;
      const OSStatus status = SecItemCopyMatching((__bridge CFDictionaryRef)q, &result);
      if (status == errSecItemNotFound) return std::nullopt;
      if (status != errSecSuccess) fail("无法读取钥匙串", status);
      NSData* data = (__bridge_transfer NSData*)result;
      return std::string(static_cast<const char*>(data.bytes), data.length);
    }
  }

  void set(const std::string& secret) override {
    @autoreleasepool {
      NSData* data = [NSData dataWithBytes:secret.data() length:secret.size()];
      const OSStatus updated = SecItemUpdate((__bridge CFDictionaryRef)query(),
                                             (__bridge CFDictionaryRef) @{(__bridge id)kSecValueData : data});
      if (updated == errSecSuccess) return;
      if (updated != errSecItemNotFound) fail("无法把令牌存进钥匙串", updated);
      NSMutableDictionary* item = query();
      item[(__bridge id)kSecValueData] = data;
      const OSStatus added = SecItemAdd((__bridge CFDictionaryRef)item, nullptr);
      if (added != errSecSuccess) fail("无法把令牌存进钥匙串", added);
    }
  }

  void remove() override {
    @autoreleasepool {
      const OSStatus status = SecItemDelete((__bridge CFDictionaryRef)query());
      if (status != errSecSuccess && status != errSecItemNotFound) fail("无法从钥匙串删除令牌", status);
    }
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<KeychainStore>(); }

}  // namespace qox::gui
