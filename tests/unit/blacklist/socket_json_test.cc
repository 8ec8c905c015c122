// The JSON request-line decoder: which lines decode, and what each leaves in the record.
#include <gtest/gtest.h>

#include <string>

#include "socket.h"

namespace blacklist {
namespace {

using namespace std::string_literals;

// Feeds single request lines to the JSON decoder and compares the whole record afterwards, for
// lines that fail as well as for those that succeed. The record is both input and output: members
// a line does not set keep what an earlier line left there. A table covers one line at a time,
// each from the same starting record but through one shared decoder; a second test then carries a
// record across several lines, and a third looks at the error texts. Records are compared as the
// text built here, so a mismatch prints the three fields together.
std::string show(const RequestRecord& r) {
  return "{IP=" + r.IP + " Xff=" + r.Xff + " Cookies=" + r.Cookies + "}";
}

// Wraps the inner text in that many arrays: nested("1", 3) gives [[[1]]].
std::string nested(const std::string& inner, int levels) {
  return std::string(static_cast<size_t>(levels), '[') + inner +
         std::string(static_cast<size_t>(levels), ']');
}

// The three UTF-8 bytes of U+FFFD, the replacement character. The cases join it once for each bad
// byte or lone surrogate, so the number of replacements is checked too.
const std::string kFFFD = "\xEF\xBF\xBD";

// Every case starts from the record {ip0, xff0, c0}, as left by an earlier line.
struct Case {
  std::string name;
  // Raw literals pass backslashes on for the decoder to interpret, while ordinary ones put real
  // bytes into the line. Lines with a raw NUL need the s suffix, or they would be cut off at that
  // byte.
  std::string line;
  // False for a syntax error and for a value of the wrong type alike; the two differ in what they
  // leave in the record.
  bool ok;
  // The record after the call, also when it fails. {"ip":1,"xff":"x","cookies":"c"} is valid JSON
  // with one wrong type, so it fails but still stores x and c. {"xff":"x","ip":1,) is broken at
  // its end, so even the x read before that must not be stored.
  RequestRecord want;
};

// Three values that no line contains, so a field that was left alone can be told from one that was
// set to an empty string.
const RequestRecord kBefore{"ip0", "xff0", "c0"};

// Within a line the last string for a member wins, whatever the case of its name, and null leaves
// the member as it was without failing the line. A wrong type fails the line even if a good
// duplicate follows: {"ip":1,"ip":"a"} returns false and yet stores a.
std::vector<Case> cases() {
  // Some rows rest on arithmetic. The pair d83d, de00 gives 0x10000 + 0x3d * 0x400 + 0x200 =
  // 0x1F600, four bytes in UTF-8. After a lone high surrogate the next escape is looked at afresh,
  // so d800 before that pair costs one replacement and the pair survives. The object itself counts
  // as a nesting level, so 9,999 arrays inside it reach the limit of 10,000 and one more exceeds
  // it.
  return {
      // Members, names and carry-over.
      {"all three",
       R"({"ip":"1.2.3.4","xff":"5.6.7.8","cookies":"a=b"})",
       true,
       {"1.2.3.4", "5.6.7.8", "a=b"}},
      {"absent members carry over", R"({"ip":"1.2.3.4"})", true, {"1.2.3.4", "xff0", "c0"}},
      {"empty object", "{}", true, kBefore},
      {"upper-case names", R"({"IP":"i","XFF":"x","COOKIES":"c"})", true, {"i", "x", "c"}},
      {"mixed-case names", R"({"Ip":"i","xFf":"x","CooKies":"c"})", true, {"i", "x", "c"}},
      {"Kelvin sign folds onto k", "{\"coo\xE2\x84\xAAies\":\"c\"}", true, {"ip0", "xff0", "c"}},
      {"long s folds onto s", "{\"cookie\xC5\xBF\":\"c\"}", true, {"ip0", "xff0", "c"}},
      {"other names ignored", R"({"ipx":"a","i":"b","cookie":"c","x-ff":"d"})", true, kBefore},
      {"escaped name", R"({"\u0069p":"e"})", true, {"e", "xff0", "c0"}},
      {"later duplicate wins", R"({"ip":"a","ip":"b"})", true, {"b", "xff0", "c0"}},
      {"later duplicate wins across case", R"({"ip":"a","IP":"b"})", true, {"b", "xff0", "c0"}},
      {"exact name first, then folded", R"({"IP":"b","ip":"a"})", true, {"a", "xff0", "c0"}},
      {"empty string is a value", R"({"xff":""})", true, {"ip0", "", "c0"}},
      {"null member unchanged", R"({"ip":null,"xff":"x"})", true, {"ip0", "x", "c0"}},
      {"bare null", "null", true, kBefore},
      {"bare null with white space", " \t null\r ", true, kBefore},
      {"white space around object", " \r\n\t{ \"ip\" : \"a\" } ", true, {"a", "xff0", "c0"}},

      // Values of the wrong type: the line fails, its string members are still stored.
      {"number ip", R"({"ip":1,"xff":"x","cookies":"c"})", false, {"ip0", "x", "c"}},
      {"boolean ip after the others", R"({"xff":"x","IP":true})", false, {"ip0", "x", "c0"}},
      {"array ip", R"({"ip":["1.2.3.4"],"xff":"x"})", false, {"ip0", "x", "c0"}},
      {"object ip", R"({"ip":{"ip":"9"},"xff":"x"})", false, {"ip0", "x", "c0"}},
      {"bad type then good duplicate", R"({"ip":1,"ip":"a"})", false, {"a", "xff0", "c0"}},
      {"good then bad duplicate", R"({"ip":"a","ip":1})", false, {"a", "xff0", "c0"}},
      {"other members may hold anything",
       R"({"n":1.5e3,"b":false,"o":{"ip":"9"},"a":[1,{"xff":"9"}],"ip":"a"})",
       true,
       {"a", "xff0", "c0"}},

      // Lines that are not objects.
      {"array", R"([{"ip":"a"}])", false, kBefore},
      {"string", R"("1.2.3.4")", false, kBefore},
      {"number", "42", false, kBefore},
      {"boolean", "true", false, kBefore},

      // Syntax errors change nothing, however much of the line was well-formed.
      {"empty line", "", false, kBefore},
      {"blanks only", "   ", false, kBefore},
      {"plain text", "1.2.3.4", false, kBefore},
      {"unterminated object", R"({"ip":"a","xff":"x")", false, kBefore},
      {"trailing comma", R"({"ip":"a",})", false, kBefore},
      {"trailing characters", R"({"ip":"a"} x)", false, kBefore},
      {"two values", R"({"ip":"a"}{"ip":"b"})", false, kBefore},
      {"single quotes", "{'ip':'a'}", false, kBefore},
      {"wrong type then syntax error", R"({"xff":"x","ip":1,)", false, kBefore},
      {"raw control character in string", "{\"ip\":\"a\tb\"}", false, kBefore},
      {"raw NUL after the value", "{\"ip\":\"a\"}\0"s, false, kBefore},
      {"raw NUL inside a string", "{\"ip\":\"a\0b\"}"s, false, kBefore},
      {"bad escape", R"({"ip":"\x41"})", false, kBefore},
      {"short unicode escape", R"({"ip":"\u12"})", false, kBefore},
      {"leading zero", R"({"n":01,"ip":"a"})", false, kBefore},
      {"number without exponent digits", R"({"n":1e,"ip":"a"})", false, kBefore},
      {"lone minus", R"({"n":-,"ip":"a"})", false, kBefore},

      // Numbers of any size are numbers.
      {"huge exponent in another member", R"({"n":1e400,"ip":"a"})", true, {"a", "xff0", "c0"}},
      {"huge exponent as ip", R"({"ip":-1.5E+999,"xff":"x"})", false, {"ip0", "x", "c0"}},
      {"400-digit integer",
       "{\"n\":" + std::string(400, '9') + ",\"ip\":\"a\"}",
       true,
       {"a", "xff0", "c0"}},

      // Escapes.
      {"simple escapes", R"({"ip":"\"\\\/\b\f\n\r\t"})", true, {"\"\\/\b\f\n\r\t", "xff0", "c0"}},
      {"unicode escapes",
       R"({"ip":"\u0031.2\u002e3.4","xff":"\u00e9\u20AC"})",
       true,
       {"1.2.3.4", "é€", "c0"}},
      {"escaped NUL", R"({"ip":"a\u0000b"})", true, {"a\0b"s, "xff0", "c0"}},
      {"surrogate pair", R"({"ip":"\ud83d\ude00"})", true, {"\xF0\x9F\x98\x80", "xff0", "c0"}},
      {"lone high surrogate", R"({"ip":"a\ud800b"})", true, {"a" + kFFFD + "b", "xff0", "c0"}},
      {"lone high surrogate at the end", R"({"ip":"\uD800"})", true, {kFFFD, "xff0", "c0"}},
      {"lone low surrogate", R"({"ip":"\udc00"})", true, {kFFFD, "xff0", "c0"}},
      {"two high surrogates", R"({"ip":"\ud800\ud800"})", true, {kFFFD + kFFFD, "xff0", "c0"}},
      {"high surrogate before a pair",
       R"({"ip":"\ud800\ud83d\ude00"})",
       true,
       {kFFFD + "\xF0\x9F\x98\x80", "xff0", "c0"}},
      {"reversed pair", R"({"ip":"\ude00\ud83d"})", true, {kFFFD + kFFFD, "xff0", "c0"}},
      {"escaped backslash before u", R"({"ip":"\\ud800"})", true, {"\\ud800", "xff0", "c0"}},

