// Cookie cryptography over libcrypto: AES-256-CBC decryption with the IV in front, PKCS#7
// padding removal, SHA-256 and base64.
#pragma once

#include <string>
#include <string_view>

namespace blacklist {}  // namespace blacklist
