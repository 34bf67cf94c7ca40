"""sigindex: a full-text signature index.

An index is one file holding a fixed-size bit signature per entry; the caller
keeps the texts and fetches an entry's text by the entry number that add
returned. A query gives candidate entries, each to be confirmed against its
real text.

Two ways in:

* The host functions, called as an interpreted program calls them:
  ``sigindex.call("CFTSADD", handle, "text")`` or ``sigindex.CFTSADD(handle,
  "text")``, for every registered function (the nine ``CFTS*`` entry points and
  the seven ``HELP_*`` accessors). Python values become host values: str
  (UTF-8) and bytes are character, bool logical, int and float numeric,
  datetime.date a date (Julian day number), list and tuple arrays, None no
  value; ``Memo(text)`` is a memo and ``Ref(value)`` passes by reference.
  Wrong parameters give the engine's -16, as they did for the interpreted
  application; other results are the engine's codes, unchanged. Numbers are
  cut to the bits the host fetches (a handle to its low 16 bits, an entry
  number to its low 32), as the host defines them. A text holding a NUL
  passed to a ``CFTS*`` entry point raises ValueError before the call, as
  open() does for such a path: the engine takes its texts as zero-terminated
  strings and would see them cut.

* The ``Index`` class, which raises ``Error`` for negative codes and checks
  every value before the engine sees it: a text, query or path holding a NUL
  raises ValueError; a number that does not fit the engine's integer raises
  OverflowError, one that fits but lies outside the allowed values (an entry
  number below 1, a size code of 4) ValueError; a bool or a float where a
  number is asked for raises TypeError. A refused call changes nothing::

      with sigindex.Index.create("names.idx") as index:
          for text in texts:
              index.add(text)
          hits = list(index.search("smith", texts, match="words"))

  An Index matches text as the ``sigindex`` command does, with the same
  defaults (``DEFAULTS``): texts are UTF-8 (bytes that are not UTF-8 match
  only themselves), normalised (NFC) and compared with letter case folded by
  Unicode's rules, so ``"é"`` finds ``"Étienne"`` and ``"café"`` but not
  ``"e"``; ``fold_accents=True`` lets ``"muller"`` find ``"Müller"``. Each
  entry's signature is that of its text's most folded form
  (``signature_text``), so one index serves every strictness.

* ``Source``, a source (a line file or a dBase file) searched by the
  ``sigindex`` command, which builds or updates its index first: the
  command's fast path, yielding ``(number, text)``.

Errors: engine failures raise ``Error`` (its ``code`` the engine's); a file
that cannot be created or opened raises ``FileError``, an ``Error`` that is
also an ``OSError`` with ``filename`` and, when the system gave one,
``errno``. Values out of range raise ValueError before the engine sees them.

The library is single-threaded; every call holds the GIL (but for the gram
filter's look-up of a search, which reads only the filter's own bytes).
"""

import base64 as _base64
import json as _json
import operator as _operator
import os as _os
import shutil as _shutil
import subprocess as _subprocess
import tempfile as _tempfile
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from ._sigindex import (
    __version__,
    entry_counts as _entry_counts,
    fuzzy_distance as _fuzzy_distance,
    fuzzy_engine_edits as _fuzzy_engine_edits,
    gram_filter_open as _gram_filter_open,
    next_candidate as _next_candidate,
    set_query as _set_query,
    set_query_fuzzy as _set_query_fuzzy,
    slices_attach as _slices_attach,
    slices_identity as _slices_identity,
    slices_used as _slices_used,
    verify_fuzzy as _verify_fuzzy,
    FUZZY_MAX_EDITS,
    last_os_error as _last_os_error,
    index_settings as _index_settings,
    matches as _matches,
    signature_text,
    split_words as _split_words,
    MATCH_ALL_WORDS as _MATCH_ALL_WORDS,
    MATCH_PREFIX as _MATCH_PREFIX,
    MATCH_SUBSTRING as _MATCH_SUBSTRING,
    MATCH_SUFFIX as _MATCH_SUFFIX,
    OPEN_EXCLUSIVE,
    OPEN_READ_ONLY,
    Memo,
    Ref,
    UnknownFunctionError,
    call,
    registered_names,
    result_text,
    run_time,
    to_host,
    type_mask,
)

Text = Union[str, bytes, bytearray]
PathArg = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]
Match = Union[str, int]

# The match types of verify and search, by name: the engine's numbers.
MATCH_TYPES: Dict[str, int] = {
    "prefix": _MATCH_PREFIX,
    "suffix": _MATCH_SUFFIX,
    "words": _MATCH_ALL_WORDS,
    "substring": _MATCH_SUBSTRING,
}


# The settings of a new index and the block buffer when none are given: the
# sigindex command's own (32-byte signatures, case folding, 8-bit text, a
# 32 KB buffer), and Unicode matching.
DEFAULTS: Dict[str, Any] = {
    "size_code": 2,
    "fold_case": True,
    "char_mode": 2,
    "buffer_kb": 32,
    "unicode": True,
}


class Error(Exception):
    """A negative result code of the engine.

    ``code`` is the code and ``meaning`` its meaning (``result_text(code)``).
    """

    def __init__(self, code: int, operation: Optional[str] = None) -> None:
        self.code = code
        self.meaning = result_text(code)
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.meaning} (code {code})")