      // Invalid UTF-8: each stray byte becomes U+FFFD.
      {"valid UTF-8 kept",
       "{\"ip\":\"é€\xF0\x9F\x98\x80\"}",
       true,
       {"é€\xF0\x9F\x98\x80", "xff0", "c0"}},
      {"stray byte",
       "{\"ip\":\"a\xFF"
       "b\"}",
       true,
       {"a" + kFFFD + "b", "xff0", "c0"}},
      {"truncated sequence", "{\"ip\":\"\xE2\x82\"}", true, {kFFFD + kFFFD, "xff0", "c0"}},
      {"encoded surrogate",
       "{\"ip\":\"\xED\xA0\x80\"}",
       true,
       {kFFFD + kFFFD + kFFFD, "xff0", "c0"}},
      {"overlong form", "{\"ip\":\"\xC0\xAF\"}", true, {kFFFD + kFFFD, "xff0", "c0"}},
      {"beyond U+10FFFF",
       "{\"ip\":\"\xF4\x90\x80\x80\"}",
       true,
       {kFFFD + kFFFD + kFFFD + kFFFD, "xff0", "c0"}},

      // Nesting: 10,000 levels are accepted, one more is not; neither strains the stack.
      {"10000 levels", R"({"ip":"a","n":)" + nested("1", 9999) + "}", true, {"a", "xff0", "c0"}},
      {"10001 levels", R"({"ip":"a","n":)" + nested("1", 10000) + "}", false, kBefore},
      {"30000 unclosed levels", std::string(30000, '['), false, kBefore},
  };
}

