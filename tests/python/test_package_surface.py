"""What a Python programmer meets first: the version, the types (the stub of
the compiled module, annotations), the docstrings of the host functions,
errors of the usual classes, and an index's size and settings."""

import ast
import errno
import inspect
import os
import shutil
import stat
import tempfile
import unittest

import sigindex
from sigindex import Index, _sigindex

PACKAGE_DIR = os.path.dirname(sigindex.__file__)


class VersionAndTypesTest(unittest.TestCase):
    def test_version_is_the_c_librarys(self):
        self.assertEqual(sigindex.__version__, "%d.%d.%d" % _sigindex.VERSION_INFO)
        self.assertRegex(sigindex.__version__, r"^\d+\.\d+\.\d+$")

    def test_stub_names_every_public_attribute_of_the_module_and_no_other(self):
        with open(os.path.join(PACKAGE_DIR, "_sigindex.pyi"), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        defined = set()
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                defined.add(node.name)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                defined.add(node.target.id)
            elif isinstance(node, ast.Assign):
                defined.update(t.id for t in node.targets if isinstance(t, ast.Name))
        # Names of the stub's own (type aliases) start with an underscore.
        defined = {name for name in defined if not name.startswith("_") or name == "__version__"}
        public = {name for name in dir(_sigindex) if not name.startswith("_")} | {"__version__"}
        self.assertEqual(defined, public)

    def test_package_is_marked_typed(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed")))

    def test_public_callables_are_annotated(self):
        callables = []
        for name in sigindex.__all__:
            value = getattr(sigindex, name)
            if inspect.isfunction(value):
                callables.append((name, value))
            elif inspect.isclass(value) and value.__module__ == "sigindex":
                for attr, member in vars(value).items():
                    if attr.startswith("_") and attr not in ("__init__", "__len__"):
                        continue
                    if isinstance(member, (classmethod, staticmethod)):
                        member = member.__func__
                    elif isinstance(member, property):
                        member = member.fget
                    if inspect.isfunction(member):
                        callables.append((f"{name}.{attr}", member))
        self.assertGreater(len(callables), 30)
        for name, function in callables:
            signature = inspect.signature(function)
            with self.subTest(name):
                self.assertIsNot(signature.return_annotation, inspect.Signature.empty)
                for parameter in signature.parameters.values():
                    if parameter.name in ("self", "cls"):
                        continue
                    self.assertIsNot(parameter.annotation, inspect.Parameter.empty,
                                     f"{name}: {parameter.name}")


# Each host function's parameters, in order, from its definition.
HOST_PARAMETERS = {
    "CFTSCREA": ["path", "buffer_kb", "size_code", "fold_case", "char_mode"],
    "CFTSOPEN": ["path", "buffer_kb", "open_flags"],
    "CFTSCLOSE": ["handle"],
    "CFTSADD": ["handle", "text"],
    "CFTSREPLAC": ["handle", "text", "entry"],
    "CFTSDELETE": ["handle", "entry"],
    "CFTSSET": ["handle", "query"],
    "CFTSNEXT": ["handle"],
    "CFTSVERI": ["handle", "text", "query", "match"],
    "HELP_CON": ["value"], "HELP_CUR": ["value"], "HELP_DEL": ["value"],
    "HELP_ESC": ["value"], "HELP_SCO": ["value"],
    "HELP_RLC": [],
    "HELP_KEY": ["key", "proc_ref"],
}


class DocstringTest(unittest.TestCase):
    def test_every_host_function_says_its_parameters_and_result(self):
        self.assertEqual(set(sigindex.registered_names()), set(HOST_PARAMETERS))
        for name, parameters in HOST_PARAMETERS.items():
            doc = getattr(sigindex, name).__doc__
            with self.subTest(name):
                self.assertIn(f"{name}({', '.join(parameters)})", doc)
                for parameter in parameters:
                    # Each parameter on a line of its own, with its kind.
                    self.assertRegex(doc, rf"\n\s+{parameter} \((C|N|L)[^)]*\): \S")
                if not parameters:
                    self.assertIn("Parameters: none.", doc)
                self.assertRegex(doc, r"\nReturns: \S")

    def test_every_public_method_has_a_docstring(self):
        for cls in (Index, sigindex.Source):
            for attr, member in vars(cls).items():
                if attr.startswith("_") and attr != "__len__":
                    continue
                with self.subTest(f"{cls.__name__}.{attr}"):
                    self.assertTrue(inspect.getdoc(member))


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-surface-")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), stat.S_IRWXU)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name="x.idx"):
        return os.path.join(self.dir, name)


class ErrorTest(Folder):
    def test_files_that_cannot_be_made_or_opened_raise_os_errors(self):
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(locked, 0)
        root = os.geteuid() == 0
        cases = [
            ("create in a missing folder", lambda p: Index.create(p),
             self.path("missing/x.idx"), -1, errno.ENOENT),
            ("open of a missing file", lambda p: Index.open(p), self.path("none.idx"), -10,
             errno.ENOENT),
            ("open read only of a missing file", lambda p: Index.open(p, read_only=True),
             self.path("none.idx"), -10, errno.ENOENT),
            ("open of a folder", lambda p: Index.open(p), self.dir, -10, errno.EISDIR),
        ]
        if not root:
            cases.append(("create in a folder without access", lambda p: Index.create(p),
                          os.path.join(locked, "x.idx"), -1, errno.EACCES))
        for what, attempt, path, code, system_code in cases:
            with self.subTest(what):
                with self.assertRaises(OSError) as caught:
                    attempt(path)
                error = caught.exception
                self.assertIsInstance(error, sigindex.Error)
                self.assertIsInstance(error, sigindex.FileError)
                self.assertEqual(error.code, code)
                self.assertEqual(error.filename, path)
                self.assertEqual(error.errno, system_code)
                self.assertIn(repr(path), str(error))
                if system_code is not None:
                    self.assertEqual(error.strerror, os.strerror(system_code))
        self.assertFalse(os.path.exists(self.path("missing")))

    def test_other_engine_errors_are_not_os_errors(self):
        with Index.create(self.path()) as index:
            index.add("a")
            index.delete(1)
            with self.assertRaises(sigindex.Error) as caught:
                index.delete(1)
            self.assertEqual(caught.exception.code, -8)
            self.assertNotIsInstance(caught.exception, OSError)

    def test_settings_out_of_range_raise_value_error_and_touch_nothing(self):
        cases = [("buffer_kb", 0), ("buffer_kb", 64), ("size_code", 0), ("size_code", 4),
                 ("char_mode", -1), ("char_mode", 3)]
        for setting, value in cases:
            with self.subTest(f"create {setting}={value}"):
                with self.assertRaises(ValueError):
                    Index.create(self.path(), **{setting: value})
                self.assertFalse(os.path.exists(self.path()))
        with Index.create(self.path()) as index:
            index.add("a")
        for value in (0, 64):
            with self.subTest(f"open buffer_kb={value}"), self.assertRaises(ValueError):
                Index.open(self.path(), buffer_kb=value)

    def test_an_empty_query_is_refused(self):
        texts = ["alpha", "beta"]
        with Index.create(self.path()) as index:
            for text in texts:
                index.add(text)
            for query in ("", b""):
                for match in sigindex.MATCH_TYPES:
                    with self.subTest(query=query, match=match):
                        with self.assertRaisesRegex(ValueError, "empty"):
                            list(index.candidates(query, match))
                        with self.assertRaisesRegex(ValueError, "empty"):
                            list(index.search(query, texts, match))
            # The refusal left the index usable.
            self.assertEqual(list(index.search("bet", texts)), [2])


class SizeAndSettingsTest(Folder):
    def test_len_counts_live_entries_and_entries_counts_all(self):
        for shared in (False, True):
            with self.subTest(shared=shared):
                with Index.create(self.path()) as index:
                    self.assertEqual((len(index), index.entries), (0, 0))
                if shared:
                    index = Index.open(self.path())
                else:
                    index = Index.create(self.path())
                with index:
                    # Appends waiting in an exclusive handle's buffer count.
                    for n in range(1, 301):
                        self.assertEqual(index.add(f"text {n}"), n)
                    self.assertEqual((len(index), index.entries), (300, 300))
                    for n in (1, 150, 300):
                        index.delete(n)
                    self.assertEqual((len(index), index.entries), (297, 300))
                    index.replace(150, "back again")  # a deleted entry lives again
                    self.assertEqual((len(index), index.entries), (298, 300))
                    self.assertEqual(list(index.search("back", lambda n: "back again"
                                                       if n == 150 else f"text {n}")), [150])
                with Index.open(self.path(), read_only=True) as index:
                    self.assertEqual((len(index), index.entries), (298, 300))
                    self.assertEqual(bool(index), True)

    def test_len_ends_a_running_query(self):
        with Index.create(self.path()) as index:
            for text in ("ab", "ab", "ab"):
                index.add(text)
            running = index.candidates("ab")
            self.assertEqual(next(running), 1)
            self.assertEqual(len(index), 3)
            with self.assertRaises(RuntimeError):
                next(running)

    def test_len_of_a_closed_index_raises(self):
        index = Index.create(self.path())
        index.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            len(index)

    def test_settings_are_read_only_properties(self):
        cases = [
            dict(size_code=1, fold_case=False, char_mode=2),
            dict(size_code=3, fold_case=True, char_mode=0),
            dict(size_code=2, fold_case=True, char_mode=1),
        ]
        for options in cases:
            with self.subTest(**options):
                char_mode = 2 if options["char_mode"] == 2 else 1
                with Index.create(self.path(), unicode=False, **options) as index:
                    self.assertEqual(
                        (index.size_code, index.sig_size, index.fold_case, index.char_mode,
                         index.unicode, index.shared, index.read_only),
                        (options["size_code"], 8 << options["size_code"], options["fold_case"],
                         char_mode, False, False, False))
                    index.add("x")
                for exclusive, read_only in ((False, False), (True, False), (False, True)):
                    with Index.open(self.path(), exclusive=exclusive, read_only=read_only) as index:
                        self.assertEqual(
                            (index.size_code, index.sig_size, index.fold_case, index.char_mode,
                             index.unicode, index.shared, index.read_only),
                            (options["size_code"], 8 << options["size_code"],
                             options["fold_case"], char_mode, True, not exclusive, read_only))
                        # From the file: the file's size is the header and
                        # one signature of sig_size bytes.
                        self.assertEqual(os.path.getsize(self.path()), 512 + index.sig_size)
                        for name in ("size_code", "sig_size", "fold_case", "char_mode",
                                     "unicode", "shared", "read_only", "entries"):
                            with self.assertRaises(AttributeError):
                                setattr(index, name, 1)


if __name__ == "__main__":
    unittest.main()
