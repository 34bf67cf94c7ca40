// Python objects to host values and back, for the sigindex extension module.
//
//   None                      undefined (mask 0)
//   bool                      logical (tested before int, bool being an int)
//   int, objects with __index__  numeric; beyond 64 bits only the low 64 bits
//                             are kept, which is all the host ever reads
//   float                     numeric
//   str                       character, encoded as UTF-8
//   bytes, bytearray          character, byte for byte
//   datetime.date             date, the day number being the Julian day number
//                             (datetime.datetime counts as its date)
//   list, tuple               array of the converted items
//   Memo(text)                memo (str or bytes)
//   Ref(value)                the converted value, passed by reference
//
// Results come back as None, bool, int, float, str (decoded as UTF-8, bytes
// that are not UTF-8 kept as surrogate escapes), datetime.date (a day number
// outside the years 1 to 9999 as int) or list.
#ifndef SIGINDEX_PYTHON_VALUE_CONVERSION_H_
#define SIGINDEX_PYTHON_VALUE_CONVERSION_H_

#include <pybind11/pybind11.h>

#include "host/host_value.h"

namespace sigindex::python {

namespace py = pybind11;

// The Julian day number of 1 January of the year 1, less one: a date's
// toordinal() plus this is its Julian day number.
inline constexpr int64_t kJulianDayOfOrdinalZero = 1721425;

// Arrays nest at most this deep; deeper nesting raises ValueError.
inline constexpr int kMaxArrayDepth = 64;

// A memo: a long text field. Holds a str or bytes object.
struct Memo {
  py::object text;
};

// A value passed by reference. Holds any object that converts.
struct Ref {
  py::object value;
};

// Raises TypeError for an object of any other type, ValueError for arrays
// nested too deeply, UnicodeEncodeError for a str that is not valid Unicode
// (a lone surrogate).
host::Value to_host_value(py::handle object);

py::object from_host_value(const host::Value &value);

}  // namespace sigindex::python

#endif  // SIGINDEX_PYTHON_VALUE_CONVERSION_H_
