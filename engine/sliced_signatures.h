// A bit-sliced copy of an index's signatures, kept in a file of its own beside
// the index, so that a query reads only the slices of its own bits instead of
// every signature. The index file stays the file of record: a copy is derived
// from it, names the index state it was made from, and is used only while it
// matches that state; otherwise queries run the row scan (query_scan.h).
//
// The entries are cut into blocks of 65,536. Within a block, slice b holds bit
// b of every entry, entry i of the block in bit i % 64 of little-endian 64-bit
// word i / 64: 8,192 bytes, or in the last block as many whole words as its
// entries need (bits beyond its entries clear); a slice with few bits set
// is kept instead as the list of their positions, where that is shorter.
// Bit b of a signature is bit b % 8 (value 1 << (b % 8)) of its byte b / 8,
// so slice 7 is the deleted mark of every entry. A slice with no bit set (slice 7 of a block without
// deleted entries, a bit that none of the block's entries has) or with every
// bit set is not stored: its block's table says which it is.
//
// Layout (integers little-endian):
//   0    8  magic "sigslc1\0"
//   8    4  version: 4
//  12    4  header bytes: 512
//  16    4  entry count the copy was made from (signed 32-bit)
//  20    4  signature size in bytes
//  24    4  slices per block: 8 x signature size
//  28    4  entries per block: 65,536
//  32    4  blocks
//  36   14  bytes 4 to 17 of the index header (size, shift, folding,
//           character mode, pair table) as the index held them
//  50    2  length L of the index identity (0 to 64)
//  52   64  the index identity: L bytes from the caller (for instance device,
//           inode, size and modification time of the index file), then zeros
// 116  392  zeros
// 508    4  CRC-32C of bytes 0 to 507
// 512       the directory: the offset of each block, then the offset of the
//           end (the file's length), 4 bytes each; then the CRC-32C of (the
//           header's CRC-32C, those offsets)
//           the blocks, one after another, each:
//             table, of S bits per block:
//               S / 8 bytes: bit b (bit b % 8 of byte b / 8) set when slice
//                 b is stored
//               S / 8 bytes: bit b set when every entry of the block has bit
//                 b (not stored either)
//               S / 8 bytes: bit b set when stored slice b is kept as a list
//               a CRC-32C per stored slice, of its bytes as stored, slice 0
//                 first
//               2 bytes per stored slice, slice 0 first: how many of the
//                 block's entries it holds (1 to 65,535)
//               the CRC-32C of (the header's CRC-32C, the block number, the
//                 table's bytes before it)
//             the stored slices, slice 0 first: each either its words or,
//               where 2 bytes a set bit is fewer bytes, the positions of its
//               set bits within the block (2 bytes each, ascending)
//
// The header is written last, so a copy whose writing stopped part way has
// no valid header. A copy is refused at attach when its header or directory
// is damaged, its version is another, or its length is not what the
// directory gives (SIGINDEX_ERR_READ), and when it names another index
// state: identity, entry count or settings (SIGINDEX_ERR_STALE). A query
// checks the CRC of every table and slice it reads, and at a mismatch lets
// the copy go and runs the row scan instead. A query reads only the stored
// slices of its own bits and of the deleted marks; a block where one of a
// containment query's bits is in no entry is passed over after its table.
// A containment query reads its slices rarest first, and once few entries
// of a block are left checks them against their rows in the index instead
// of reading the rest.
#ifndef SIGINDEX_ENGINE_SLICED_SIGNATURES_H_
#define SIGINDEX_ENGINE_SLICED_SIGNATURES_H_

#include <cstddef>
#include <cstdint>

