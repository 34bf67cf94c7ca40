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

The library is single-threaded; every call holds the GIL.
"""

import operator as _operator
import os as _os

from ._sigindex import (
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

# The match types of verify and search, by name: the engine's numbers.
MATCH_TYPES = {
    "prefix": _MATCH_PREFIX,
    "suffix": _MATCH_SUFFIX,
    "words": _MATCH_ALL_WORDS,
    "substring": _MATCH_SUBSTRING,
}


# The settings of a new index and the block buffer when none are given: the
# sigindex command's own (32-byte signatures, case folding, 8-bit text, a
# 32 KB buffer), and Unicode matching.
DEFAULTS = {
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

    def __init__(self, code, operation=None):
        self.code = code
        self.meaning = result_text(code)
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.meaning} (code {code})")


def _host_function(name):
    def function(*args):
        return call(name, *args)

    function.__name__ = function.__qualname__ = name
    function.__doc__ = f"Calls the host function {name} with the arguments as host values."
    return function


for _name in registered_names():
    globals()[_name] = _host_function(_name)
del _name

__all__ = [
    "Error",
    "Index",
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
    "to_host",
    "type_mask",
] + registered_names()


def match_type(match):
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


def _text(value, what="text"):
    if not isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if ("\0" if isinstance(value, str) else b"\0") in value:
        raise ValueError(f"embedded null character in the {what}")
    return value


def _path(path):
    path = _os.fsencode(_os.fspath(path))
    if b"\0" in path:
        raise ValueError("embedded null byte in the path")
    return path


_INT16 = (-(2**15), 2**15 - 1)
_INT32 = (-(2**31), 2**31 - 1)


def _number(value, what, low, high, c_range):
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


def _entry(entry):
    return _number(entry, "entry number", 1, _INT32[1], _INT32)


def _check(code, operation):
    if code < 0:
        raise Error(code, operation)
    return code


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

    def __init__(self, handle, path=None, unicode=True, fold_case=True, char_mode=2):
        self._handle = _number(handle, "handle", 0, _INT16[1], _INT16)
        self._path = path
        self._query_serial = 0
        self._unicode = bool(unicode)
        self._fold_case = bool(fold_case)
        self._char_mode = char_mode

    @classmethod
    def create(cls, path, buffer_kb=DEFAULTS["buffer_kb"], size_code=DEFAULTS["size_code"],
               fold_case=DEFAULTS["fold_case"], char_mode=DEFAULTS["char_mode"],
               unicode=DEFAULTS["unicode"]):
        """Creates (or empties) the index file at path and opens it for
        exclusive use. size_code 1, 2, 3: 16, 32 or 64-byte signatures;
        fold_case: letter case does not count; char_mode 2: bytes as stored
        (UTF-8 text), 0 or 1: 7-bit text, whose signatures lose the top bit of
        every byte (made only on request: a search of it for a query that is
        not ASCII raises ValueError); buffer_kb: the block buffer, 1 to 63 KB;
        unicode: see the class. The defaults are the sigindex command's
        (DEFAULTS). Other values raise ValueError (OverflowError beyond 16
        bits) before the file is touched."""
        path_bytes = _path(path)
        buffer_kb = _number(buffer_kb, "buffer_kb", 1, 63, _INT16)
        size_code = _number(size_code, "size_code", 1, 3, _INT16)
        char_mode = _number(char_mode, "char_mode", 0, 2, _INT16)
        handle = CFTSCREA(path_bytes, buffer_kb, size_code, bool(fold_case), char_mode)
        return cls(_check(handle, "create"), path, unicode, fold_case, 2 if char_mode == 2 else 1)

    @classmethod
    def open(cls, path, buffer_kb=DEFAULTS["buffer_kb"], exclusive=False, read_only=False,
             unicode=DEFAULTS["unicode"]):
        """Opens an existing index file: shared with other handles and
        processes by default (every change written and committed at once),
        or for exclusive use (appends written behind); read_only refuses
        changes. The command opens an index for exclusive use for the length
        of one run; a program may keep an Index open for as long as it runs,
        and an exclusive handle would keep every other process (a sigindex
        search included) off the index all that while, so shared is the
        default here. buffer_kb: 1 to 63, as for create (default the
        command's 32). unicode: see the class. Anything but a regular file (a
        FIFO, a directory, a device) is refused at once with code -10."""
        path_bytes = _path(path)
        buffer_kb = _number(buffer_kb, "buffer_kb", 1, 63, _INT16)
        flags = (OPEN_EXCLUSIVE if exclusive else 0) | (OPEN_READ_ONLY if read_only else 0)
        handle = CFTSOPEN(path_bytes, buffer_kb, flags)
        _check(handle, "open")
        try:
            settings = _index_settings(path_bytes)
        except BaseException:
            CFTSCLOSE(handle)
            raise
        return cls(handle, path, unicode, settings["fold_case"], settings["char_mode"])

    @property
    def unicode(self):
        """Whether the index holds signatures of Unicode-folded texts."""
        return self._unicode

    def _signature_of(self, text):
        """What the engine takes a signature of: text's signature form, or
        (unicode=False) the text itself."""
        text = _text(text)
        return signature_text(text, self._fold_case) if self._unicode else text

    def _engine_query(self, query, kind):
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
    def handle(self):
        """The engine's handle number, or None once closed."""
        return self._handle

    @property
    def closed(self):
        return self._handle is None

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("the index is closed")
        return self._handle

    def close(self):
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
        _check(CFTSCLOSE(handle), "close")

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def __del__(self):
        # An index dropped without close is closed here, quietly, once: the
        # handle is forgotten before the engine is asked.
        try:
            handle = getattr(self, "_handle", None)
            if handle is not None:
                self._handle = None
                CFTSCLOSE(handle)
        except Exception:
            pass

    def __repr__(self):
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<sigindex.Index {self._path!r} {state}>"

    def add(self, text):
        """Adds an entry for text and returns its number (from 1)."""
        return _check(CFTSADD(self._open_handle(), self._signature_of(text)), "add")

    def replace(self, entry, text):
        """Puts the signature of text in place of entry's; a deleted entry
        becomes live again. An entry number below 1 raises ValueError, one
        beyond 32 bits OverflowError."""
        entry = _entry(entry)
        text = self._signature_of(text)
        _check(CFTSREPLAC(self._open_handle(), text, entry), "replace")

    def delete(self, entry):
        """Marks entry deleted; it keeps its number and is no candidate again.
        An entry number below 1 raises ValueError, one beyond 32 bits
        OverflowError."""
        entry = _entry(entry)
        _check(CFTSDELETE(self._open_handle(), entry), "delete")

    def candidates(self, query, match="substring"):
        """Yields, in ascending order, the entries whose signatures hold every
        bit of query's: every entry that matches, and maybe others. An index
        without entries yields nothing."""
        handle = self._open_handle()
        query = self._engine_query(query, match_type(match))
        self._query_serial += 1
        serial = self._query_serial
        code = CFTSSET(handle, query)
        if code == -13:  # no entries: no candidates
            return
        _check(code, "set query")
        while True:
            if self._query_serial != serial:
                raise RuntimeError("another query was started on this index")
            entry = _check(CFTSNEXT(self._open_handle()), "next candidate")
            if entry == 0:
                return
            yield entry

    def verify(self, text, query, match="substring", case_sensitive=False, fold_accents=False):
        """Whether text matches query: match is "prefix", "suffix", "words"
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

    def search(self, query, text_of, match="substring", case_sensitive=False, fold_accents=False):
        """Yields the entries whose text matches query, in ascending order.

        text_of gives an entry's text: a callable taking the entry number, or
        a sequence whose item n - 1 is entry n's text. case_sensitive and
        fold_accents as for verify. For "words" each word of the query is
        looked for on its own (without unicode, tabs become blanks first: a
        tab between two words would otherwise put letter pairs into the
        query's signature that a text with the same words need not hold)."""
        kind = match_type(match)
        query = _text(query, "query")
        if not self._unicode and kind == MATCH_TYPES["words"]:
            query = query.replace("\t", " ") if isinstance(query, str) else query.replace(b"\t", b" ")
        fetch = text_of if callable(text_of) else (lambda entry: text_of[entry - 1])
        for entry in self.candidates(query, kind):
            if self.verify(fetch(entry), query, kind, case_sensitive, fold_accents):
                yield entry
