// Minting captcha cookies: the values a captcha page sets once a client has solved it, in the
// two forms that the cookie check accepts. The operator's tool, the challenge page and the tests
// all mint through here, so that what they set is by construction what the check reads.
//
// Encrypted form: "secret|a,b,c|expiry" padded to whole AES blocks (PKCS#7), AES-256-CBC under
// the 32-byte cookie key with a random IV put in front, base64 with "=" padding, then escaped
// as a URL query component ("+", "/" and "=" as %XX, so that a "+" is not read as a blank).
// Checksum form: "timestamp.checksum", the checksum being SHA-256 in lower-case hexadecimal of
// "secret|[a b c]|timestamp". Both are bound to the ordered list of canonical address texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace blacklist {

// n bytes from libcrypto's generator; nullopt when it fails.
std::optional<std::string> randomBytes(size_t n);

// Standard base64 with "=" padding.
std::string base64Encode(std::string_view bytes);

// AES-CBC of plain under key (16, 24 or 32 bytes pick AES-128, -192 or -256) with iv (16
// bytes), returned with the IV in front. With pad the plaintext is PKCS#7-padded, else it must
// be whole blocks. nullopt for a key or IV of another length, or when libcrypto fails.
std::optional<std::string> encryptCbc(std::string_view key, std::string_view iv,
                                      std::string_view plain, bool pad = true);

// The query-component escaping of a base64 text: "+", "/" and "=" as %2B, %2F and %3D.
std::string queryEscape(std::string_view b64);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// The checksum-form value for the canonical address texts in their request order.
std::string checksumCookieValue(std::string_view secret, std::span<const std::string> addresses,
                                std::string_view timestamp);

// The encrypted-form value for the canonical address texts, valid until expiry (seconds since
// the epoch); key must be 32 bytes. nullopt when the key is not, or libcrypto fails.
std::optional<std::string> encryptedCookieValue(std::string_view key, std::string_view secret,
                                                std::span<const std::string> addresses,
                                                int64_t expiry);

// The value the check expects under this configuration: the encrypted form when the cookie key
// is 32 bytes, else the checksum form with the expiry as its timestamp text (the check never
// reads that timestamp, so such a cookie lasts as long as the browser keeps it).
std::optional<std::string> mintCaptchaCookie(std::string_view cookieKey, std::string_view secret,
                                             std::span<const std::string> addresses,
                                             int64_t expiry);

}  // namespace blacklist
