/* sigindex: a full-text signature index.
 *
 * An index is one file: a 512-byte header and one fixed-size bit signature per
 * entry. The index keeps no text: the caller keeps its records and must be able
 * to fetch the text of an entry from the entry number that sigindex_add returned.
 *
 * Every operation returns a signed integer: zero and positive values are
 * results, negative values are the failure codes below (sigindex_result_text gives
 * their meaning). Nothing is thrown and the library never ends the
 * process: a handle's control block and buffers come from the C library's
 * malloc at create or open, and running out of memory is reported as
 * SIGINDEX_ERR_MEMORY (create: SIGINDEX_ERR_CREATE when not even the control
 * block can be had). No other call allocates.
 *
 * Threads: calls on different handles may run at the same time on different
 * threads, sigindex_create, sigindex_open and sigindex_close of exclusive handles
 * included (each takes or gives back its slot of the process-wide handle table
 * under a lock of its own), except any call on a shared handle, its open and
 * close included (its locks live in a process-wide table): those must run
 * while no other call does. Calls on one handle must be serialised. Several
 * exclusive read-only handles on one file can be open at once, so threads can
 * each open one and scan a range of its entries (sigindex_set_query_range).
 *
 * Every name this header declares, and every symbol libsigindex.so exports,
 * begins with sigindex_ or SIGINDEX_, so the library can be linked beside any
 * other (the C library's <fts.h> included).
 */
#ifndef SIGINDEX_SIGINDEX_H_
#define SIGINDEX_SIGINDEX_H_

#include <stddef.h>
#include <stdint.h>

#if defined(SIGINDEX_BUILDING_LIBRARY)
#define SIGINDEX_API __attribute__((visibility("default")))
#else
#define SIGINDEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header: MAJOR.MINOR.PATCH. libsigindex.so.MAJOR keeps
 * every prototype and code meaning of its MAJOR; a new function raises MINOR.
 * sigindex_version gives the library's own version, "MAJOR.MINOR.PATCH" (a
 * static string), so a program can compare the library it runs with against
 * the header it was built with. */
#define SIGINDEX_VERSION_MAJOR 0
#define SIGINDEX_VERSION_MINOR 1
#define SIGINDEX_VERSION_PATCH 0
SIGINDEX_API const char *sigindex_version(void);

/* Result codes. */
#define SIGINDEX_OK 1                 /* success; for sigindex_verify: the text matches */
#define SIGINDEX_NONE 0               /* no further candidate; or no match */
#define SIGINDEX_ERR_CREATE (-1)      /* create could not get a handle or create the file */
#define SIGINDEX_ERR_MEMORY (-2)      /* not enough memory for the control block or a buffer */
#define SIGINDEX_ERR_SEEK (-4)        /* a seek failed, or the file position could not be read */
#define SIGINDEX_ERR_READ (-5)        /* a read failed or returned too little; or a header the engine cannot use */
#define SIGINDEX_ERR_WRITE (-6)       /* a write failed or stored fewer bytes than asked; or the index is full */
#define SIGINDEX_ERR_ENTRY (-7)       /* the entry number is not between 1 and the entry count */
#define SIGINDEX_ERR_DELETED (-8)     /* the entry is already marked deleted */
#define SIGINDEX_ERR_OPEN (-10)       /* the index file could not be opened */
#define SIGINDEX_ERR_EMPTY (-13)      /* the index has no entries, so no query can be set */
#define SIGINDEX_ERR_PARAMS (-16)     /* wrong number or types of parameters from the host; or a
                                       * number of edits outside 0 to SIGINDEX_FUZZY_MAX_EDITS */
#define SIGINDEX_ERR_HANDLES (-17)    /* all 64 handles are in use */
#define SIGINDEX_ERR_HANDLE (-18)     /* the handle is not open */
#define SIGINDEX_ERR_CLOSE (-19)      /* the index file could not be closed; the handle is freed all the same */
#define SIGINDEX_ERR_LOCK (-20)       /* a lock could not be taken */
#define SIGINDEX_ERR_LOCK_SLOTS (-21) /* all 64 region-lock slots are in use */
#define SIGINDEX_ERR_UNLOCK (-22)     /* a lock could not be released */
#define SIGINDEX_ERR_COMMIT (-23)     /* the index file's data could not be committed to disk */
#define SIGINDEX_ERR_STALE (-24)      /* a sliced copy made from another state of the index */

/* Match types of sigindex_verify. */
#define SIGINDEX_MATCH_PREFIX 1
#define SIGINDEX_MATCH_SUFFIX 2
#define SIGINDEX_MATCH_ALL_WORDS 3
#define SIGINDEX_MATCH_SUBSTRING 4