TEST(SocketJsonTest, DecodingTable) {
  RequestDecoder decoder;  // one decoder for all lines, as on a connection
  for (const Case& c : cases()) {
    // The record is reset for each row while the decoder is kept, so anything left over from an
    // earlier row can come only from the decoder's own state.
    RequestRecord rec = kBefore;
    std::string err;
    bool ok = decoder.decode(c.line, rec, err);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << err;
    // Callers may rely on the two agreeing: the error text is empty exactly when decoding
    // succeeded, wrong types included.
    EXPECT_EQ(ok, err.empty()) << c.name << ": " << err;
    // Checked for failing rows too, since what a failed line leaves behind is part of the
    // contract.
    EXPECT_EQ(show(rec), show(c.want)) << c.name;
  }
}

// Values decoded from a failed line must not surface on a later line.
TEST(SocketJsonTest, FailedLinesLeaveNothingBehind) {
  RequestDecoder decoder;
  // Shared by the calls below on purpose, as each line builds on what the one before it left.
  RequestRecord rec;
  std::string err;
  EXPECT_TRUE(decoder.decode(R"({"ip":"a","xff":"x","cookies":"c"})", rec, err));
  // The three strings are complete before the error at the closing parenthesis, so a decoder that
  // stored members as it met them would leave b, y and d here.
  EXPECT_FALSE(decoder.decode(R"({"ip":"b","xff":"y","cookies":"d",)", rec, err));
  // Sets cookies alone. If the decoder still held b or y from the broken line, they would now
  // reach the record.
  EXPECT_TRUE(decoder.decode(R"({"cookies":"e"})", rec, err));
  EXPECT_EQ(show(rec), show({"a", "x", "e"}));
  // A wrong type, not broken syntax: f is stored although the line fails, and xff keeps x.
  EXPECT_FALSE(decoder.decode(R"({"ip":"f","xff":2})", rec, err));
  // A bare null sets nothing, so it shows whether the decoder brings back values by itself.
  EXPECT_TRUE(decoder.decode("null", rec, err));
  EXPECT_EQ(show(rec), show({"f", "x", "e"}));
}

TEST(SocketJsonTest, ErrorTextsSayWhy) {
  RequestRecord rec;
  std::string err;
  // This goes through the free function, which takes no decoder from the caller.
  EXPECT_FALSE(decodeRequestLine(R"({"ip":7})", rec, err));
  // A type error has to name the member in quotes. Searching for a fragment leaves the rest of the
  // wording open to change.
  EXPECT_NE(err.find("\"ip\""), std::string::npos) << err;
  EXPECT_FALSE(decodeRequestLine(R"({"ip":)", rec, err));
  // The line is six bytes long, at offsets 0 to 5, so input that stops too early is reported at
  // the position just past its end.
  EXPECT_NE(err.find("offset 6"), std::string::npos) << err;
}

}  // namespace
}  // namespace blacklist
