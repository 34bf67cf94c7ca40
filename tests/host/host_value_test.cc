// Host values: kinds, type masks and the conversions the services make.
#include "host/host_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace sigindex::host {
namespace {

struct MaskCase {
  const char *what;
  Value value;
  uint16_t mask;
};

TEST(HostValue, EveryKindHasItsMaskAndGainsThirtyTwoByReference) {
  // A memo's 65 is 64 + 1, so it includes the character bit. Integer and floating share mask 2:
  // the mask does not tell how a number is stored.
  const MaskCase cases[] = {
      {"undefined", Value(), 0},
      {"character", Value::character("abc"), 1},
      {"empty character", Value::character(""), 1},
      {"integer", Value::integer(7), 2},
      {"floating", Value::floating(2.5), 2},
      {"logical", Value::logical(true), 4},
      {"date", Value::date(2451545), 8},
      {"alias", Value::alias("CUSTOMER"), 16},
      {"memo", Value::memo("long text"), 65},
      {"array", Value::array({Value::integer(1), Value::character("x")}), 512},
  };
  for (const MaskCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.type_mask(), c.mask);
    EXPECT_FALSE(c.value.by_reference());
    Value ref = Value::reference(c.value);
    EXPECT_TRUE(ref.by_reference());
    // The flag is added with OR, so even an undefined value has a nonzero mask, 32, once it is
    // passed by reference.
    EXPECT_EQ(ref.type_mask(), c.mask | kHostByReference);
    // Only the mask and by_reference() reveal a reference; kind() reports the kind of the target.
    EXPECT_EQ(ref.kind(), c.value.kind());
    // A reference is read through: every accessor answers for the target.
    EXPECT_EQ(ref.text(), c.value.text());
    EXPECT_EQ(ref.as_int(), c.value.as_int());
    EXPECT_EQ(ref.as_long(), c.value.as_long());
    EXPECT_EQ(ref.first_word(), c.value.first_word());
    EXPECT_EQ(ref.items().size(), c.value.items().size());
    // The target compares equal to the original value, which has no reference flag of its own.
    EXPECT_EQ(ref.target(), c.value);
  }
}

TEST(HostValue, MemoPassesEveryTestForCharacter) {
  // A type is tested with & and not ==. 65 & 1 is 1, so code that accepts character accepts memo
  // too, while 65 == 1 would turn it away.
  EXPECT_NE(Value::memo("x").type_mask() & kHostCharacter, 0);
  EXPECT_EQ(Value::memo("x").type_mask() & kHostNumeric, 0);
  EXPECT_EQ(Value::date(1).type_mask() & kHostNumeric, 0);
}

TEST(HostValue, AReferenceToAReferenceCarriesTheFlagOnce) {
  Value twice = Value::reference(Value::reference(Value::integer(5)));
  // 2 | 32 is 34. Adding the flag as a number on each wrapping would give 66.
  EXPECT_EQ(twice.type_mask(), kHostNumeric | kHostByReference);
  EXPECT_EQ(twice.as_int(), 5);
}

// The two results are kept apart because they differ in more than width: a date gives its number
// as a long and 0 as an int.
struct NumberCase {
  const char *what;
  Value value;
  int16_t as_int;
  int32_t as_long;
};

TEST(HostValue, NumbersAreCutToTheirLowBits) {
  // C++ leaves the conversion of NaN, infinity or an out-of-range double to an integer type
  // undefined, so these values need handling of their own; the non-finite ones must give 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers wrap and do not saturate: as_long keeps the low 32 bits and as_int the low 16, both
  // read as signed. 65535 is 0xFFFF, so it is -1 as an int and 65535 as a long; 2147483648 becomes
  // the lowest int32_t. A floating value first loses its fraction towards zero: 65537.5 becomes
  // 65537, then 1 as an int. Text is not parsed, so "12" gives 0.
  const NumberCase cases[] = {
      {"zero", Value::integer(0), 0, 0},
      {"small", Value::integer(42), 42, 42},
      {"negative", Value::integer(-16), -16, -16},
      {"int16 max", Value::integer(32767), 32767, 32767},
      {"int16 max + 1", Value::integer(32768), -32768, 32768},
      {"65535", Value::integer(65535), -1, 65535},
      {"65536", Value::integer(65536), 0, 65536},
      {"65537", Value::integer(65537), 1, 65537},
      {"int32 max", Value::integer(2147483647), -1, 2147483647},
      {"int32 max + 1", Value::integer(2147483648LL), 0, std::numeric_limits<int32_t>::min()},
      {"2^32", Value::integer(4294967296LL), 0, 0},
      {"2^32 + 5", Value::integer(4294967301LL), 5, 5},
      {"int64 min", Value::integer(std::numeric_limits<int64_t>::min()), 0, 0},
      {"fraction down", Value::floating(2.9), 2, 2},
      {"negative fraction towards zero", Value::floating(-2.9), -2, -2},
      {"below one", Value::floating(0.99), 0, 0},
      {"minus zero", Value::floating(-0.0), 0, 0},
      {"float 65536", Value::floating(65536.0), 0, 65536},
      {"float 65537.5", Value::floating(65537.5), 1, 65537},
      {"float -1", Value::floating(-1.0), -1, -1},
      {"float 2^32 + 3", Value::floating(4294967299.0), 3, 3},
      {"float -(2^32) - 3", Value::floating(-4294967299.0), -3, -3},
      {"float 2^53 + 2", Value::floating(9007199254740994.0), 2, 2},
      // 1e30 is a multiple of 2^47 as a double, so its low 32 bits are 0: no
      // saturation takes place.
      {"float 1e30", Value::floating(1e30), 0, 0},
      {"float -1e30", Value::floating(-1e30), 0, 0},
      {"NaN", Value::floating(nan), 0, 0},
      {"infinity", Value::floating(inf), 0, 0},
      {"minus infinity", Value::floating(-inf), 0, 0},
      {"date", Value::date(2451545), 0, 2451545},
      {"negative date", Value::date(-3), 0, -3},
      {"logical", Value::logical(true), 0, 0},
      {"character digits", Value::character("12"), 0, 0},
      {"memo", Value::memo("12"), 0, 0},
      {"array", Value::array({Value::integer(3)}), 0, 0},
      {"undefined", Value(), 0, 0},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.as_int(), c.as_int);
    EXPECT_EQ(c.value.as_long(), c.as_long);
  }
}

