// The line grammar of `import`: plain lists, DROP lines and netsets are one grammar.
#include <gtest/gtest.h>

#include "import_line.h"
#include "keys.h"

namespace {

using blacklistctl::ImportLine;
using blacklistctl::parseImportLine;
using Kind = ImportLine::Kind;

TEST(ImportLine, EachFormatAndItsComments) {
  struct Case {
    std::string line;
    Kind kind;
    std::string entry;  // entryText of the network, or a part of the refusal
  };
  // The byte order mark stands in a string literal of its own because a hex escape takes every hex
  // digit that follows: joined to the address, \xBF would swallow the 192 after it.
  const Case cases[] = {
      {"", Kind::kNothing, ""},
      {"   \t\r", Kind::kNothing, ""},
      {"# FireHOL-style header", Kind::kNothing, ""},
      {"; DROP header; Last-Modified: x", Kind::kNothing, ""},
      {"203.0.113.7", Kind::kEntry, "203.0.113.7"},
      {"203.0.113.7\r", Kind::kEntry, "203.0.113.7"},
      {"  198.51.100.0/24  # trailing comment", Kind::kEntry, "198.51.100.0/24"},
      {"203.0.113.0/24 ; SBL123456", Kind::kEntry, "203.0.113.0/24"},
      {"203.0.113.0/24;SBL123456", Kind::kEntry, "203.0.113.0/24"},
      {"\xEF\xBB\xBF"
       "192.0.2.0/24",
       Kind::kEntry, "192.0.2.0/24"},
      {"2001:DB8:1:2::/64", Kind::kEntry, "2001:db8:1:2::/64"},
      {"::ffff:203.0.113.0/120", Kind::kEntry, "203.0.113.0/24"},
      {"198.51.100.7/32", Kind::kEntry, "198.51.100.7"},
      {"2001:db8::1/128", Kind::kEntry, "2001:db8::1"},
      {"203.0.113.7/24", Kind::kRefused,
       "203.0.113.7/24 has host bits set; did you mean 203.0.113.0/24?"},
      {"2001:db8::1/64 ; x", Kind::kRefused, "did you mean 2001:db8::/64?"},
      {"203.0.113.0/33", Kind::kRefused, "is not a network"},
      {"example.com", Kind::kRefused, "is not an IP address"},
      {"203.0.113.7 198.51.100.7", Kind::kRefused, "more than one entry"},
      {"203.0.113.7:80", Kind::kRefused, "is not an IP address"},
  };
  for (const Case& c : cases) {
    ImportLine l = parseImportLine(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    if (c.kind == Kind::kEntry) {
      EXPECT_EQ(blacklist::entryText(l.network), c.entry) << c.line;
    } else if (c.kind == Kind::kRefused) {
      // A refusal is matched by a part of its text, so the rest of the wording may change without
      // breaking the row.
      EXPECT_NE(l.error.find(c.entry), std::string::npos) << c.line << " -> " << l.error;
    }
  }
}

}  // namespace