/* The largest number of edits sigindex_set_query_fuzzy and sigindex_verify_fuzzy take. */
#define SIGINDEX_FUZZY_MAX_EDITS 8

/* Open flags of sigindex_open. */
#define SIGINDEX_OPEN_EXCLUSIVE 1 /* exclusive use: no region locking, appends written behind */
#define SIGINDEX_OPEN_READ_ONLY 2 /* read-only access */

/* The meaning of a result code, as one short sentence. Never null; the string
 * is static. Codes that are not failures give the meaning of a result. */
SIGINDEX_API const char *sigindex_result_text(int32_t code);

/* Creates (or empties) the index file at path and opens it for exclusive use.
 * size_code 1, 2, 3 gives 16, 32 or 64-byte signatures (clamped into 1..3);
 * fold_case > 0 folds a-z onto A-Z; char_mode 1 (or <= 0) is 7-bit text, 2 or
 * more uses bytes as stored; buffer_kb (clamped into 1..63) sizes the block
 * buffer. Returns the handle 0..63, or -1 (also: no memory for the control
 * block; and at once for a path that is not a regular file: a FIFO, a
 * directory, a device), -6, -2. */
SIGINDEX_API int16_t sigindex_create(const char *path, int16_t buffer_kb, int16_t size_code,
                                int8_t fold_case, int16_t char_mode);

/* Opens an existing index. open_flags: SIGINDEX_OPEN_EXCLUSIVE, SIGINDEX_OPEN_READ_ONLY.
 * Without SIGINDEX_OPEN_EXCLUSIVE the handle is shared: region locks, every add
 * written and committed at once, a 1 KB block buffer (on a file system
 * without byte-range locks at all, the locks succeed without effect).
 * Returns the handle 0..63, or -17, -2, -10 (also while another handle has
 * the file for exclusive use, and at once for a path that is not a regular
 * file: a FIFO, a directory, a device), -5 (not a usable index), -4, -20
 * (the header is locked, or locks cannot be taken on the file), -22, -6 (an exclusive
 * read-write open could not cut a torn signature off the end). Entry counts
 * follow the whole signatures the file holds. */
SIGINDEX_API int16_t sigindex_open(const char *path, int16_t buffer_kb, uint8_t open_flags);

/* Writes appended entries still waiting, rewrites the header of an exclusive
 * handle whose count changed, closes the file and frees the handle. Returns 1,
 * or -18, -4, -6, -19 (the system reported an error when closing: data may
 * not have reached the file), or a code of the flush. On every code but -18
 * the handle is free afterwards: the system releases a descriptor even when
 * its close fails, so the handle is never closed twice. */
SIGINDEX_API int16_t sigindex_close(int16_t handle);

/* Appends an entry for text and returns its number (1 or more). On an
 * exclusive handle the signature waits in the block buffer and is written when
 * the buffer is full, or before a query, replace, delete or close; on a shared
 * handle it is written, counted in the header and committed before the call
 * returns. Negative: -18, or a code of the flush (-4, -5, -6, -20..-23). A
 * failed add stores nothing (so -20, a lock held by another process, can be
 * retried), except -22 and -23: the entry is then in the file, numbered
 * like the entries before it.
 * -6 also when the index is full: file positions are signed 32-bit, so an
 * index file is at most 2^31 - 1 bytes long (512 + entries x signature size),
 * and an add whose signature would end beyond that fails at once, queues
 * nothing and leaves the index as it was; a shared handle learns it at the
 * write, from the count other writers left. */
SIGINDEX_API int32_t sigindex_add(int16_t handle, const char *text);

/* Puts the signature of text in place of entry's; a deleted entry becomes live
 * again. Returns 1, or -18, -7, -4, -5, -6, -20..-23. */
SIGINDEX_API int16_t sigindex_replace(int16_t handle, const char *text, int32_t entry);

/* Marks entry deleted; it keeps its number and is never a candidate again
 * (unless replaced). Returns 1, or -18, -7, -8, -4, -5, -6, -20..-23. */
SIGINDEX_API int16_t sigindex_delete(int16_t handle, int32_t entry);

/* Sets the query of the handle and plans its scan. Appended entries still
 * waiting are written first. Returns 1, -18, -13 (no entries), -4, or the
 * flush's code (the query is set all the same). */
SIGINDEX_API int16_t sigindex_set_query(int16_t handle, const char *query);

/* sigindex_set_query for the entries first to last only (last beyond the entry
 * count: to the last entry), so that several handles on one index can each
 * scan a part of it at the same time. sigindex_next_candidate then hands out the
 * candidates of that range, in ascending order, and none after it (entries
 * appended later included). Returns as sigindex_set_query, and -7 when first is
 * below 1 or last is below first; a range that begins beyond the entries
 * gives no candidates. */
