// Fuzz target: the Python module's conversion of Python objects to host
// values and back (python/value_conversion.cc), inside an embedded
// interpreter.
//
// Input: a tree of Python objects, each a kind byte and its value: None,
// bool, ints of up to 16 bytes (beyond 64 bits too), floats, str (sometimes
// with lone surrogates), bytes, bytearray, dates, lists and tuples (sometimes
// nested past the limit), Memo and Ref wrappers (a Memo sometimes around a
// non-text), objects with __index__, and objects the host cannot take.
//
// Checks: the conversion fails exactly when the tree holds something the
// module refuses, with TypeError, ValueError or UnicodeEncodeError; otherwise
// every node has the kind and value its object gives (the low 64 bits of an
// int, the UTF-8 of a str, the bytes of bytes, the Julian day of a date, one
// reference level however many Refs); and converting back gives the Python
// type of the kind, texts keeping their bytes.

#include <pybind11/embed.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "python/value_conversion.h"

namespace py = pybind11;
using sigindex::fuzzing::FuzzInput;
using sigindex::host::Kind;
using sigindex::host::Value;
using sigindex::python::Memo;
using sigindex::python::Ref;

PYBIND11_EMBEDDED_MODULE(fuzz_values, m) {
  py::class_<Memo>(m, "Memo").def(py::init([](py::object text) { return Memo{std::move(text)}; }));
  py::class_<Ref>(m, "Ref").def(py::init([](py::object value) { return Ref{std::move(value)}; }));
}

namespace {

// A node built from the input, with what the conversion must make of it.
struct Built {
  py::object object;
  bool refused = false;  // the module must refuse the tree
};

py::object g_index_type;    // a class with __index__ returning 7
py::object g_foreign_type;  // a class the host cannot take

// Nesting stops here: a Memo or Ref this deep wraps a fixed value, and a
// list or tuple this deep is empty.
constexpr int kMaxDepth = 6;

Built build(FuzzInput &in, int depth);

// An int of up to 16 bytes, signed: past 64 bits too.
Built build_wide_int(FuzzInput &in) {
  const std::string bytes = in.text(16);
  return {py::int_(0).attr("from_bytes")(py::bytes(bytes), "little", py::arg("signed") = true)};
}

// A str of the input's bytes; bytes that are not UTF-8 become lone
// surrogates, which cannot be encoded, so the module must refuse them.
Built build_str(FuzzInput &in) {
  const std::string bytes = in.text(24);
  Built b;
  b.object = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
  PyObject *encoded = PyUnicode_AsUTF8String(b.object.ptr());
  b.refused = encoded == nullptr;
  Py_XDECREF(encoded);
  PyErr_Clear();
  return b;
}

Built build_bytearray(FuzzInput &in) {
  const std::string bytes = in.text(24);
  return {py::reinterpret_steal<py::object>(
      PyByteArray_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())))};
}

Built build_date(FuzzInput &in) {
  const int64_t ordinal = 1 + static_cast<int64_t>(in.u32() % 3652059);
  return {py::module_::import("datetime").attr("date").attr("fromordinal")(ordinal)};
}

// A list or tuple; a chain of single lists nests past the limit.
Built build_sequence(FuzzInput &in, int depth) {
  const bool chain = (in.byte() & 7) == 0;
  const int n = chain ? 70 : static_cast<int>(in.byte() % 4);
  if (chain) {
    py::object inner = py::list();
    for (int i = 0; i < n; ++i) {
      py::list outer;
      outer.append(inner);
      inner = outer;
    }
    return {inner, true};
  }
  Built b;
  py::list items;
  for (int i = 0; i < n && depth < kMaxDepth; ++i) {
    Built item = build(in, depth + 1);
    b.refused = b.refused || item.refused;
    items.append(item.object);
  }
  b.object = (in.byte() & 1) ? py::object(py::tuple(items)) : py::object(items);
  return b;
}

