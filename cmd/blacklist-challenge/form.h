// Reading what a client sends: the form of /captcha/verify
// (application/x-www-form-urlencoded) and the `return` parameter of /captcha.
//
// Both come from anyone, in any size and shape, so the readers are strict and bounded: a form
// with a malformed escape is refused as a whole rather than half read.
#pragma once

#include <string>
#include <string_view>

namespace blacklist::challenge {

// The fields of the verification form. Other fields are ignored; of a field given twice, the
// first counts.
struct VerifyForm {
  std::string challenge;
  std::string nonce;
  std::string returnPath;
  bool hasNonce = false;
};

// Decodes one URL-encoded component: "+" is a blank, "%" and two hexadecimal digits the byte
// they name. False for a "%" without two hexadecimal digits after it.
bool formUnescape(std::string_view in, std::string& out);

// Reads a form body ("name=value&name=value", a field without "=" has an empty value). False
// when a field that counts is malformed.
bool parseVerifyForm(std::string_view body, VerifyForm& out);

// The `return` parameter of a query string, still unchecked (see cleanReturn). The front-end
// may pass the original request URI as it stands ("return=/a?b=1&c=2") or encoded
// ("return=%2Fa%3Fb%3D1%26c%3D2"), so the value is the whole rest of the query after
// "return=": taken as it is when it begins with "/", decoded otherwise. Empty when the query
// has no such parameter or the value does not decode.
std::string returnFromQuery(std::string_view query);

}  // namespace blacklist::challenge