namespace sigindex {

inline constexpr uint32_t kSliceBlockEntries = 65536;
inline constexpr uint32_t kSliceBytes = kSliceBlockEntries / 8;
inline constexpr uint32_t kSliceHeaderSize = 512;
inline constexpr uint16_t kSliceIdentityMax = 64;
// Signature sizes a copy can be made of.
inline constexpr int32_t kSliceLargestSignature = 512;

// CRC-32CC (the reflected polynomial 0x82F63B78), continued from crc (0 to
// start): with the processor's crc32 instruction where it has one.
uint32_t fts_crc32c(uint32_t crc, const uint8_t *data, size_t length);
// The same from tables, on any processor.
uint32_t fts_crc32c_portable(uint32_t crc, const uint8_t *data, size_t length);

// Writes the copy of the handle's signatures to path (created, or emptied),
// naming the index state by identity (identity_length bytes, at most
// kSliceIdentityMax), and commits it to disk. Appended signatures still
// waiting are written to the index first. Every signature is read once.
// 1, or SIGINDEX_ERR_HANDLE, SIGINDEX_ERR_PARAMS (identity too long, or a
// signature size above kSliceLargestSignature), SIGINDEX_ERR_MEMORY,
// SIGINDEX_ERR_CREATE (path cannot be created), SIGINDEX_ERR_SEEK,
// SIGINDEX_ERR_READ (reading the index), SIGINDEX_ERR_WRITE (also: the copy
// would be longer than 2^31 - 1 bytes), SIGINDEX_ERR_COMMIT,
// SIGINDEX_ERR_CLOSE, or a flush code. A failure leaves path incomplete
// (its header is not valid); the caller removes it.
int16_t fts_slices_build(int16_t handle, const char *path, const uint8_t *identity,
                         uint16_t identity_length);
// The most threads fts_slices_build makes a copy's blocks with, besides the
// calling thread, which alone reads the index and writes the copy: 0 (the
// default) as many as the processor runs at once; 1 none. Never more than 8
// nor than the copy's blocks, and none for a copy of one block. The copy is
// the same, byte for byte, and so is every result, however many there are.
void fts_slices_set_build_threads(uint32_t most);

// Opens the copy at path and checks it against the handle's index: identity
// (byte for byte), entry count and settings. 1: later queries on the handle
// read the copy while it serves them (fts_slices_take_query). Otherwise the
// handle keeps no copy (one attached before is let go) and answers with
// SIGINDEX_ERR_HANDLE, SIGINDEX_ERR_PARAMS (a shared handle: other processes
// may change its entries at any time; an identity too long),
// SIGINDEX_ERR_OPEN, SIGINDEX_ERR_READ (unreadable, damaged, truncated or not
// a copy), SIGINDEX_ERR_SEEK, SIGINDEX_ERR_STALE (made from another index
// state), SIGINDEX_ERR_MEMORY.
int16_t fts_slices_attach(int16_t handle, const char *path, const uint8_t *identity,
                          uint16_t identity_length);

// The same for a copy whose size bytes the caller holds in memory (a file
// it mapped, or read): queries read the copy there instead of through a
// descriptor, and check each table and slice against its checksum the first
// time one reads it (a file's are checked at every read), so that bytes
// that are no sound copy are never used. The bytes must stay as they are
// until the copy is let go (detach, another attach, close). SIGINDEX_ERR_PARAMS also for
// null bytes or a size above 2^31 - 1; no SIGINDEX_ERR_OPEN nor
// SIGINDEX_ERR_SEEK.
int16_t fts_slices_attach_memory(int16_t handle, const void *bytes, size_t size,
                                 const uint8_t *identity, uint16_t identity_length);

// Lets the handle's copy go: 1, or SIGINDEX_ERR_HANDLE.
int16_t fts_slices_detach(int16_t handle);

// After a set-up on the handle returned result: the query is served by the
// copy when result is SIGINDEX_OK, a copy is attached and it still holds
// every entry of the handle. A set-up that changed nothing (result
// SIGINDEX_ERR_PARAMS, SIGINDEX_ERR_ENTRY, SIGINDEX_ERR_EMPTY,
// SIGINDEX_ERR_HANDLE) leaves the previous query where it was; any other
// result leaves it to the row scan.
void fts_slices_after_set_up(int16_t handle, int16_t result);

// True when the handle's current query is served by the copy.
bool fts_slices_serve(int16_t handle);

// The next candidate of a query the copy serves, as fts_next_candidate
// answers: an entry number, 0 when none is left (and 0 again after that), or
// SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ (a read failed; the next call reads
// the block again). A table or slice that fails its checksum is damage, not
// a failure: the copy is not used again, and the row scan answers the rest
// of the query (from its start, handing out only the candidates after the
// last one the copy handed out).
int32_t fts_slices_next(int16_t handle);
// Up to capacity (at least 1) of the candidates fts_slices_next would hand
// out next, into out: how many, 0 when none is left, or a failure's code
// when it came before any candidate (after some, they are returned and the
// next call meets it again).
int32_t fts_slices_next_many(int16_t handle, int32_t *out, int32_t capacity);

// The handle's entries changed in place (a replace or a delete): the copy
// no longer matches them and serves no query until attached again. A query
// it serves goes on through the row scan, which hands out only the
// candidates after the last one the copy handed out.
void fts_slices_entries_changed(int16_t handle);
// An entry was appended on the handle: a query the copy serves goes on
// through the row scan in the same way, so that the new entry is one of its
// candidates as the row scan's would be. Later queries find that the copy
// counts fewer entries than the handle.
void fts_slices_entries_added(int16_t handle);

// 1 when the handle's current query is served by the copy; 0 when no copy
// is attached; SIGINDEX_ERR_READ when a query found the copy damaged;
// SIGINDEX_ERR_STALE when one is attached but no longer holds
// the handle's entries (it counts other entries, or they changed in place);
// SIGINDEX_ERR_HANDLE.
int16_t fts_slices_used(int16_t handle);

// Frees what the handle's copy holds; for the handle table when a handle
// is freed.
void fts_slices_forget(int16_t handle);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_SLICED_SIGNATURES_H_