// A Memo, sometimes around a non-text, which the module refuses.
Built build_memo(FuzzInput &in, int depth) {
  Built inner = depth < kMaxDepth ? build(in, depth + 1) : Built{py::str("x"), false};
  const bool text = PyUnicode_Check(inner.object.ptr()) || PyBytes_Check(inner.object.ptr()) ||
                    PyByteArray_Check(inner.object.ptr());
  return {py::cast(Memo{inner.object}), !text || inner.refused};
}

Built build_ref(FuzzInput &in, int depth) {
  Built inner = depth < kMaxDepth ? build(in, depth + 1) : Built{py::none(), false};
  return {py::cast(Ref{inner.object}), inner.refused};
}

// An object the host cannot take: an instance of a plain class, or a dict.
Built build_foreign(FuzzInput &in) {
  return {(in.byte() & 1) ? g_foreign_type() : py::object(py::dict()), true};
}

Built build(FuzzInput &in, int depth) {
  switch (in.byte() % 15) {
    case 0:
      return {py::none()};
    case 1:
      return {py::bool_((in.byte() & 1) != 0)};
    case 2:
      return {py::int_(static_cast<int8_t>(in.byte()))};
    case 3:
      return build_wide_int(in);
    case 4:
      return {py::float_(in.real())};
    case 5:
      return build_str(in);
    case 6:
      return {py::bytes(in.text(24))};
    case 7:
      return build_bytearray(in);
    case 8:
      return build_date(in);
    case 9:
    case 10:
      return build_sequence(in, depth);
    case 11:
      return build_memo(in, depth);
    case 12:
      return build_ref(in, depth);
    case 13:
      return {g_index_type()};
    default:
      return build_foreign(in);
  }
}

int64_t low_bits(py::handle integer) {
  py::object low =
      py::reinterpret_borrow<py::object>(integer).attr("__and__")(py::int_(0xFFFFFFFFFFFFFFFFULL));
  return static_cast<int64_t>(low.cast<uint64_t>());
}

std::string utf8_of(py::handle text) {
  if (PyBytes_Check(text.ptr())) return py::reinterpret_borrow<py::bytes>(text);
  if (PyByteArray_Check(text.ptr())) {
    return std::string(PyByteArray_AS_STRING(text.ptr()),
                       static_cast<size_t>(PyByteArray_GET_SIZE(text.ptr())));
  }
  return py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8").cast<std::string>();
}

// The value must be what the object gives.
void check_value(py::handle object, const Value &v) {
  PyObject *p = object.ptr();
  if (py::isinstance<Memo>(object)) {
    FUZZ_CHECK(v.kind() == Kind::kMemo && !v.by_reference(), "a Memo gave %s",
               v.describe().c_str());
    FUZZ_CHECK(v.text() == utf8_of(object.cast<const Memo &>().text), "a Memo's text changed");
    return;
  }
  if (py::isinstance<Ref>(object)) {
    FUZZ_CHECK(v.by_reference(), "a Ref gave %s", v.describe().c_str());
    FUZZ_CHECK((v.type_mask() & 32) == 32, "a Ref's mask lacks the reference bit");
    py::handle inner = object.cast<const Ref &>().value;
    while (py::isinstance<Ref>(inner)) inner = inner.cast<const Ref &>().value;
    check_value(inner, v.target());
    return;
  }
  FUZZ_CHECK(!v.by_reference(), "a plain object came as a reference");
  if (object.is_none()) {
    FUZZ_CHECK(v.kind() == Kind::kUndefined, "None gave %s", v.describe().c_str());
  } else if (PyBool_Check(p)) {
    FUZZ_CHECK(v.kind() == Kind::kLogical && v.logical_value() == (p == Py_True), "a bool gave %s",
               v.describe().c_str());
  } else if (PyLong_Check(p) || (!PyFloat_Check(p) && PyIndex_Check(p))) {
    FUZZ_CHECK(v.kind() == Kind::kNumeric && !v.is_floating(), "an int gave %s",
               v.describe().c_str());
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    FUZZ_CHECK(v.integer_value() == low_bits(number), "an int lost its low 64 bits");
  } else if (PyFloat_Check(p)) {
    const double d = PyFloat_AS_DOUBLE(p);
    FUZZ_CHECK(v.kind() == Kind::kNumeric && v.is_floating(), "a float gave %s",
               v.describe().c_str());
    const double got = v.floating_value();
    FUZZ_CHECK(std::memcmp(&got, &d, sizeof d) == 0, "a float changed");
  } else if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
    FUZZ_CHECK(v.kind() == Kind::kCharacter && v.text() == utf8_of(object), "a text gave %s",
               v.describe().c_str());
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    FUZZ_CHECK(v.kind() == Kind::kArray && v.items().size() == items.size(), "a list gave %s",
               v.describe().c_str());
    for (size_t i = 0; i < items.size(); ++i) check_value(items[i], v.items()[i]);
  } else {
    const int64_t day =
        object.attr("toordinal")().cast<int64_t>() + sigindex::python::kJulianDayOfOrdinalZero;
    FUZZ_CHECK(v.kind() == Kind::kDate && v.day_number() == day, "a date gave %s",
               v.describe().c_str());
  }
}

