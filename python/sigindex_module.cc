// The compiled part of the Python package sigindex: host calls by name, the
// Memo and Ref wrappers, the meaning of result codes, and the run time's
// state for tests (submodule run_time). The Pythonic layer is in
// sigindex/__init__.py.
//
// Every call holds the GIL from start to end: the engine and the host run
// time are single-threaded, and the GIL serialises callers. The one
// exception is GramFilter.entries_for, which reads only the filter's own
// file and lets other threads run meanwhile.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef SIGINDEX_PYTHON_TEST_HOOKS
#include "engine/file_layer.h"
#endif

#include <sys/stat.h>

#include "cli/index/gram_filter.h"
#include "cli/index/slices_identity.h"
#include "engine/handle_table.h"
#include "engine/index_examination.h"
#include "engine/operations.h"
#include "help/help_accessors.h"
#include "host/engine_entry_points.h"
#include "host/host_hot_keys.h"
#include "host/host_memory.h"
#include "host/host_runtime.h"
#include "host/host_settings.h"
#include "python/value_conversion.h"
#include "sigindex/sigindex.h"
#include "text/fold.h"
#include "text/fuzzy_match.h"
#include "text/match.h"
#include "text/options.h"

namespace py = pybind11;

namespace sigindex::python {
namespace {

// The engine's entry points. Each hands its texts to the engine as
// zero-terminated strings, so a text holding a NUL would arrive cut short.
constexpr const char *kEngineEntryPoints[] = {"CFTSCREA",   "CFTSOPEN",   "CFTSCLOSE",
                                              "CFTSADD",    "CFTSREPLAC", "CFTSDELETE",
                                              "CFTSSET",    "CFTSNEXT",   "CFTSVERI"};

bool is_engine_entry_point(const std::string &name) {
  for (const char *entry : kEngineEntryPoints) {
    if (name == entry) return true;
  }
  return false;
}

// Raises ValueError, as open() does for such a path, when a text parameter
// (passed by value or by reference, character or memo) holds a NUL.
void refuse_embedded_nul(const std::string &name, const std::vector<host::Value> &params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const host::Value &value = params[i].target();
    const host::Kind kind = value.kind();
    if ((kind == host::Kind::kCharacter || kind == host::Kind::kMemo ||
         kind == host::Kind::kAlias) &&
        value.text().find('\0') != std::string::npos) {
      throw py::value_error("embedded null character in parameter " + std::to_string(i + 1) +
                            " of " + name);
    }
  }
}

// The errno that the last CFTSCREA or CFTSOPEN left: the file layer leaves
// the system's code of a failed open or create in errno. 0 when the system
// reported none.
int g_last_os_error = 0;

py::object call_by_name(const std::string &name, const py::args &args) {
  std::vector<host::Value> params;
  params.reserve(args.size());
  for (py::handle arg : args) params.push_back(to_host_value(arg));
  if (is_engine_entry_point(name)) refuse_embedded_nul(name, params);
  const bool opens_a_file = name == "CFTSCREA" || name == "CFTSOPEN";
  if (!opens_a_file) return from_host_value(host::call(name, params));
  errno = 0;
  host::Value result = host::call(name, params);
  g_last_os_error = errno;
  return from_host_value(result);
}

// How many entries of an open handle are live (not marked deleted), and how
// many it has in all, deleted included: (live, entries), or (code, 0) for a
// negative engine code. The live ones are the candidates of a query with an
// empty signature (a blank sets no bit, and a deleted entry is never a
// candidate), so the engine counts them, appends still waiting in its buffer
// included; the total is the count the handle holds after that scan, which
// read the header afresh. The scan ends any query running on the handle.
py::tuple entry_counts(int16_t handle) {
  const int16_t set = sigindex_set_query(handle, " ");
  if (set == SIGINDEX_ERR_EMPTY) return py::make_tuple(0, 0);
  if (set < 0) return py::make_tuple(set, 0);
  int32_t live = 0;
  for (;;) {
    const int32_t entry = sigindex_next_candidate(handle);
    if (entry < 0) return py::make_tuple(entry, 0);
    if (entry == 0) break;
    ++live;
  }
  const ControlBlock *block = fts_check_handle(handle);
  if (block == nullptr) return py::make_tuple(SIGINDEX_ERR_HANDLE, 0);
  return py::make_tuple(live, block->entry_count);
}

std::string repr_of(py::handle object) { return std::string(py::repr(object)); }

// The UTF-8 bytes of a str, or the bytes of bytes or bytearray, for the
// text module; a str that cannot be UTF-8 (a lone surrogate) raises.
std::string text_bytes(py::handle value, const char *what) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  if (PyBytes_Check(value.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(value));
  if (PyByteArray_Check(value.ptr())) {
    return std::string(PyByteArray_AsString(value.ptr()),
                       static_cast<size_t>(PyByteArray_Size(value.ptr())));
  }
  throw py::type_error(std::string(what) + " must be str or bytes, not " +
                       std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

text::Match text_match_of(int match) {
  switch (match) {
    case SIGINDEX_MATCH_PREFIX:
      return text::Match::prefix;
    case SIGINDEX_MATCH_SUFFIX:
      return text::Match::suffix;
    case SIGINDEX_MATCH_ALL_WORDS:
      return text::Match::all_words;
    case SIGINDEX_MATCH_SUBSTRING:
      return text::Match::substring;
    default:
      throw py::value_error("unknown match type " + std::to_string(match) + " (1 to 4)");
  }
}

// The text whose signature an index keeps: the most folded form, or on an
// index without case folding the accents-folded, case-exact form.
py::bytes signature_text(py::handle value, bool fold_case) {
  const std::string text = text_bytes(value, "text");
  return py::bytes(fold_case ? text::signature_text(text) : text::fold(text, text::kAccentsFolded));
}

bool matches(py::handle record, py::handle query, bool fold_case, bool fold_accents, int match) {
  const std::string r = text_bytes(record, "text");
  const std::string q = text_bytes(query, "query");
  text::Options options;
  options.letter_case = fold_case ? text::Case::folded : text::Case::exact;
  options.accents = fold_accents ? text::Accents::folded : text::Accents::kept;
  return text::Pattern(q, options, text_match_of(match)).matches(r);
}

// The fewest code point edits (text/fuzzy_match.h) that turn the folded
// query into a folded substring of the text, when at most k; None otherwise.
std::optional<int> fuzzy_distance(py::handle record, py::handle query, int k, bool fold_case,
                                  bool fold_accents) {
  const std::string r = text_bytes(record, "text");
  const std::string q = text_bytes(query, "query");
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) {
    throw py::value_error("fuzzy " + std::to_string(k) + " is not between 0 and " +
                          std::to_string(SIGINDEX_FUZZY_MAX_EDITS));
  }
  text::Options options;
  options.letter_case = fold_case ? text::Case::folded : text::Case::exact;
  options.accents = fold_accents ? text::Accents::folded : text::Accents::kept;
  return text::FuzzyPattern(q, k, options).distance(r);
}

// The edits to ask the engine's threshold scan for so that it misses no
// text within k code point edits of query (see cli/search/fuzzy_plan.h): an
// edit of a code point breaks at most the pairs of its signature form's
// bytes plus one; the engine's k breaks two pairs an edit. Above
// SIGINDEX_FUZZY_MAX_EDITS when the engine cannot serve it.
int fuzzy_engine_edits(py::handle query, int k, bool fold_case, bool fold_accents,
                       bool index_fold_case) {
  const std::string q = text_bytes(query, "query");
  text::Options options;
  options.letter_case = fold_case ? text::Case::folded : text::Case::exact;
  options.accents = fold_accents ? text::Accents::folded : text::Accents::kept;
  const text::FuzzyPattern pattern(q, k, options);
  std::vector<int> broken;
  for (const std::string_view c : pattern.folded_code_points()) {
    const std::string form =
        index_fold_case ? text::signature_text(c) : text::fold(c, text::kAccentsFolded);
    broken.push_back(static_cast<int>(form.size()) + 1);
  }
  std::sort(broken.begin(), broken.end(), std::greater<>());
  int pairs = 0;
  for (int e = 0; e < k; ++e) pairs += e < static_cast<int>(broken.size()) ? broken[e] : 1;
  return (pairs + 1) / 2;
}

// The query of Index.candidates, through the C API, so that a handle's
// sliced copy serves it (the host's CFTSSET and CFTSNEXT read the signatures
// themselves). A query holding a NUL raises ValueError: the engine would see
// it cut.
int16_t set_query(int16_t handle, py::handle query) {
  const std::string q = text_bytes(query, "query");
  if (q.find('\0') != std::string::npos) {
    throw py::value_error("embedded null character in the query");
  }
  return sigindex_set_query(handle, q.c_str());
}

int16_t set_query_fuzzy(int16_t handle, py::handle query, int16_t k) {
  const std::string q = text_bytes(query, "query");
  return sigindex_set_query_fuzzy(handle, q.c_str(), k);
}

int16_t verify_fuzzy(int16_t handle, py::handle record, py::handle query, int16_t k) {
  const std::string r = text_bytes(record, "text");
  const std::string q = text_bytes(query, "query");
  return sigindex_verify_fuzzy(handle, r.c_str(), q.c_str(), k);
}

// The blank-separated words of a query (text/match.h), as bytes.
py::list split_words(py::handle query) {
  const std::string q = text_bytes(query, "query");
  py::list out;
  for (const std::string_view word : text::split_words(q)) out.append(py::bytes(std::string(word)));
  return out;
}

// The settings an index file's header holds, read through the engine's
// examination beside any handle of it. Raises ValueError with the engine's
// code when the file cannot be read as an index.
py::dict index_settings(const std::string &path) {
  const int16_t h = fts_examine_open(path.c_str());
  if (h < 0) {
    throw py::value_error("cannot read the index header of " + path + ": " +
                          sigindex_result_text(h) + " (code " + std::to_string(h) + ")");
  }
  IndexFacts facts{};
  const int16_t r = fts_examine_facts(h, 0, facts);
  fts_examine_close(h);
  if (r < 0) {
    throw py::value_error("cannot read the index header of " + path + ": " +
                          sigindex_result_text(r) + " (code " + std::to_string(r) + ")");
  }
  py::dict d;
  d["size_code"] = fts_size_code_of(facts.sig_size);
  d["fold_case"] = facts.fold_case != 0;
  d["char_mode"] = facts.char_mode == 1 ? 1 : 2;
  return d;
}

// The identity the command binds an index's sliced copy to
// (cli/index/slices_identity.h), from the status of the file at path now.
// Raises OSError naming path when it cannot be read.
py::bytes slices_identity(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  return py::bytes(cli::slices_identity_of_status(st));
}

int16_t slices_build(int16_t handle, const std::string &path, const std::string &identity) {
  if (identity.size() > SIGINDEX_SLICES_IDENTITY_MAX) return SIGINDEX_ERR_PARAMS;
  return sigindex_slices_build(handle, path.c_str(), identity.data(),
                               static_cast<uint16_t>(identity.size()));
}

int16_t slices_attach(int16_t handle, const std::string &path, const std::string &identity) {
  if (identity.size() > SIGINDEX_SLICES_IDENTITY_MAX) return SIGINDEX_ERR_PARAMS;
  return sigindex_slices_attach(handle, path.c_str(), identity.data(),
                                static_cast<uint16_t>(identity.size()));
}

// A gram filter opened for an index (cli/index/gram_filter.h), as Python
// holds it.
struct GramFilterObject {
  std::shared_ptr<const cli::GramFilter> filter;
};

// A text that may hold a path as the file system gave it: str, with bytes
// that are not UTF-8 as os.fsdecode keeps them.
py::str file_system_text(const std::string &text) {
  PyObject *s = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// (filter, "") when the filter at path serves an index whose keys and
// identity these are; (None, why) when it is missing, damaged or made from
// another state of the index.
py::tuple gram_filter_open(const std::string &path, const std::string &identity, bool fold_case,
                           int char_mode) {
  if (char_mode != 1 && char_mode != 2) {
    throw py::value_error("char_mode " + std::to_string(char_mode) + " is not 1 or 2");
  }
  std::string reason;
  std::shared_ptr<const cli::GramFilter> filter = cli::GramFilter::open(
      path, cli::GramKeys{fold_case, static_cast<uint16_t>(char_mode)}, identity, &reason);
  if (!filter) return py::make_tuple(py::none(), file_system_text(reason));
  return py::make_tuple(GramFilterObject{std::move(filter)}, py::str(""));
}

// The entries that can hold every gram of query, ascending, or None when the
// filter says nothing about it.
py::object gram_filter_entries(const GramFilterObject &self, py::handle query) {
  const std::string q = text_bytes(query, "query");
  std::optional<std::vector<int32_t>> entries;
  {
    py::gil_scoped_release unlocked;
    entries = self.filter->entries_for(q);
  }
  if (!entries) return py::none();
  py::list out(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    out[i] = py::int_((*entries)[i]);
  }
  return out;
}

void define_gram_filter(py::module_ &m) {
  py::class_<GramFilterObject>(
      m, "GramFilter",
      "The gram filter that `sigindex build` keeps beside an index (INDEX.grams): for the "
      "letter pairs and triples that few records hold, the entries that hold them. Made by "
      "gram_filter_open.")
      .def("entries_for", &gram_filter_entries, py::arg("query"),
           "entries_for(query) -> list of int or None: the entries, ascending, that can hold "
           "every letter pair and triple of query (an engine query: the text the engine takes "
           "a signature of, str or bytes); None when the filter says nothing about it (no gram "
           "of it is rare) or a list it needs is damaged (damaged is then true). An entry not "
           "listed cannot match.")
      .def_property_readonly("damaged", [](const GramFilterObject &self) {
        return self.filter->damaged();
      }, "Whether a query found a list of the filter damaged: it says nothing from then on.")
      .def_property_readonly("entries", [](const GramFilterObject &self) {
        return self.filter->entries();
      }, "The entries of the index the filter was made from.")
      .def_property_readonly("path", [](const GramFilterObject &self) {
        return file_system_text(self.filter->path());
      }, "The filter's file, as os.fsdecode gives it.");
  m.def("gram_filter_open", &gram_filter_open, py::arg("path"), py::arg("identity"),
        py::arg("fold_case"), py::arg("char_mode"),
        "gram_filter_open(path, identity, fold_case, char_mode) -> (GramFilter, '') or (None, "
        "reason): opens the gram filter at path for an index whose state is identity "
        "(slices_identity of the index file) and whose keys fold case or not and take "
        "char_mode (1: 7-bit, 2: 8-bit, as index_settings says); None, with why, when it is "
        "missing, damaged, or made from another state of the index or with other keys.");
}

void define_run_time(py::module_ &m) {
  py::module_ rt = m.def_submodule(
      "run_time", "The host run time's own state and commands, as the accessors see them.");
  rt.def("settings", [] {
    const host::RunTimeSettings &s = host::run_time_settings();
    py::dict d;
    d["console"] = s.console;
    d["cursor"] = s.cursor;
    d["deleted"] = s.deleted;
    d["escape"] = s.escape;
    d["scoreboard"] = s.scoreboard;
    return d;
  }, "The five on/off setting words, by name.");
  rt.def("cursor_shape", &host::cursor_shape, "The cursor-shape word.");
  rt.def("set_cursor_shape", &host::set_cursor_shape, py::arg("shape"),
         "Sets the cursor-shape word, as the screen layer does.");
  rt.def("set_cursor_command", &host::set_cursor_command, py::arg("visible"),
         "The run time's cursor command: stores the setting and hides or shows the cursor.");
  rt.def("hot_keys", [] {
    py::list entries;
    for (const host::HotKeyEntry &e : host::hot_key_table()) {
      entries.append(py::make_tuple(e.key_code, e.proc_ref));
    }
    return entries;
  }, "The 33 hot-key entries as (key_code, proc_ref) tuples.");
  rt.def("bind_hot_key", &host::bind_hot_key, py::arg("key"), py::arg("proc_ref"),
         "The run time's key binding: the first entry holding the key or free.");
  rt.def("unbind_hot_key", &host::unbind_hot_key, py::arg("key"),
         "The run time's unbinding: later entries move forward.");
  rt.def("reset", [] {
    host::reset_run_time_settings();
    host::clear_hot_keys();
  }, "Puts the settings, the cursor shape and the hot-key table back to their start.");
  rt.def("memory_stats", [] {
    const host::MemoryStats s = host::memory_stats();
    py::dict d;
    d["live_blocks"] = s.live_blocks;
    d["live_bytes"] = s.live_bytes;
    d["allocations"] = s.allocations;
    d["size_mismatches"] = s.size_mismatches;
    d["unknown_frees"] = s.unknown_frees;
    return d;
  }, "The host memory's accounting.");
}

#ifdef SIGINDEX_PYTHON_TEST_HOOKS
// Built into the tests' copy of the module only, never installed: faults of
// the file layer, reached from Python.
int g_closes_to_fail = 0;
FileOps g_ops_before{};

// Releases the descriptor, as Linux does when close reports an error, and
// reports EIO.
int failing_close(int fd) {
  const int rc = g_ops_before.close(fd);
  if (g_closes_to_fail <= 0) return rc;
  if (--g_closes_to_fail == 0) fts_set_file_ops(g_ops_before);
  errno = EIO;
  return -1;
}

void define_test_hooks(py::module_ &m) {
  py::module_ t = m.def_submodule("testing", "Faults of the file layer, for the tests.");
  t.def("fail_closes", [](int count) {
    if (count <= 0) return;
    if (g_closes_to_fail == 0) {
      g_ops_before = fts_file_ops();
      FileOps ops = g_ops_before;
      ops.close = failing_close;
      fts_set_file_ops(ops);
    }
    g_closes_to_fail += count;
  }, py::arg("count"),
        "The next count closes of an index file fail with EIO after releasing the "
        "descriptor, so the engine reports -19.");
  t.def("closes_to_fail", [] { return g_closes_to_fail; },
        "How many of the failures asked for are still to come.");
  t.def("fail_host_allocations", [](int64_t n, bool persist) { host::fail_allocation(n, persist); },
        py::arg("n"), py::arg("persist") = false,
        "The nth host allocation from now fails (and every later one with persist); 0 ends it.");
  t.def("host_allocation_calls", &host::allocation_calls,
        "Host allocations since the last fail_host_allocations.");
}
#endif

}  // namespace
}  // namespace sigindex::python

PYBIND11_MODULE(_sigindex, m) {
  using namespace sigindex;
  using namespace sigindex::python;
  m.doc() = "Host calls of the sigindex engine and help accessors, by name.";
  // This host answers an allocation it cannot serve with null, so that the
  // engine's -2 reaches the Python caller as an error; a run time that ended
  // the interpreter instead would take the caller's whole program with it.
  host::set_out_of_memory(host::OutOfMemory::kReturnNull);
  if (!host::register_engine_entry_points() || !help::register_help_accessors()) {
    throw std::runtime_error("sigindex: the host functions could not be registered");
  }

  py::register_exception<host::UnknownFunction>(m, "UnknownFunctionError", PyExc_LookupError);

  py::class_<Memo>(m, "Memo", "A memo (long text) value: sigindex.Memo(text), text str or bytes.")
      .def(py::init([](py::object text) {
             if (!PyUnicode_Check(text.ptr()) && !PyBytes_Check(text.ptr()) &&
                 !PyByteArray_Check(text.ptr())) {
               throw py::type_error("Memo takes a str, bytes or bytearray");
             }
             return Memo{std::move(text)};
           }),
           py::arg("text"))
      .def_property_readonly("text", [](const Memo &memo) { return memo.text; })
      .def("__repr__", [](const Memo &memo) { return "Memo(" + repr_of(memo.text) + ")"; })
      .def("__eq__", [](const Memo &a, const Memo &b) { return a.text.equal(b.text); });

  py::class_<Ref>(m, "Ref", "A value passed by reference: sigindex.Ref(value).")
      .def(py::init([](py::object value) { return Ref{std::move(value)}; }), py::arg("value"))
      .def_property_readonly("value", [](const Ref &ref) { return ref.value; })
      .def("__repr__", [](const Ref &ref) { return "Ref(" + repr_of(ref.value) + ")"; })
      .def("__eq__", [](const Ref &a, const Ref &b) { return a.value.equal(b.value); });

  m.def("call", &call_by_name, py::arg("name"),
        "call(name, *args): calls the host function registered as name with the args "
        "converted to host values, and returns its result (None when it set none). "
        "Raises UnknownFunctionError for a name that is not registered, and ValueError, "
        "before the call, for a text (str, bytes, Memo, or one of those in a Ref) holding "
        "a NUL passed to an engine entry point (CFTS*), which would reach the engine "
        "cut at the NUL.");
  m.def("registered_names", &host::registered_names, "The names of every host function.");
  m.def("last_os_error", [] { return g_last_os_error; },
        "The errno the last CFTSCREA or CFTSOPEN call left (0: none), read right after it.");
  m.def("entry_counts", &entry_counts, py::arg("handle"),
        "entry_counts(handle) -> (live, entries): the entries not marked deleted, counted by "
        "the engine, and all entries deleted included; (code, 0) for a negative engine code. "
        "Ends any query running on the handle.");
  m.attr("__version__") = SIGINDEX_PROJECT_VERSION;
  m.attr("VERSION_INFO") =
      py::make_tuple(SIGINDEX_VERSION_MAJOR, SIGINDEX_VERSION_MINOR, SIGINDEX_VERSION_PATCH);
  m.attr("MATCH_PREFIX") = SIGINDEX_MATCH_PREFIX;
  m.attr("FUZZY_MAX_EDITS") = SIGINDEX_FUZZY_MAX_EDITS;
  m.attr("MATCH_SUFFIX") = SIGINDEX_MATCH_SUFFIX;
  m.attr("MATCH_ALL_WORDS") = SIGINDEX_MATCH_ALL_WORDS;
  m.attr("MATCH_SUBSTRING") = SIGINDEX_MATCH_SUBSTRING;
  m.attr("OPEN_EXCLUSIVE") = SIGINDEX_OPEN_EXCLUSIVE;  // open flags of Index.open
  m.attr("OPEN_READ_ONLY") = SIGINDEX_OPEN_READ_ONLY;
  m.def("result_text", [](int32_t code) { return std::string(sigindex_result_text(code)); },
        py::arg("code"), "The meaning of an engine result code.");
  m.def("to_host", [](py::handle object) { return to_host_value(object).describe(); },
        py::arg("value"), "How a Python value reaches the host, as a description.");
  m.def("type_mask", [](py::handle object) { return to_host_value(object).type_mask(); },
        py::arg("value"), "The host type mask a Python value gets.");
  m.def("signature_text", &signature_text, py::arg("text"), py::arg("fold_case") = true,
        "signature_text(text, fold_case=True) -> bytes: the form of text (str, or bytes taken "
        "as UTF-8) whose signature an index keeps: NFC, case folded by Unicode's rules and "
        "accents removed; with fold_case=False accents removed only. Bytes that are not "
        "UTF-8 are kept as they are.");
  m.def("matches", &matches, py::arg("text"), py::arg("query"), py::arg("fold_case") = true,
        py::arg("fold_accents") = false, py::arg("match") = SIGINDEX_MATCH_SUBSTRING,
        "matches(text, query, fold_case=True, fold_accents=False, match=MATCH_SUBSTRING) -> "
        "bool: whether text matches query by Unicode's rules (NFC; case folded unless "
        "fold_case is false; accents kept unless fold_accents), match one of MATCH_*.");
  m.def("fuzzy_distance", &fuzzy_distance, py::arg("text"), py::arg("query"), py::arg("k"),
        py::arg("fold_case") = true, py::arg("fold_accents") = false,
        "fuzzy_distance(text, query, k, fold_case=True, fold_accents=False) -> int or None: "
        "the fewest edits (code points of the folded texts inserted, deleted or substituted) "
        "that turn query into a substring of text covering whole characters, when at most "
        "k; None otherwise.");
  m.def("fuzzy_engine_edits", &fuzzy_engine_edits, py::arg("query"), py::arg("k"),
        py::arg("fold_case"), py::arg("fold_accents"), py::arg("index_fold_case"),
        "The edits the engine's threshold scan is set with so that it misses no text within "
        "k code point edits of query.");
  m.def("set_query", &set_query, py::arg("handle"), py::arg("query"),
        "sigindex_set_query: sets the query whose candidates next_candidate gives, served by "
        "the handle's sliced copy when one is attached and holds its entries.");
  m.def("next_candidate", &sigindex_next_candidate, py::arg("handle"),
        "sigindex_next_candidate: the next candidate of the query set by set_query or "
        "set_query_fuzzy, 0 after the last, or a negative code.");
  m.def("set_query_fuzzy", &set_query_fuzzy, py::arg("handle"), py::arg("query"), py::arg("k"),
        "sigindex_set_query_fuzzy: the engine's threshold scan within k byte edits.");
  m.def("verify_fuzzy", &verify_fuzzy, py::arg("handle"), py::arg("text"), py::arg("query"),
        py::arg("k"),
        "sigindex_verify_fuzzy: the fewest byte edits plus one when at most k, else 0.");
  m.def("split_words", &split_words, py::arg("query"),
        "The blank-separated words of a query (blanks: ASCII white space and the Unicode "
        "space separators), as bytes.");
  m.def("index_settings", &index_settings, py::arg("path"),
        "The signature size code, case folding and character mode (1: 7-bit, 2: 8-bit) that "
        "an index file's header holds.");
  m.attr("SLICES_IDENTITY_MAX") = SIGINDEX_SLICES_IDENTITY_MAX;
  m.def("slices_identity", &slices_identity, py::arg("path"),
        "slices_identity(path) -> bytes: the identity a sliced copy names its index by, as "
        "the command writes it: device, inode, size and modification time (ns) of the file "
        "at path, 8 bytes each, little-endian. Raises OSError when the file cannot be read.");
  m.def("slices_build", &slices_build, py::arg("handle"), py::arg("path"), py::arg("identity"),
        "sigindex_slices_build: writes the sliced copy of the handle's index to path, naming "
        "the index by identity (bytes); 1 or a negative code.");
  m.def("slices_attach", &slices_attach, py::arg("handle"), py::arg("path"),
        py::arg("identity"),
        "sigindex_slices_attach: attaches the sliced copy at path to an exclusive handle when "
        "it names identity and holds the handle's entries; 1, or a negative code (-24: made "
        "from another state of the index, -5: damaged or not a copy), after which the "
        "handle's queries run the row scan.");
  m.def("slices_detach", &sigindex_slices_detach, py::arg("handle"),
        "sigindex_slices_detach: lets the handle's sliced copy go; 1 or -18.");
  m.def("slices_used", &sigindex_slices_used, py::arg("handle"),
        "sigindex_slices_used: 1 when the handle's current query is served by its sliced "
        "copy; 0 when none is attached or no query was set; -5 when a query found the copy "
        "damaged, -24 when the handle's entries changed since; -18.");
  define_gram_filter(m);
  define_run_time(m);
#ifdef SIGINDEX_PYTHON_TEST_HOOKS
  define_test_hooks(m);
#endif
}
