/*
 * Converts Python objects to host values for calls into the host, and host values back to Python
 * objects for results. Going in, to_host_value starts a recursive walk at depth 0 that picks the
 * host kind from the object's type; text and integers go through helpers shared by several of
 * those types. Coming back, from_host_value switches on the kind and recurses through arrays.
 * Failures in the Python C API leave as C++ exceptions carrying the pending Python error. The
 * round trip is not symmetric: bytes and memos return as str, tuples as list.
 */
#include "python/value_conversion.h"

#include <string>
#include <vector>

namespace sigindex::python {
namespace {

using host::Kind;
using host::Value;

py::handle date_type() {
  // Kept for the life of the interpreter; the module is never unloaded.
  static py::handle type = py::object(py::module_::import("datetime").attr("date")).release();
  return type;
}

// Lengths are passed explicitly, so embedded zero bytes survive. Memo text comes through here too,
// which is why a Memo of any other type raises TypeError.
std::string text_of(py::handle object) {
  if (PyUnicode_Check(object.ptr())) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(object.ptr())) {
    return std::string(PyBytes_AS_STRING(object.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(object.ptr())));
  }
  if (PyByteArray_Check(object.ptr())) {
    return std::string(PyByteArray_AS_STRING(object.ptr()),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(object.ptr())));
  }
  throw py::type_error("a text must be str, bytes or bytearray, not " +
                       std::string(py::str(py::type::handle_of(object).attr("__name__"))));
}

// Reduces any integer modulo 2^64 into the signed range: 2^64 + 5 gives 5, and -2^63 - 1 gives
// 2^63 - 1.
int64_t integer_of(py::handle object) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is a valid value as well as the error mark, and is also returned on overflow without an
  // exception, so only a pending exception means failure.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return value;
  // Keep the low 64 bits, two's complement, as the host keeps the low bits.
  py::object low = py::reinterpret_steal<py::object>(
      PyNumber_And(number.ptr(), py::int_(0xFFFFFFFFFFFFFFFFULL).ptr()));
  if (!low) throw py::error_already_set();
  unsigned long long bits = PyLong_AsUnsignedLongLong(low.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(bits);
}

Value convert(py::handle object, int depth) {
  PyObject *p = object.ptr();
  if (py::isinstance<Memo>(object)) return Value::memo(text_of(object.cast<const Memo &>().text));
  if (py::isinstance<Ref>(object)) {
    return Value::reference(convert(object.cast<const Ref &>().value, depth));
  }
  if (object.is_none()) return Value();
  if (PyBool_Check(p)) return Value::logical(p == Py_True);
  if (PyLong_Check(p)) return Value::integer(integer_of(object));
  if (PyFloat_Check(p)) return Value::floating(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
    return Value::character(text_of(object));
  }
  if (PyObject_IsInstance(p, date_type().ptr()) == 1) {
    // 1 January 2000 has ordinal 730120, which gives day number 2451545.
    int64_t day = object.attr("toordinal")().cast<int64_t>() + kJulianDayOfOrdinalZero;
    return Value::date(static_cast<int32_t>(day));
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    // The outermost list has depth 0, so 64 levels pass and the 65th raises. This also ends the
    // recursion for a list that contains itself.
    if (depth >= kMaxArrayDepth) {
      throw py::value_error("arrays nest more than " + std::to_string(kMaxArrayDepth) +
                            " deep");
    }
    std::vector<Value> items;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(object)) {
      items.push_back(convert(item, depth + 1));
    }
    return Value::array(std::move(items));
  }
  if (PyIndex_Check(p)) return Value::integer(integer_of(object));
  throw py::type_error("cannot pass a " +
                       std::string(py::str(py::type::handle_of(object).attr("__name__"))) +
                       " to the host: use None, bool, int, float, str, bytes, datetime.date, "
                       "list, tuple, Memo or Ref");
}

// A byte such as 0xFF that is not valid UTF-8 becomes the lone surrogate U+DCFF. Such a str cannot
// be passed back in, as text_of encodes strictly.
py::object text_result(const std::string &text) {
  PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                     "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

}  // namespace

Value to_host_value(py::handle object) { return convert(object, 0); }

py::object from_host_value(const Value &value) {
  switch (value.kind()) {
    case Kind::kUndefined:
      return py::none();
    case Kind::kLogical:
      return py::bool_(value.logical_value());
    case Kind::kNumeric:
      if (value.is_floating()) return py::float_(value.floating_value());
      return py::int_(value.integer_value());
    case Kind::kDate: {
      int64_t ordinal = int64_t{value.day_number()} - kJulianDayOfOrdinalZero;
      // These are the ordinals datetime.date can hold; fromordinal would raise outside them. Day
      // number 0 gives ordinal -1721425 and so returns as the int 0.
      if (ordinal >= 1 && ordinal <= 3652059) return date_type().attr("fromordinal")(ordinal);
      return py::int_(value.day_number());
    }
    case Kind::kCharacter:
    case Kind::kMemo:
    case Kind::kAlias:
      return text_result(value.text());
    case Kind::kArray: {
      py::list items;
      for (const Value &item : value.items()) items.append(from_host_value(item));
      return py::object(std::move(items));
    }
  }
  return py::none();
}

}  // namespace sigindex::python
