"""Brute-force reference for the sigindex command's searches.

Matches every record against the query by the rules of the engine's
verification (character keys after case folding and 7-bit normalisation), so
the command's results, which come from a signature scan plus verification, can
be compared with the plain answer over the same records.

The command confirms a candidate by Unicode's rules (NFC, full case
folding), whatever the index's character mode. For records and queries made
of ASCII and of bytes that are not UTF-8 (each of which stands for itself),
those rules are exactly char_mode 2 here: A-Z fold onto a-z, every other
byte matches only itself. Text of other letters is checked against
ripgrep's counts and the fixture's expected lines (test_unicode_search).
"""


def char_key(byte, fold_case, char_mode):
    if fold_case and 0x61 <= byte <= 0x7A:
        byte -= 0x20
    if char_mode == 1:
        byte &= 0x7F
        if byte < 0x20 or byte == 0x7F:
            byte = 0x20
    return byte


def keys(data, fold_case, char_mode):
    return bytes(char_key(b, fold_case, char_mode) for b in data)


def contains(text, pattern, fold_case, char_mode):
    if not pattern:
        return False
    return keys(pattern, fold_case, char_mode) in keys(text, fold_case, char_mode)


def matches(text, query, match, fold_case, char_mode):
    """True when the record text (bytes) matches query (bytes) under match."""
    if match == "words":
        query = query.replace(b"\t", b" ")
        words = [w for w in query.split(b" ") if w]
        return bool(words) and all(contains(text, w, fold_case, char_mode) for w in words)
    if not query or len(text) < len(query):
        return False
    k_query = keys(query, fold_case, char_mode)
    if match == "prefix":
        return keys(text[: len(query)], fold_case, char_mode) == k_query
    if match == "suffix":
        return keys(text[len(text) - len(query):], fold_case, char_mode) == k_query
    if match == "substring":
        return k_query in keys(text, fold_case, char_mode)
    raise ValueError(match)


def line_records(data):
    """The record texts of a line file's bytes, as the command indexes them."""
    if not data:
        return []
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    out = []
    for line in lines:
        if line.endswith(b"\r"):
            line = line[:-1]
        out.append(line.split(b"\0")[0])
    return out


def expected_matches(records, query, match, fold_case=True, char_mode=2, deleted=()):
    """[(entry number, text)] of the live records that match, ascending."""
    return [
        (n, text)
        for n, text in enumerate(records, start=1)
        if n not in deleted and matches(text, query, match, fold_case, char_mode)
    ]