class FileError(Error, OSError):
    """An index file that could not be created (code -1) or opened (-10):
    an ``Error`` and an ``OSError`` at once. ``filename`` is the path as
    given; ``errno`` and ``strerror`` the system's report when it made one
    (None otherwise: code -1 also stands for no free handle)."""

    def __init__(self, code: int, operation: str, filename: Any, errno: int = 0) -> None:
        Error.__init__(self, code, operation)
        self.errno = errno or None  # type: ignore[assignment]
        self.strerror = _os.strerror(errno) if errno else None  # type: ignore[assignment]
        self.filename = filename

    def __str__(self) -> str:
        where = f"{self.operation}: " if self.operation else ""
        system = f" [Errno {self.errno}] {self.strerror}" if self.errno else ""
        return f"{where}{self.meaning} (code {self.code}){system}: {self.filename!r}"


class CommandError(RuntimeError):
    """The sigindex command that ``Source`` runs failed: ``returncode`` its
    exit status, ``stderr`` what it said."""

    def __init__(self, returncode: int, stderr: str) -> None:
        self.returncode = returncode
        self.stderr = stderr
        said = stderr.strip() or "no message"
        super().__init__(f"sigindex search failed with status {returncode}: {said}")


# What each host function takes and returns, for its docstring: the
# parameters in order as (name, kind, meaning), and the result. Kinds: C a
# text (str, bytes or Memo), N a number, L a logical (bool).
_NUMBERS_CUT = ("Numbers other than entry numbers are cut to their low 16 bits. "
                "A wrong count or kind of parameters returns -16 without a call.")
_HELP_SETTING = (
    [("value", "L, optional", "the new setting: its first 16-bit word is stored")],
    "the setting before the call, as a bool (True: on)",
)
_HOST_FUNCTIONS: Dict[str, Tuple[List[Tuple[str, str, str]], str]] = {
    "CFTSCREA": (
        [("path", "C", "the index file to create (an existing one is emptied)"),
         ("buffer_kb", "N", "the block buffer, 1 to 63 KB"),
         ("size_code", "N", "1, 2 or 3: 16, 32 or 64-byte signatures"),
         ("fold_case", "L", "true: letter case does not count"),
         ("char_mode", "N", "0 or 1: 7-bit text; 2: bytes as stored")],
        "the handle (0 to 63), open for exclusive use, or a negative code "
        "(-1: the file could not be created or no handle is free)",
    ),
    "CFTSOPEN": (
        [("path", "C", "the index file to open"),
         ("buffer_kb", "N", "the block buffer, 1 to 63 KB"),
         ("open_flags", "L or N", "True or OPEN_EXCLUSIVE: exclusive use, False or 0: shared; "
                                  "| OPEN_READ_ONLY refuses changes")],
        "the handle (0 to 63), or a negative code (-10: the file could not be opened)",
    ),
    "CFTSCLOSE": (
        [("handle", "N", "an open handle")],
        "1, or a negative code (-18: not an open handle, -19: the close failed and "
        "the handle is freed all the same)",
    ),
    "CFTSADD": (
        [("handle", "N", "an open handle"),
         ("text", "C", "the text whose signature the new entry keeps")],
        "the new entry's number (from 1, 32 bits), or a negative code",
    ),
    "CFTSREPLAC": (
        [("handle", "N", "an open handle"),
         ("text", "C", "the entry's new text"),
         ("entry", "N", "the entry number, 32 bits")],
        "1, or a negative code (-7: no such entry)",
    ),
    "CFTSDELETE": (
        [("handle", "N", "an open handle"),
         ("entry", "N", "the entry number, 32 bits")],
        "1, or a negative code (-7: no such entry, -8: already deleted)",
    ),
    "CFTSSET": (
        [("handle", "N", "an open handle"),
         ("query", "C", "the text to look for")],
        "1 when the query is set for CFTSNEXT, or a negative code (-13: the index has no "
        "entries)",
    ),
    "CFTSNEXT": (
        [("handle", "N", "an open handle with a query set by CFTSSET")],
        "the next candidate entry's number (32 bits, ascending), 0 after the last, or a "
        "negative code",
    ),
    "CFTSVERI": (
        [("handle", "N", "an open handle (its case and character rules apply)"),
         ("text", "C", "the entry's real text"),
         ("query", "C", "the query"),
         ("match", "N", "1 prefix, 2 suffix, 3 all words, 4 substring")],
        "1 when text matches query, 0 when not, or a negative code",
    ),
    "HELP_CON": _HELP_SETTING,
    "HELP_CUR": _HELP_SETTING,
    "HELP_DEL": _HELP_SETTING,
    "HELP_ESC": _HELP_SETTING,
    "HELP_SCO": _HELP_SETTING,
    "HELP_RLC": ([], "the cursor-shape word as a number (0x0607 for scan lines 6 to 7); "
                     "parameters are ignored"),
    "HELP_KEY": (
        [("key", "N", "the key code"),
         ("proc_ref", "N, optional", "with it, stored in the key's entry (or the first "
                                      "free one)")],
        "the proc_ref of the first hot-key entry holding the key, 0 when none does",
    ),
}

