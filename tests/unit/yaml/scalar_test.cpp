// How scalars resolve: the YAML 1.1 reading that decides both values and the tags in messages.
#include "yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarnwick::yaml {
namespace {

struct PlainCase {
  std::string text;
  std::string tag;
};

// A keyword matches only in all-lower, capitalised or all-upper form, so nULL and oFF stay
// strings. A leading zero followed by a non-octal digit, as in 09, reads as a float. A number too
// big for a double, such as 1e999, falls back to a string.
TEST(YamlScalarTest, PlainScalarsResolveTheYaml11Way) {
  const PlainCase cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"yes", "!!bool"},
      {"Off", "!!bool"},
      {"oFF", "!!str"},
      {"42", "!!int"},
      {"-0b101", "!!int"},
      {"0o7", "!!int"},
      {"0o8", "!!str"},
      {"09", "!!float"},
      {"1.", "!!float"},
      {".5e2", "!!float"},
      {"+.INF", "!!float"},
      {".NaN", "!!float"},
      {"1e999", "!!str"},
      {"1_2.5", "!!float"},
      {"_12", "!!str"},
      {"-", "!!str"},
      {"+", "!!str"},
      {"<<", "!!str"},
      {"0x1g", "!!str"},
      {"18446744073709551615", "!!int"},  // above the signed range: unsigned
      {"2001-12-14", "!!timestamp"},
      {"2001-1-2", "!!timestamp"},
      {"2000-02-29", "!!timestamp"},
      {"2001-02-29", "!!str"},  // no such day
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14T21:59:43", "!!str"},   // "T" needs a zone
      {"2001-12-14 21:59:43Z", "!!str"},  // a space allows none
      {"2001-12-14 24:00:00", "!!str"},
      {"201-12-14", "!!str"},
  };
  for (const PlainCase& c : cases) EXPECT_EQ(ResolvePlain(c.text).tag, c.tag) << c.text;
}

TEST(YamlScalarTest, NumbersCarryTheirValues) {
  // A leading 0 means octal: 0100 is 1 × 64 = 64.
  EXPECT_EQ(ResolvePlain("0100").int_value, 64);
  EXPECT_EQ(ResolvePlain("-0x10").int_value, -16);
  EXPECT_EQ(ResolvePlain("18446744073709551615").uint_value, 18446744073709551615u);
  // 8 is not an octal digit, so 08080 is read as the decimal float 8080.
  EXPECT_DOUBLE_EQ(ResolvePlain("08080").float_value, 8080.0);
  EXPECT_EQ(ResolvePlain("-.inf").float_value, -INFINITY);
  EXPECT_TRUE(std::isnan(ResolvePlain(".nan").float_value));
  EXPECT_TRUE(ResolvePlain("ON").bool_value);
  EXPECT_FALSE(ResolvePlain("n").bool_value);
}

TEST(YamlScalarTest, ExplicitTags) {
  // The non-specific tag ! forces a string, so digits stay text.
  EXPECT_EQ(Resolve("!", "123")->tag, "!!str");  // quoted
  EXPECT_EQ(Resolve("tag:yaml.org,2002:str", "yes")->tag, "!!str");
  // An explicit tag applies its own reading: yes under bool is true, and 3 under float is 3.0.
  EXPECT_EQ(Resolve("tag:yaml.org,2002:bool", "yes")->bool_value, true);
  EXPECT_EQ(Resolve("tag:yaml.org,2002:float", "3")->float_value, 3.0);
  EXPECT_EQ(Resolve("tag:yaml.org,2002:null", "~")->kind, Resolved::Kind::kNull);
  EXPECT_EQ(Resolve("!local", "5")->tag, "!local");
  EXPECT_EQ(Resolve("tag:yaml.org,2002:binary", "aGk=")->tag, "!!binary");
  // The message names the tag the text would get with no tag and the tag that was asked for: abc
  // alone is !!str, and 1 alone is !!int.
  EXPECT_EQ(Resolve("tag:yaml.org,2002:int", "abc").error().message(),
            "cannot decode !!str `abc` as a !!int");
  EXPECT_EQ(Resolve("tag:yaml.org,2002:bool", "1").error().message(),
            "cannot decode !!int `1` as a !!bool");
}

}  // namespace
}  // namespace tarnwick::yaml