SIGINDEX_API int16_t sigindex_set_query_range(int16_t handle, const char *query, int32_t first,
                                         int32_t last);

/* The next candidate entry of the query in ascending order, 0 when none is
 * left, or -18, -4, -5, -6 (a failed pass is scanned again by the next call).
 * A candidate holds every signature bit of the query (an approximate query:
 * enough of them, see sigindex_set_query_fuzzy); confirm it with
 * sigindex_verify (sigindex_verify_fuzzy) against the entry's text. */
SIGINDEX_API int32_t sigindex_next_candidate(int16_t handle);

/* Up to capacity (at least 1) candidates into entries, the same and in the
 * same order as that many sigindex_next_candidate calls would give, in one
 * call: a caller that fetches its texts in batches can ask for them ahead of
 * verifying them. Returns how many it wrote (1 to capacity); 0 when none is
 * left; or, when a failure comes before any candidate of the call, its code
 * as sigindex_next_candidate's (after some, those are returned and the next
 * call meets the failure again); -16 when entries is null or capacity below
 * 1; -18. */
SIGINDEX_API int32_t sigindex_next_candidates(int16_t handle, int32_t *entries,
                                              int32_t capacity);

/* 1 when text matches query under the match type (SIGINDEX_MATCH_*) and the
 * handle's case folding and character mode, 0 when it does not or when the
 * type is not 1 to 4, -18 when the handle is not open. Neither string is
 * changed. */
SIGINDEX_API int16_t sigindex_verify(int16_t handle, const char *text, const char *query,
                                int16_t type);

/* sigindex_verify of the length bytes at text, which need no terminating
 * zero (a zero byte among them is compared like any other byte): for texts
 * whose length the caller knows, or that are not zero-terminated. A null
 * text is empty when length is 0, else -16. */
SIGINDEX_API int16_t sigindex_verify_bytes(int16_t handle, const char *text, size_t length,
                                           const char *query, int16_t type);

/* sigindex_verify_bytes of count texts against one query: texts[i] of
 * lengths[i] bytes. Sets matched[i] to 1 or 0 when matched is not null, and
 * returns how many match; -16 when count is negative, texts or lengths null
 * (count above 0), or a null text has a length above 0; -18. The query is
 * made ready once for all of them: for a batch of candidates (see
 * sigindex_next_candidates) it costs less than a call per text. */
SIGINDEX_API int32_t sigindex_verify_many(int16_t handle, int32_t count,
                                          const char *const *texts, const size_t *lengths,
                                          const char *query, int16_t type, uint8_t *matched);

/* Approximate search. A text that holds the query within k edits (single
 * characters inserted, deleted or substituted) keeps all but at most 2k of
 * the query's adjacent pairs, so its signature holds at least
 * max(0, B - 2k) of the B bits of the query's signature.
 *
 * sigindex_set_query_fuzzy sets such a query: its candidates are exactly the
 * live entries whose signatures hold at least max(0, B - 2k) of the query's
 * bits, handed out by sigindex_next_candidate in ascending order, in the same
 * passes as sigindex_set_query's. k is 0 to SIGINDEX_FUZZY_MAX_EDITS: at 0
 * the candidates are sigindex_set_query's; when B <= 2k (a short query, or
 * one without pairs) every live entry is one. Deleted entries never are.
 * Returns as sigindex_set_query, and -16 when k is out of range (checked
 * after the handle, before anything else: the query set before stays). No
 * memory is allocated. Confirm a candidate with sigindex_verify_fuzzy. */
SIGINDEX_API int16_t sigindex_set_query_fuzzy(int16_t handle, const char *query, int16_t k);

/* sigindex_set_query_fuzzy for the entries first to last only, as
 * sigindex_set_query_range: returns as that, and -16 for k first. */
SIGINDEX_API int16_t sigindex_set_query_fuzzy_range(int16_t handle, const char *query,
                                                    int32_t first, int32_t last, int16_t k);

/* Whether query occurs in text within k edits, under the handle's case
 * folding and character mode (bytes compared as the signatures see them).
 * Returns d + 1, where d is the fewest edits that turn the query into some
 * substring of the text (the empty one included), when d <= k: 1 is an exact
 * occurrence. Returns 0 when no substring is within k edits; -16 when k is
 * outside 0 to SIGINDEX_FUZZY_MAX_EDITS; -18 when the handle is not open.
 * So, like sigindex_verify, a positive result is a match. An empty query, or
 * one of at most k bytes, always matches (d <= its length); null strings
 * count as empty. Queries of any length are served (up to 64 bytes by a
 * bit-parallel search, longer ones by banded searches around exact pieces
 * of the query); nothing is allocated and neither string is changed. */
