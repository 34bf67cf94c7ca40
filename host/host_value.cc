/*
 * Builds tagged values and reads them back, converting them to the words the host services return.
 * Each factory pairs a kind with one payload type, except that a numeric holds either an int64_t
 * or a double. The readers of contents go through target() first, so a reference answers for what
 * it refers to, and a payload of another type reads as zero, false or empty. For numbers,
 * first_word calls as_int, which calls as_long, and low_bits does the cutting.
 */
#include "host/host_value.h"

#include <cmath>
#include <cstdio>

namespace sigindex::host {
namespace {

// The low 32 bits of a number's whole value, two's complement.
uint32_t low_bits(int64_t number) { return static_cast<uint32_t>(static_cast<uint64_t>(number)); }

uint32_t low_bits(double number) {
  // fmod of an infinity is NaN, and converting NaN to an integer type is undefined.
  if (!std::isfinite(number)) return 0;
  // fmod is exact, so the residue is that of the exact whole value, however
  // large; adding 2^32 to a negative residue is exact too.
  double residue = std::fmod(std::trunc(number), 4294967296.0);
  // A double of -1 or below has no defined conversion to uint32_t, so it is shifted up first: -2.9
  // truncates to -2 and becomes 4294967294, which as_long returns as -2.
  if (residue < 0) residue += 4294967296.0;
  return static_cast<uint32_t>(residue);
}

// A static, because text() hands out a reference that must outlive the call.
const std::string &empty_text() {
  static const std::string empty;
  return empty;
}

const std::vector<Value> &empty_items() {
  static const std::vector<Value> empty;
  return empty;
}

}  // namespace

Value Value::character(std::string text) { return Value(Kind::kCharacter, Text{std::move(text)}); }

Value Value::memo(std::string text) { return Value(Kind::kMemo, Text{std::move(text)}); }

Value Value::alias(std::string name) { return Value(Kind::kAlias, Text{std::move(name)}); }

Value Value::integer(int64_t number) { return Value(Kind::kNumeric, number); }

Value Value::floating(double number) { return Value(Kind::kNumeric, number); }

Value Value::logical(bool truth) { return Value(Kind::kLogical, truth); }

Value Value::date(int32_t day_number) { return Value(Kind::kDate, day_number); }

Value Value::array(std::vector<Value> items) { return Value(Kind::kArray, std::move(items)); }

Value Value::reference(Value target) {
  // Keeps references one level deep, so target() needs to follow only one.
  if (target.by_reference()) return target;
  return Value(Kind::kUndefined, Reference{std::make_shared<const Value>(std::move(target))});
}

const Value &Value::target() const {
  if (const auto *ref = std::get_if<Reference>(&payload_)) return *ref->target;
  return *this;
}

uint16_t Value::type_mask() const {
  auto mask = static_cast<uint16_t>(kind());
  return by_reference() ? static_cast<uint16_t>(mask | kHostByReference) : mask;
}

bool Value::is_floating() const { return std::holds_alternative<double>(target().payload_); }

const std::string &Value::text() const {
  if (const auto *t = std::get_if<Text>(&target().payload_)) return t->text;
  return empty_text();
}

int64_t Value::integer_value() const {
  if (const auto *n = std::get_if<int64_t>(&target().payload_)) return *n;
  return 0;
}

double Value::floating_value() const {
  const Payload &p = target().payload_;
  if (const auto *d = std::get_if<double>(&p)) return *d;
  if (const auto *n = std::get_if<int64_t>(&p)) return static_cast<double>(*n);
  return 0;
}

bool Value::logical_value() const {
  if (const auto *b = std::get_if<bool>(&target().payload_)) return *b;
  return false;
}

int32_t Value::day_number() const {
  if (const auto *d = std::get_if<int32_t>(&target().payload_)) return *d;
  return 0;
}

const std::vector<Value> &Value::items() const {
  if (const auto *v = std::get_if<std::vector<Value>>(&target().payload_)) return *v;
  return empty_items();
}

int16_t Value::as_int() const {
  // as_long also answers for dates, so they are turned away here. The number 65535 has the low
  // word 0xFFFF and comes out as -1.
  if (kind() != Kind::kNumeric) return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(as_long())));
}

int32_t Value::as_long() const {
  const Payload &p = target().payload_;
  switch (kind()) {
    case Kind::kNumeric:
      if (const auto *d = std::get_if<double>(&p)) return static_cast<int32_t>(low_bits(*d));
      // std::get cannot fail here: a numeric that holds no double holds an int64_t.
      return static_cast<int32_t>(low_bits(std::get<int64_t>(p)));
    case Kind::kDate:
      return std::get<int32_t>(p);
    default:
      return 0;
  }
}

uint16_t Value::first_word() const {
  switch (kind()) {
    case Kind::kLogical:
      return logical_value() ? 1 : 0;
    case Kind::kNumeric:
      return static_cast<uint16_t>(as_int());
    case Kind::kDate:
      return static_cast<uint16_t>(static_cast<uint32_t>(day_number()));
    case Kind::kCharacter:
    case Kind::kMemo:
    case Kind::kAlias: {
      const std::string &t = text();
      // Where char is signed, the cast keeps a byte above 127 from spreading into the high byte.
      // The text "AB" gives 0x41 | 0x42 << 8 = 0x4241.
      uint16_t word = t.empty() ? 0 : static_cast<unsigned char>(t[0]);
      if (t.size() > 1) word = static_cast<uint16_t>(word | static_cast<unsigned char>(t[1]) << 8);
      return word;
    }
    case Kind::kArray:
      return static_cast<uint16_t>(items().size());
    case Kind::kUndefined:
      break;
  }
  return 0;
}

bool operator==(const Value &a, const Value &b) {
  // Memo and character share a payload type, so only the mask tells memo "x" from character "x".
  // The payload type counts as well: integer(2) and floating(2.0) have the same mask but are
  // unequal.
  if (a.type_mask() != b.type_mask()) return false;
  const Value &x = a.target();
  const Value &y = b.target();
  return x.payload_ == y.payload_;
}

std::string Value::describe() const {
  std::string out = by_reference() ? "reference to " : "";
  char number[64];
  switch (kind()) {
    case Kind::kUndefined:
      return out + "undefined";
    case Kind::kCharacter:
      return out + "character \"" + text() + "\"";
    case Kind::kMemo:
      return out + "memo \"" + text() + "\"";
    case Kind::kAlias:
      return out + "alias " + text();
    case Kind::kNumeric:
      if (is_floating()) {
        // 17 significant digits tell any two distinct finite doubles apart. A whole double prints
        // without a point, so 2.0 reads "numeric 2", just like the integer.
        std::snprintf(number, sizeof number, "%.17g", floating_value());
      } else {
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(integer_value()));
      }
      return out + "numeric " + number;
    case Kind::kLogical:
      return out + (logical_value() ? "logical true" : "logical false");
    case Kind::kDate:
      std::snprintf(number, sizeof number, "%d", static_cast<int>(day_number()));
      return out + "date " + number;
    case Kind::kArray: {
      out += "array {";
      const char *separator = "";
      for (const Value &item : items()) {
        // Nested arrays recurse. The separator is empty only before the first item, as in "array
        // {numeric 1, numeric 2}".
        out += separator + item.describe();
        separator = ", ";
      }
      return out + "}";
    }
  }
  return out;
}

}  // namespace sigindex::host