struct WordCase {
  const char *what;
  Value value;
  uint16_t word;
};

// What the word holds depends on the kind: the low 16 bits of a number or date, the first two
// bytes of a text, the element count of an array, and 1 or 0 for a logical.
TEST(HostValue, FirstWordOfEveryKind) {
  // 0x12345 loses its top digit and gives 0x2345. "AB" is 0x41 then 0x42, so the second byte lands
  // in the high half: 0x4241. A single byte leaves the high half 0. In the high bytes case 0xFF
  // and 0x80 must be taken as unsigned; sign extension of 0xFF would fill the high half and give
  // 0xFFFF.
  const WordCase cases[] = {
      {"true", Value::logical(true), 1},
      {"false", Value::logical(false), 0},
      {"integer", Value::integer(0x12345), 0x2345},
      {"negative integer", Value::integer(-1), 0xFFFF},
      {"floating", Value::floating(7.75), 7},
      {"date", Value::date(0x00123456), 0x3456},
      {"empty text", Value::character(""), 0},
      {"one byte", Value::character("A"), 0x41},
      {"two bytes, little-endian", Value::character("AB"), 0x4241},
      {"high bytes", Value::character("\xFF\x80z"), 0x80FF},
      {"memo", Value::memo("Y"), 0x59},
      {"array of three", Value::array({Value(), Value(), Value()}), 3},
      {"undefined", Value(), 0},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.first_word(), c.word);
  }
}

TEST(HostValue, TextOfNonTextKindsIsEmptyAndNeverNull) {
  // One value of each kind without text, an array holding a text among them: its element must not
  // show through as the text of the array.
  for (const Value &v : {Value(), Value::integer(3), Value::logical(true), Value::date(9),
                         Value::array({Value::character("x")})}) {
    SCOPED_TRACE(v.describe());
    EXPECT_EQ(v.text(), "");
    // Callers can use c_text() as a C string without a null check, whatever the kind.
    ASSERT_NE(v.c_text(), nullptr);
    EXPECT_STREQ(v.c_text(), "");
  }
  EXPECT_STREQ(Value::memo("memo text").c_text(), "memo text");
  EXPECT_EQ(Value::alias("WORK").text(), "WORK");
}

TEST(HostValue, TextKeepsEveryByteIncludingZero) {
  // The length 4 is needed: without it the string would end at the zero byte and hold only "a".
  std::string bytes("a\0b\xFF", 4);
  Value v = Value::character(bytes);
  // Compares all four bytes, so the length is stored with the text and not found from a
  // terminator.
  EXPECT_EQ(v.text(), bytes);
  EXPECT_STREQ(v.c_text(), "a");  // as a zero-terminated text it ends at the zero byte
}

TEST(HostValue, EqualityComparesMaskAndContents) {
  EXPECT_EQ(Value::integer(3), Value::integer(3));
  EXPECT_NE(Value::integer(3), Value::integer(4));
  EXPECT_NE(Value::integer(3), Value::floating(3.0));  // same mask, other representation
  // The text is the same but the masks are 1 and 65, so the values differ.
  EXPECT_NE(Value::character("x"), Value::memo("x"));
  // A reference is read through by the accessors but not by equality: masks 2 and 34 make these
  // two unequal.
  EXPECT_NE(Value::integer(3), Value::reference(Value::integer(3)));
  // Two references made separately are equal when their targets are, so equality goes by contents
  // and not by identity.
  EXPECT_EQ(Value::reference(Value::integer(3)), Value::reference(Value::integer(3)));
  // Arrays are compared element by element; the next line has the same length and differs only in
  // its element.
  EXPECT_EQ(Value::array({Value::logical(true)}), Value::array({Value::logical(true)}));
  EXPECT_NE(Value::array({Value::logical(true)}), Value::array({Value::logical(false)}));
  EXPECT_EQ(Value(), Value());
}

// The wording is fixed, not just a help for reading failures: the nested call test in
// host_runtime_test.cc compares "numeric 99" from describe() exactly.
TEST(HostValue, DescribeNamesKindAndContents) {
  EXPECT_EQ(Value::integer(-16).describe(), "numeric -16");
  EXPECT_EQ(Value::floating(0.5).describe(), "numeric 0.5");
  EXPECT_EQ(Value::memo("m").describe(), "memo \"m\"");
  EXPECT_EQ(Value::reference(Value::logical(false)).describe(), "reference to logical false");
  // Each element is described in the same way as a value on its own, and an undefined element
  // still takes its place in the list.
  EXPECT_EQ(Value::array({Value::date(5), Value()}).describe(), "array {date 5, undefined}");
}

}  // namespace
}  // namespace sigindex::host