SIGINDEX_API int16_t sigindex_verify_fuzzy(int16_t handle, const char *text, const char *query,
                                           int16_t k);

/* Bit-sliced copies. A copy holds the same signatures as the index, turned on
 * their side: per block of 65,536 entries, one 8 KB slice per signature bit
 * holding that bit of every entry (in the last block, as many bytes as its
 * entries need); a slice that no entry of the block sets, or that every one
 * sets, is not stored, and one that fewer than one entry in 16 sets is kept
 * as the list of those entries (2 bytes each). A copy is therefore somewhat
 * shorter than its index (its tables take 6 bytes per stored slice). A
 * query then reads only the slices of its own bits (and the deleted marks):
 * for a short query a few percent of what the row scan reads. The index
 * stays the file of record; the copy lives in
 * a file of its own beside it and names the index state it was made from by
 * an identity that the caller chooses (up to SIGINDEX_SLICES_IDENTITY_MAX
 * bytes, for instance the index file's device, inode, size and modification
 * time), its entry count and its settings. Nothing else changes: the
 * candidates of a query served by a copy are the row scan's, in the same
 * order; after 0 a further sigindex_next_candidate returns 0 again.
 *
 * sigindex_slices_build writes the copy of the handle's index (appended
 * entries still waiting are written to the index first) to path, created or
 * emptied, and commits it; write it under a temporary name and rename it into
 * place. Signature sizes up to 512 bytes; the copy must stay within 2^31 - 1
 * bytes. Returns 1, or -18, -16 (identity too long, signature too large),
 * -2, -1 (path cannot be created), -4, -5 (reading the index), -6 (also: the
 * copy would be too long), -23, -19, or a code of the flush. After a failure
 * the file at path is no valid copy.
 *
 * sigindex_slices_attach opens the copy at path for an exclusive handle and
 * checks it against the handle's index: identity byte for byte, entry count,
 * settings, and its own checksums and length. Returns 1, after which
 * sigindex_set_query, sigindex_set_query_range, sigindex_set_query_fuzzy and
 * sigindex_set_query_fuzzy_range on the handle are served by the copy while
 * it holds the handle's entries; or -18, -16 (a shared handle, an identity
 * too long), -10, -5 (unreadable, damaged, truncated, not a copy), -4, -24
 * (made from another state of the index), -2: the handle then has no copy and
 * its queries run the row scan. An add on the handle makes it count entries
 * the copy does not hold, and a replace or delete changes entries the copy
 * holds: either way later queries run the row scan. Every slice a query reads
 * is checked against its checksum: at a mismatch the copy is not used again
 * and the row scan answers the rest of the query (the same candidates, none
 * twice); a failed read of the copy is -5 from sigindex_next_candidate (the
 * next call reads it again), never a wrong candidate.
 *
 * sigindex_slices_attach_memory does the same for a copy the caller holds in
 * memory, size bytes at bytes (a file it mapped or read): queries then read
 * the copy there, with no call into the system, and check each table and
 * slice against its checksum the first time one reads it (damage is met as
 * in a file). The bytes must stay valid and unchanged until the copy is let
 * go (detach, another attach, close); a caller that maps the file answers
 * for what happens when another process changes it or cuts it short. Returns as
 * sigindex_slices_attach, with -16 also for null bytes or a size above
 * 2^31 - 1, and never -10 or -4.
 *
 * sigindex_slices_detach lets the handle's copy go (close does too): 1, -18.
 *
 * sigindex_slices_used: 1 when the handle's current query is served by its
 * copy; 0 when no copy is attached (or no query was set since); -5 when a
 * query found the copy damaged; -24 when a
 * copy is attached but no longer holds the handle's entries (an add, replace
 * or delete since); -18. */
#define SIGINDEX_SLICES_IDENTITY_MAX 64
SIGINDEX_API int16_t sigindex_slices_build(int16_t handle, const char *path,
                                           const void *identity, uint16_t identity_length);
SIGINDEX_API int16_t sigindex_slices_attach(int16_t handle, const char *path,
                                            const void *identity, uint16_t identity_length);
SIGINDEX_API int16_t sigindex_slices_attach_memory(int16_t handle, const void *bytes,
                                                   size_t size, const void *identity,
                                                   uint16_t identity_length);
SIGINDEX_API int16_t sigindex_slices_detach(int16_t handle);
SIGINDEX_API int16_t sigindex_slices_used(int16_t handle);

#ifdef __cplusplus
}
#endif

#endif /* SIGINDEX_SIGINDEX_H_ */
