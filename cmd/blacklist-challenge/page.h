// The challenge page: one small HTML document with its script inline and nothing fetched from
// anywhere else (no script, font or image of a third party, so nobody else learns who was
// challenged, and the page works when other sites do not).
//
// The root element carries the token (data-challenge) and the difficulty (data-difficulty).
// The script hands both to a Web Worker made from a Blob URL, so that the page stays
// responsive while the worker looks for the nonce. The worker brings its own SHA-256: it works
// in every context (crypto.subtle exists only in secure ones: HTTPS, 127.0.0.1, localhost),
// and since the text before the nonce is the same for every try, it hashes those blocks once,
// which in Chromium came out about ten times faster than one crypto.subtle call per try. The
// found nonce is posted with the form to /captcha/verify. Without JavaScript, a <noscript>
// part of the same form offers a button that the server accepts only once the token's waiting
// time has passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace blacklist::challenge {

struct PageInput {
  std::string_view token;
  int difficulty = 0;
  std::string_view returnPath;      // already cleaned
  std::string_view reason;          // empty on a first visit
  int64_t noscriptWaitSeconds = 0;  // 0: no path without JavaScript
};

std::string renderPage(const PageInput& in);

// The page for a browser that did not keep the test cookie: no challenge (its script would only
// go round again), a word on why, and a link back to the challenge for returnPath.
std::string renderNoCookiePage(std::string_view returnPath);

// Appends s with &, <, >, " and ' escaped, for HTML text and quoted attribute values.
void appendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace blacklist::challenge
