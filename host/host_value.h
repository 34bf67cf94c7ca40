// Host values: what the host run time passes to a host-callable function as
// parameters and receives from it as the result.
//
// A value has one kind. Its type mask (as host_param_type gives it) is the
// kind's mask, plus kHostByReference when the value was passed by reference;
// a by-reference value is read through the reference, so every other accessor
// answers for the value it refers to.
#ifndef SIGINDEX_HOST_HOST_VALUE_H_
#define SIGINDEX_HOST_HOST_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/host_services.h"

namespace sigindex::host {

enum class Kind : uint16_t {
  kUndefined = kHostUndefined,
  kCharacter = kHostCharacter,
  kNumeric = kHostNumeric,
  kLogical = kHostLogical,
  kDate = kHostDate,
  kAlias = kHostAlias,
  kMemo = kHostMemo,
  kArray = kHostArray,
};

class Value {
 public:
  // An undefined value (mask 0), as a missing parameter or a function that
  // set no result.
  Value() = default;

  static Value character(std::string text);
  static Value memo(std::string text);
  static Value alias(std::string name);  // a work-area name
  static Value integer(int64_t number);
  static Value floating(double number);
  static Value logical(bool truth);
  static Value date(int32_t day_number);
  static Value array(std::vector<Value> items);
  // The value passed by reference. A reference to a by-reference value refers
  // to the same target, so the mask carries kHostByReference once.
  static Value reference(Value target);

  Kind kind() const { return target().kind_; }
  uint16_t type_mask() const;
  bool by_reference() const { return std::holds_alternative<Reference>(payload_); }
  // The value itself, or the one it refers to.
  const Value &target() const;

  bool is_floating() const;  // a numeric value that holds a double
  // Character, memo and alias values: their text; empty for every other kind.
  const std::string &text() const;
  // Zero-terminated text(); never null and valid as long as the value lives.
  const char *c_text() const { return text().c_str(); }
  int64_t integer_value() const;  // numeric held as an integer; else 0
  double floating_value() const;  // numeric as a double (an integer converted); else 0
  bool logical_value() const;     // logical; else false
  int32_t day_number() const;     // date; else 0
  const std::vector<Value> &items() const;  // array; else empty

  // The conversions of the host services.
  //
  // as_int and as_long cut a number's whole value to its low 16 or 32 bits,
  // two's complement, so 65536 gives 0 and 4294967295 gives -1 as a long. A
  // fraction is dropped towards zero first (2.9 gives 2, -2.9 gives -2), and
  // the low bits of a double are those of its exact whole value; NaN and the
  // infinities give 0. as_long of a date is its day number; every other kind
  // gives 0.
  int16_t as_int() const;
  int32_t as_long() const;
  // The first 16-bit word of the value, whatever its kind: a logical 1 or 0; a
  // number as_int(); a date the low 16 bits of its day number; a text its
  // first two bytes, little-endian (0 for the empty text, the byte for a
  // one-byte text); an array the low 16 bits of its item count; undefined 0.
  uint16_t first_word() const;

  // Same mask and same contents (a reference compares through its target and
  // equals only another reference).
  friend bool operator==(const Value &a, const Value &b);

  // A short description for test output, such as `numeric 12` or `memo "x"`.
  std::string describe() const;

 private:
  struct Text {
    std::string text;
    friend bool operator==(const Text &, const Text &) = default;
  };
  struct Reference {
    std::shared_ptr<const Value> target;
    friend bool operator==(const Reference &a, const Reference &b) { return *a.target == *b.target; }
  };
  using Payload = std::variant<std::monostate, Text, int64_t, double, bool, int32_t,
                               std::vector<Value>, Reference>;

  Value(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_ = Kind::kUndefined;  // of a reference: kUndefined; ask target()
  Payload payload_;
};

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_VALUE_H_