// Back to Python: the type of the kind, texts keeping their bytes.
void check_back(const Value &v, py::handle back) {
  switch (v.kind()) {
    case Kind::kUndefined:
      FUZZ_CHECK(back.is_none(), "undefined came back as another object");
      break;
    case Kind::kLogical:
      FUZZ_CHECK(PyBool_Check(back.ptr()), "a logical came back as another type");
      break;
    case Kind::kNumeric:
      FUZZ_CHECK(v.is_floating() ? PyFloat_Check(back.ptr()) : PyLong_Check(back.ptr()),
                 "a number's type changed");
      if (!v.is_floating())
        FUZZ_CHECK(back.cast<int64_t>() == v.integer_value(), "an integer changed");
      break;
    case Kind::kDate:
      FUZZ_CHECK(!back.is_none(), "a date came back as None");
      break;
    case Kind::kCharacter:
    case Kind::kMemo:
    case Kind::kAlias: {
      FUZZ_CHECK(PyUnicode_Check(back.ptr()), "a text came back as another type");
      const std::string bytes = py::reinterpret_borrow<py::object>(back)
                                    .attr("encode")("utf-8", "surrogateescape")
                                    .cast<std::string>();
      FUZZ_CHECK(bytes == v.text(), "a text lost its bytes on the way back");
      break;
    }
    case Kind::kArray: {
      FUZZ_CHECK(PyList_Check(back.ptr()), "an array came back as another type");
      py::list items = py::reinterpret_borrow<py::list>(back);
      FUZZ_CHECK(items.size() == v.items().size(), "an array's length changed");
      for (size_t i = 0; i < items.size(); ++i) check_back(v.items()[i], items[i]);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static py::scoped_interpreter *interpreter = [] {
    auto *guard = new py::scoped_interpreter();
    py::module_::import("fuzz_values");
    py::dict scope;
    py::exec(
        "class Index:\n    def __index__(self): return 7\n"
        "class Foreign:\n    pass\n",
        scope);
    g_index_type = scope["Index"];
    g_foreign_type = scope["Foreign"];
    return guard;
  }();
  (void)interpreter;
  FuzzInput in(data, size);
  const Built built = build(in, 0);
  Value value;
  bool converted = false;
  try {
    value = sigindex::python::to_host_value(built.object);
    converted = true;
  } catch (py::error_already_set &e) {
    const bool expected = e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                          e.matches(PyExc_UnicodeEncodeError);
    FUZZ_CHECK(expected, "the conversion raised %s", e.what());
  } catch (const py::builtin_exception &e) {
    // type_error and value_error of pybind11 become TypeError and ValueError.
    FUZZ_CHECK(
        dynamic_cast<const py::type_error *>(&e) || dynamic_cast<const py::value_error *>(&e),
        "the conversion threw %s", e.what());
  }
  FUZZ_CHECK(converted != built.refused, "the conversion %s a tree it should %s",
             converted ? "took" : "refused", built.refused ? "refuse" : "take");
  if (!converted) return 0;
  check_value(built.object, value);
  check_back(value, sigindex::python::from_host_value(value));
  return 0;
}