_HELP_WHAT = {
    "HELP_CON": "the console setting", "HELP_CUR": "the cursor setting (only stored: the "
    "cursor is neither hidden nor shown)", "HELP_DEL": "the deleted setting",
    "HELP_ESC": "the escape setting", "HELP_SCO": "the scoreboard setting",
}


def _host_doc(name: str) -> str:
    entry = _HOST_FUNCTIONS.get(name)
    if entry is None:
        return f"Calls the host function {name} with the arguments as host values."
    params, result = entry
    names = ", ".join(p[0] for p in params)
    lines = [f"{name}({names}): calls the host function {name} with the arguments as host "
             "values (str, bytes, Memo: C; int, float: N; bool: L; Ref(value) by reference)."]
    if name in _HELP_WHAT:
        lines.append(f"Reads, and with a parameter sets, {_HELP_WHAT[name]}.")
    lines.append("")
    lines.append("Parameters:" if params else "Parameters: none.")
    for pname, kind, meaning in params:
        lines.append(f"    {pname} ({kind}): {meaning}")
    lines.append("")
    lines.append(f"Returns: {result}.")
    if name.startswith("CFTS"):
        lines.append(_NUMBERS_CUT)
    return "\n".join(lines)


def _host_function(name: str) -> Callable[..., Any]:
    def function(*args: Any) -> Any:
        return call(name, *args)

    function.__name__ = function.__qualname__ = name
    function.__doc__ = _host_doc(name)
    return function


for _name in registered_names():
    globals()[_name] = _host_function(_name)
del _name

__all__ = [
    "CommandError",
    "Error",
    "FileError",
    "Index",
    "FUZZY_MAX_EDITS",
    "MATCH_TYPES",
    "Memo",
    "OPEN_EXCLUSIVE",
    "OPEN_READ_ONLY",
    "Ref",
    "UnknownFunctionError",
    "call",
    "match_type",
    "DEFAULTS",
    "registered_names",
    "result_text",
    "run_time",
    "signature_text",
    "Source",
    "to_host",
    "type_mask",
] + registered_names()


def match_type(match: Match) -> int:
    """The engine's match type (1 to 4) for a name or a number."""
    if isinstance(match, str):
        try:
            return MATCH_TYPES[match]
        except KeyError:
            raise ValueError(
                f"unknown match {match!r}: use one of {', '.join(MATCH_TYPES)}"
            ) from None
    if isinstance(match, int) and not isinstance(match, bool) and 1 <= match <= 4:
        return match
    raise ValueError(f"unknown match {match!r}: use one of {', '.join(MATCH_TYPES)}")


def _text(value: Any, what: str = "text") -> Text:
    if not isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if ("\0" if isinstance(value, str) else b"\0") in value:
        raise ValueError(f"embedded null character in the {what}")
    return value


def _path(path: Any) -> bytes:
    path = _os.fsencode(_os.fspath(path))
    if b"\0" in path:
        raise ValueError("embedded null byte in the path")
    return path


_INT16 = (-(2**15), 2**15 - 1)
_INT32 = (-(2**31), 2**31 - 1)


def _number(value: Any, what: str, low: int, high: int, c_range: Tuple[int, int]) -> int:
    """value as an int, when it lies within low..high. OverflowError when it
    does not fit the engine's C integer (c_range), ValueError when it fits but
    lies outside low..high, TypeError for a bool or anything but an int."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    value = _operator.index(value)
    if not c_range[0] <= value <= c_range[1]:
        bits = 16 if c_range == _INT16 else 32
        raise OverflowError(f"{what} {value} does not fit in a signed {bits}-bit integer")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is not between {low} and {high}")
    return value


def _entry(entry: int) -> int:
    return _number(entry, "entry number", 1, _INT32[1], _INT32)


def _check(code: int, operation: str) -> int:
    if code < 0:
        raise Error(code, operation)
    return code


def _check_file(code: int, operation: str, path: Any) -> int:
    """code, or FileError for the codes of a file that could not be created
    (-1) or opened (-10), with the errno the call left; Error for others."""
    if code in (-1, -10):
        raise FileError(code, operation, path, _last_os_error())
    return _check(code, operation)


def _refuse_empty(query: Text) -> None:
    """ValueError for an empty query, which the command refuses too. (A words
    query of blanks only is searched, and finds nothing.)"""
    if not query:
        raise ValueError("cannot search: the query is empty")


def _identity_or_none(path: bytes) -> Optional[bytes]:
    """The identity a sliced copy names the index at path by, or None when
    the path cannot be read."""
    try:
        return _slices_identity(path)
    except OSError:
        return None


class Index:
    """An open index: made by ``Index.create`` or ``Index.open``, closed by
    ``close`` or at the end of a ``with`` block.

    One query runs per index at a time: starting ``candidates`` or ``search``
    again ends the generators started before, which raise RuntimeError when
    resumed.

    The index file records its signature size, case folding and character
    mode, but not whether its signatures are of Unicode-folded texts: the
    caller says so with ``unicode`` (True by default, for create and open
    alike, as the command builds its indexes). With ``unicode=True`` add and
    replace store the signature of ``signature_text(text)``, and candidates,
    verify and search fold their query the same way and confirm by Unicode's
    rules; with ``unicode=False`` every call hands its bytes to the engine as
    they are, under the engine's own byte rules (a-z folded onto A-Z only).
    Open an index with the ``unicode`` it was made with: the other would
    miss entries.
    """

    def __init__(self, handle: int, path: Any = None, unicode: bool = True,
                 fold_case: bool = True, char_mode: int = 2, size_code: int = 2,
                 shared: bool = False, read_only: bool = False) -> None:
        self._handle: Optional[int] = _number(handle, "handle", 0, _INT16[1], _INT16)
        self._path = path
        self._query_serial = 0
        self._unicode = bool(unicode)
        self._fold_case = bool(fold_case)
        self._char_mode = char_mode
        self._size_code = size_code
        self._shared = bool(shared)
        self._read_only = bool(read_only)
        # The engine's answer when the sliced copy was attached (1), or None
        # when none was tried.
        self._slices_attach: Optional[int] = None
        # The gram filter beside the index (see open), or None, and why not.
        self._grams: Any = None
        self._grams_refused = "no gram filter was looked for"
        # Whether the query set last took its candidates through the filter.
        self._grams_used = False

    @classmethod
    def create(cls, path: PathArg, buffer_kb: int = DEFAULTS["buffer_kb"],
               size_code: int = DEFAULTS["size_code"], fold_case: bool = DEFAULTS["fold_case"],
               char_mode: int = DEFAULTS["char_mode"],
               unicode: bool = DEFAULTS["unicode"]) -> "Index":
        """Creates (or empties) the index file at path and opens it for
        exclusive use. size_code 1, 2, 3: 16, 32 or 64-byte signatures;
        fold_case: letter case does not count; char_mode 2: bytes as stored
        (UTF-8 text), 0 or 1: 7-bit text, whose signatures lose the top bit of
        every byte (made only on request: a search of it for a query that is
        not ASCII raises ValueError); buffer_kb: the block buffer, 1 to 63 KB;
        unicode: see the class. The defaults are the sigindex command's
        (DEFAULTS). Other values raise ValueError (OverflowError beyond 16
        bits) before the file is touched; a file that cannot be created
        raises FileError (an OSError: filename, errno)."""
        path_bytes = _path(path)
        buffer_kb = _number(buffer_kb, "buffer_kb", 1, 63, _INT16)
        size_code = _number(size_code, "size_code", 1, 3, _INT16)
        char_mode = _number(char_mode, "char_mode", 0, 2, _INT16)
        handle = CFTSCREA(path_bytes, buffer_kb, size_code, bool(fold_case), char_mode)
        handle = _check_file(handle, "create", path)
        return cls(handle, path, unicode, fold_case, 2 if char_mode == 2 else 1, size_code)

    @classmethod
    def open(cls, path: PathArg, buffer_kb: int = DEFAULTS["buffer_kb"], exclusive: bool = False,
             read_only: bool = False, unicode: bool = DEFAULTS["unicode"],
             slices: bool = True, grams: bool = True) -> "Index":
        """Opens an existing index file: shared with other handles and
        processes by default (every change written and committed at once),
        or for exclusive use (appends written behind); read_only refuses
        changes. The command opens an index for exclusive use for the length
        of one run; a program may keep an Index open for as long as it runs,
        and an exclusive handle would keep every other process (a sigindex
        search included) off the index all that while, so shared is the
        default here. buffer_kb: 1 to 63, as for create (default the
        command's 32). unicode: see the class. Anything but a regular file (a
        FIFO, a directory, a device) is refused at once with code -10. A
        file that cannot be opened raises FileError (an OSError: filename,
        and errno when the system gave one).

        An index opened for exclusive use and read only (as the command
        opens one to search it) reads the sliced copy of its signatures that
        ``sigindex build`` keeps beside it, ``PATH.slices``, when there is
        one made from the index as it is now: a query then reads only the
        slices of its own bits. The candidates are the same either way; a
        copy that is missing, damaged or made from another state of the
        index is never used, and the queries run the row scan.
        ``slices=False`` leaves the copy alone; ``uses_slices`` says which
        served the last query.

        Such an index opened with unicode=True (as the command builds its
        indexes) also reads the gram filter that ``sigindex build`` keeps
        beside it, ``PATH.grams``, when there is one made from the index as
        it is now: for the letter pairs and triples that few records hold,
        the entries that hold them. ``search`` (but not a fuzzy search, nor
        ``candidates``) then confirms only the candidates that the filter
        lists for the query, and confirms none when it lists none; the
        matches are the same either way. A filter that is missing, damaged
        or made from another state of the index is never used.
        ``grams=False`` leaves it alone; ``uses_grams`` says whether it
        narrowed the last search, ``grams_reason`` why none is used."""
        path_bytes = _path(path)
        buffer_kb = _number(buffer_kb, "buffer_kb", 1, 63, _INT16)
        flags = (OPEN_EXCLUSIVE if exclusive else 0) | (OPEN_READ_ONLY if read_only else 0)
        # The identity the sliced copy names its index by, read before the
        # open and again after it: a build may rename a new index and then
        # its copy into place at any moment, and only an identity read on
        # both sides of the open is surely the opened file's.
        want_slices = slices and exclusive and read_only
        want_grams = grams and exclusive and read_only and bool(unicode)
        want_identity = want_slices or want_grams
        identity_before = _identity_or_none(path_bytes) if want_identity else None
        handle = CFTSOPEN(path_bytes, buffer_kb, flags)
        handle = _check_file(handle, "open", path)
        try:
            settings = _index_settings(path_bytes)
        except BaseException:
            CFTSCLOSE(handle)
            raise
        index = cls(handle, path, unicode, settings["fold_case"], settings["char_mode"],
                    settings["size_code"], not exclusive, read_only)
        if not want_grams:
            index._grams_refused = (
                "the gram filter was not asked for" if not grams
                else "the gram filter serves a search by Unicode's rules only" if not unicode
                else "the gram filter serves an exclusive, read-only handle only")
        if not want_identity:
            return index
        identity_after = _identity_or_none(path_bytes) if identity_before is not None else None
        if identity_before is None or identity_after != identity_before:
            if want_grams:
                index._grams_refused = "the index changed while it was opened"
            return index
        if want_slices:
            index._attach_slices(path_bytes, identity_before)
        if want_grams:
            index._open_grams(path_bytes, identity_before)
        return index

    def _open_grams(self, path: bytes, identity: bytes) -> None:
        """Opens PATH.grams for this index's keys and state; a filter that is
        missing, damaged or made from another state is left, quietly, and
        grams_reason says why."""
        try:
            self._grams, self._grams_refused = _gram_filter_open(
                path + b".grams", identity, self._fold_case, self._char_mode)
        except MemoryError:
            self._grams, self._grams_refused = None, "no memory for the gram filter"

    def _attach_slices(self, path: bytes, identity: bytes) -> None:
        """Attaches PATH.slices when there is one; a copy the engine refuses
        (stale, damaged, not a copy) leaves the row scan, quietly."""
        slices_path = path + b".slices"
        if not _os.path.exists(slices_path):
            return
        self._slices_attach = _slices_attach(self._open_handle(), slices_path, identity)

    @property
    def uses_slices(self) -> bool:
        """Whether the query set last was served by the sliced copy of the
        signatures (see open); False when no copy is attached, when the copy
        was found damaged or the index changed since it was attached, and
        once the index is closed."""
        if self._handle is None:
            return False
        return _slices_used(self._handle) == 1

    @property
    def uses_grams(self) -> bool:
        """Whether the last query set on the index was a search whose
        candidates the gram filter narrowed (see open): False when no filter
        is open, for a fuzzy search or ``candidates``, for a query none of
        whose letter pairs and triples is rare enough to be listed, once a
        list was found damaged, and once the index is closed."""
        return self._handle is not None and self._grams_used

    @property
    def grams_reason(self) -> Optional[str]:
        """None when the gram filter is open and sound; otherwise why no
        filter serves the searches (not asked for, missing, made from
        another state of the index, damaged, the index closed)."""
        if self._handle is None:
            return "the index is closed"
        if self._grams is None:
            return self._grams_refused
        if self._grams.damaged:
            return f"the gram filter {self._grams.path} is damaged"
        return None

    @property
    def unicode(self) -> bool:
        """Whether the index holds signatures of Unicode-folded texts."""
        return self._unicode

    @property
    def size_code(self) -> int:
        """The signature size code the index file holds: 1, 2 or 3."""
        return self._size_code

    @property
    def sig_size(self) -> int:
        """Bytes per signature: 16, 32 or 64 (size_code 1, 2, 3)."""
        return 8 << self._size_code

    @property
    def fold_case(self) -> bool:
        """Whether letter case does not count (the index file's setting)."""
        return self._fold_case

    @property
    def char_mode(self) -> int:
        """1: 7-bit text (every byte's top bit dropped), 2: bytes as stored."""
        return self._char_mode

    @property
    def shared(self) -> bool:
        """Whether the handle shares the file (open without exclusive); an
        index made by create is open for exclusive use."""
        return self._shared

    @property
    def read_only(self) -> bool:
        """Whether the handle refuses changes."""
        return self._read_only

    def _counts(self) -> Tuple[int, int]:
        handle = self._open_handle()
        self._query_serial += 1
        self._grams_used = False
        live, entries = _entry_counts(handle)
        return _check(live, "count entries"), entries

    def __len__(self) -> int:
        """The live entries: those not marked deleted. The engine counts them
        as the candidates of a query with an empty signature (every live
        entry is one, a deleted entry never), appends waiting in its buffer
        included. Reads every signature, and ends a query running on the
        index (a candidates or search generator), as a new query does."""
        return self._counts()[0]

    @property
    def entries(self) -> int:
        """The number of entries, deleted ones included: the highest entry
        number. Counted as len() is, so it too ends a running query."""
        return self._counts()[1]

    def _signature_of(self, text: Text) -> Text:
        """What the engine takes a signature of: text's signature form, or
        (unicode=False) the text itself."""
        text = _text(text)
        return signature_text(text, self._fold_case) if self._unicode else text

    def _engine_query(self, query: Text, kind: int) -> Text:
        """The query the engine scans for. A query that is not ASCII on an
        index of 7-bit text raises ValueError: its signatures lost every top
        bit, and "é" would find "C)"."""
        query = _text(query, "query")
        if self._char_mode == 1 and not bytes(
            query.encode("utf-8", "surrogatepass") if isinstance(query, str) else query
        ).isascii():
            raise ValueError(
                "the index holds 7-bit text: a query that is not ASCII cannot be searched"
            )
        if not self._unicode:
            if kind == MATCH_TYPES["words"]:
                if isinstance(query, str):
                    return query.replace("\t", " ")
                return bytes(query).replace(b"\t", b" ")
            return query
        if kind == MATCH_TYPES["words"]:
            # Each word's form on its own, one blank between: a blank sets no
            # signature bit, so no pair reaches from one word into the next.
            return b" ".join(signature_text(w, self._fold_case) for w in _split_words(query)) or b" "
        return signature_text(query, self._fold_case) or b" "

    @property
    def handle(self) -> Optional[int]:
        """The engine's handle number, or None once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        """Whether the index is closed."""
        return self._handle is None

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ValueError("the index is closed")
        return self._handle

    def close(self) -> None:
        """Writes what is waiting and closes the index. A second close does
        nothing. The index is closed for good whatever the result: the engine
        frees the handle on every code but -18, even when the file could not
        be closed (-19), and -18 means the handle was no longer open (closed
        by a direct CFTSCLOSE, say), so the number may belong to another index
        by now. A negative code then raises Error."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        self._query_serial += 1
        self._grams, self._grams_used = None, False
        _check(CFTSCLOSE(handle), "close")

    def __enter__(self) -> "Index":
        return self

    def __exit__(self, *exc_info: Any) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        # An index dropped without close is closed here, quietly, once: the
        # handle is forgotten before the engine is asked.
        try:
            handle = getattr(self, "_handle", None)
            if handle is not None:
                self._handle = None
                CFTSCLOSE(handle)
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<sigindex.Index {self._path!r} {state}>"

    def add(self, text: Text) -> int:
        """Adds an entry for text (str or bytes) and returns its number (from
        1). Raises Error for the engine's refusal (a read-only index: -6)."""
        return _check(CFTSADD(self._open_handle(), self._signature_of(text)), "add")

    def replace(self, entry: int, text: Text) -> None:
        """Puts the signature of text in place of entry's; a deleted entry
        becomes live again. An entry number below 1 raises ValueError, one
        beyond 32 bits OverflowError, one the index lacks Error -7. Returns
        None."""
        entry = _entry(entry)
        text = self._signature_of(text)
        _check(CFTSREPLAC(self._open_handle(), text, entry), "replace")

    def delete(self, entry: int) -> None:
        """Marks entry (its number, an int) deleted; it keeps its number and
        is no candidate again. An entry number below 1 raises ValueError, one
        beyond 32 bits OverflowError, one the index lacks Error -7, an entry
        already deleted Error -8. Returns None."""
        entry = _entry(entry)
        _check(CFTSDELETE(self._open_handle(), entry), "delete")

    def candidates(self, query: Text, match: Match = "substring") -> Iterator[int]:
        """Yields, in ascending order, the entry numbers (int) whose
        signatures hold every bit of query's (str or bytes): every entry that
        matches, and maybe others. match as for verify. An index without
        entries yields nothing; nor does a words query without a word. An
        empty query raises ValueError, as the command refuses it."""
        return self._candidates(query, match, False)

    def _candidates(self, query: Text, match: Match, grams_used: bool) -> Iterator[int]:
        """candidates; grams_used is what uses_grams says once the query is
        set (whether search narrows them with the gram filter)."""
        handle = self._open_handle()
        kind = match_type(match)
        _refuse_empty(_text(query, "query"))
        query = self._engine_query(query, kind)
        self._query_serial += 1
        self._grams_used = grams_used
        serial = self._query_serial
        code = _set_query(handle, query)
        if code == -13:  # no entries: no candidates
            return
        _check(code, "set query")
        while True:
            if self._query_serial != serial:
                raise RuntimeError("another query was started on this index")
            entry = _check(_next_candidate(self._open_handle()), "next candidate")
            if entry == 0:
                return
            yield entry

    def verify(self, text: Text, query: Text, match: Match = "substring",
               case_sensitive: bool = False, fold_accents: bool = False) -> bool:
        """Whether text matches query (both str or bytes), as a bool: match
        is "prefix", "suffix", "words"
        (every word of the query, split at blanks, occurs in the text) or
        "substring"; an empty query, or a words query without a word, matches
        nothing. With unicode, by Unicode's rules: letter case folded on
        an index that folds case unless case_sensitive, accents kept unless
        fold_accents. Without, under the engine's case and character rules
        (and case_sensitive and fold_accents must be false)."""
        text = _text(text)
        query = _text(query, "query")
        kind = match_type(match)
        if self._unicode:
            self._open_handle()
            # As the engine answers: an empty query, or a words query without
            # a word, matches nothing.
            if not query or (kind == MATCH_TYPES["words"] and not _split_words(query)):
                return False
            return _matches(text, query, self._fold_case and not case_sensitive,
                            bool(fold_accents), kind)
        if case_sensitive or fold_accents:
            raise ValueError("case_sensitive and fold_accents need an index made with unicode=True")
        code = CFTSVERI(self._open_handle(), text, query, kind)
        return _check(code, "verify") == 1

    def search(self, query: Text, text_of: Union[Callable[[int], Text], Sequence[Text]],
               match: Match = "substring", case_sensitive: bool = False,
               fold_accents: bool = False, fuzzy: Optional[int] = None) -> Iterator[int]:
        """Yields the entry numbers (int) whose text matches query, in
        ascending order. An empty query raises ValueError, as the command
        refuses it; a words query without a word finds nothing.

        text_of gives an entry's text: a callable taking the entry number, or
        a sequence whose item n - 1 is entry n's text. case_sensitive and
        fold_accents as for verify. For "words" each word of the query is
        looked for on its own (without unicode, tabs become blanks first: a
        tab between two words would otherwise put letter pairs into the
        query's signature that a text with the same words need not hold).
        With the gram filter beside the index (see open) only the candidates
        it lists for the query are confirmed: the matches are the same, and
        uses_grams says whether it narrowed them.

        fuzzy=k (0 to FUZZY_MAX_EDITS) finds the texts holding a substring
        within k edits of the query instead, for the substring match only
        (another match raises ValueError). With unicode an edit is one code
        point of the folded texts inserted, deleted or substituted, and the
        substring covers whole characters ("STRASE" is one edit from
        "Straße" with case folded, ß folding to "ss"); without, an edit is
        one byte under the engine's rules (sigindex_verify_fuzzy). A query of
        at most k code points matches every text. k must be an int: a bool
        or another type raises TypeError, a number outside 0 to
        FUZZY_MAX_EDITS ValueError (OverflowError beyond 16 bits)."""
        kind = match_type(match)
        query = _text(query, "query")
        _refuse_empty(query)
        fetch = text_of if callable(text_of) else (lambda entry: text_of[entry - 1])
        if fuzzy is not None:
            edits = _number(fuzzy, "fuzzy", 0, FUZZY_MAX_EDITS, _INT16)
            if kind != _MATCH_SUBSTRING:
                raise ValueError("fuzzy needs the substring match")
            yield from self._search_fuzzy(query, fetch, edits, case_sensitive, fold_accents)
            return
        if not self._unicode and kind == MATCH_TYPES["words"]:
            query = query.replace("\t", " ") if isinstance(query, str) else query.replace(b"\t", b" ")
        allowed = self._gram_entries(query, kind)
        if allowed is None:
            for entry in self.candidates(query, kind):
                if self.verify(fetch(entry), query, kind, case_sensitive, fold_accents):
                    yield entry
            return
        if not allowed:
            # No entry holds every rare gram of the query: no scan at all.
            # The search still ends the queries started before it.
            self._query_serial += 1
            self._grams_used = True
            return
        # The signature scan's candidates that the filter lists too, both
        # ascending; the scan ends with the filter's last entry.
        at = 0
        candidates = self._candidates(query, kind, True)
        for entry in candidates:
            while allowed[at] < entry:
                at += 1
                if at == len(allowed):
                    candidates.close()
                    return
            if allowed[at] == entry and self.verify(fetch(entry), query, kind, case_sensitive,
                                                    fold_accents):
                yield entry

    def _gram_entries(self, query: Text, kind: int) -> Optional[List[int]]:
        """The entries the gram filter leaves to a search for query, ascending,
        or None when no filter is open or it says nothing about the query.
        Checks the query as candidates does, so that a refused query raises
        before the filter is asked."""
        self._open_handle()
        if self._grams is None:
            return None
        _refuse_empty(_text(query, "query"))
        return self._grams.entries_for(self._engine_query(query, kind))

    def _search_fuzzy(self, query: Text, fetch: Callable[[int], Text], k: int,
                      case_sensitive: bool, fold_accents: bool) -> Iterator[int]:
        """search(query, fuzzy=k): candidates from the engine's threshold
        scan, each confirmed against its text. With unicode one edit of a
        code point can break more than the two letter pairs of the
        signature text that an edit of the engine's breaks (a Greek letter
        is two bytes, "ß" folds to "ss"), so the scan is set with more edits
        (fuzzy_engine_edits), and with none at all when that is beyond the
        engine: every live entry is then a candidate."""
        handle = self._open_handle()
        engine_query = self._engine_query(query, _MATCH_SUBSTRING)
        if self._unicode:
            fold_case = self._fold_case and not case_sensitive
            accents = bool(fold_accents)
            engine_edits = _fuzzy_engine_edits(query, k, fold_case, accents, self._fold_case)
            if engine_edits > FUZZY_MAX_EDITS:
                engine_query, engine_edits = b" ", 0

            def confirm(text: Text) -> bool:
                return _fuzzy_distance(_text(text), query, k, fold_case, accents) is not None
        else:
            if case_sensitive or fold_accents:
                raise ValueError(
                    "case_sensitive and fold_accents need an index made with unicode=True")
            engine_edits = k

            def confirm(text: Text) -> bool:
                return _check(_verify_fuzzy(self._open_handle(), _text(text), query, k),
                              "verify") > 0
        self._query_serial += 1
        self._grams_used = False
        serial = self._query_serial
        code = _set_query_fuzzy(handle, engine_query, engine_edits)
        if code == -13:  # no entries: no candidates
            return
        _check(code, "set query")
        while True:
            if self._query_serial != serial:
                raise RuntimeError("another query was started on this index")
            entry = _check(_next_candidate(self._open_handle()), "next candidate")
            if entry == 0:
                return
            if confirm(fetch(entry)):
                yield entry


def _command_path(command: Optional[str]) -> str:
    """The sigindex command to run: command when given, else the one the
    SIGINDEX_BIN environment variable names, else sigindex on PATH."""
    chosen = command or _os.environ.get("SIGINDEX_BIN") or _shutil.which("sigindex")
    if not chosen:
        raise FileNotFoundError(
            "the sigindex command was not found: install it on PATH, set SIGINDEX_BIN to it, "
            "or pass command="
        )
    return chosen


class Source:
    """A source searched by the ``sigindex`` command: a line file (one record
    a line) or a dBase file, with its index beside it (``SOURCE.sigx``, or
    ``index``).

    ``search`` runs ``sigindex search --json`` and yields each match as
    ``(number, text)``: the record number (from 1) and its text, str when
    the record is UTF-8 and bytes otherwise. The command builds or updates
    the index first when the source has none or changed since (unless
    ``build=False``), and searches by its own fast path (several threads for
    a large line file). The command is ``command`` when given, else the one
    the SIGINDEX_BIN environment variable names, else ``sigindex`` on PATH;
    without any, FileNotFoundError.
    """

    def __init__(self, path: PathArg, index: Optional[PathArg] = None,
                 command: Optional[str] = None) -> None:
        self.path = _os.fspath(path)
        self.index = None if index is None else _os.fspath(index)
        self.command = _command_path(command)

    def __repr__(self) -> str:
        return f"<sigindex.Source {self.path!r}>"

    def search(self, query: str, match: Match = "substring", case_sensitive: bool = False,
               fold_accents: bool = False, limit: Optional[int] = None,
               build: bool = True, slices: bool = True,
               grams: bool = True) -> Iterator[Tuple[int, Union[str, bytes]]]:
        """Yields ``(number, text)`` for each record matching query (a str),
        in ascending order: match "substring", "prefix", "suffix" or
        "words"; case_sensitive and fold_accents as for Index.verify; at
        most limit matches; build=False refuses a source whose index is
        missing or out of date instead of building it; slices=False has the
        command read the index's signatures themselves rather than the
        sliced copy beside it, grams=False has it leave the gram filter
        beside it alone (the same matches either way). An empty query raises
        ValueError; a failed command (a words query without a word, say)
        CommandError, with its status and what it said."""
        kind = match_type(match)
        if not isinstance(query, str):
            raise TypeError(f"query must be str, not {type(query).__name__}")
        if "\0" in query:
            raise ValueError("embedded null character in the query")
        _refuse_empty(query)
        names = {number: name for name, number in MATCH_TYPES.items()}
        args = [self.command, "search", "--json", "--match", names[kind]]
        if case_sensitive:
            args.append("--case-sensitive")
        if fold_accents:
            args.append("--fold-accents")
        if limit is not None:
            args += ["--limit", str(_number(limit, "limit", 0, 2**63 - 1, (0, 2**63 - 1)))]
        if not build:
            args.append("--no-build")
        if not slices:
            args.append("--no-slices")
        if not grams:
            args.append("--no-grams")
        if self.index is not None:
            args += ["--index", self.index]
        if not _os.path.exists(self.path):
            # The command would take two operands of which the second names
            # nothing as SOURCE QUERY: say what is missing here instead.
            return self._missing(self.path)
        # QUERY FILE: the order that holds even when the query names a file.
        args += ["--", query, self.path]
        return self._run(args)

    @staticmethod
    def _missing(path: str) -> Iterator[Tuple[int, Union[str, bytes]]]:
        raise CommandError(2, f"sigindex: {path}: no such source file\n")
        yield  # a generator, as a search is: the error comes with the first match

    @staticmethod
    def _run(args: List[str]) -> Iterator[Tuple[int, Union[str, bytes]]]:
        with _tempfile.TemporaryFile() as errors:
            process = _subprocess.Popen(args, stdout=_subprocess.PIPE, stderr=errors,
                                        stdin=_subprocess.DEVNULL)
            assert process.stdout is not None
            try:
                for line in process.stdout:
                    match = _json.loads(line)
                    if "text" in match:
                        yield match["entry"], match["text"]
                    else:
                        yield match["entry"], _base64.b64decode(match["bytes"])
            except BaseException:
                # Closed before the end (or failed): the command is not needed.
                process.kill()
                raise
            finally:
                process.stdout.close()
                status = process.wait()
            # Status 1: no match.
            if status not in (0, 1):
                errors.seek(0)
                raise CommandError(status, errors.read().decode("utf-8", "replace"))
