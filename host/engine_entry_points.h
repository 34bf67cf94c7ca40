// The nine host-callable functions through which an interpreted program uses
// the text search engine (include/sigindex/sigindex.h).
//
// Each reads its parameters through the host services: the count first, then
// the kind of each parameter in ascending order; at the first wrong count or
// kind it returns -16 (SIGINDEX_ERR_PARAMS) without fetching any value or calling
// the engine. Otherwise it fetches the values in ascending order, calls one
// engine operation and returns its result unchanged. CFTSADD and CFTSNEXT
// return 32-bit results (host_return_long), the others 16-bit ones
// (host_return_int). The handles CFTSCREA and CFTSOPEN open take their
// memory from host_alloc (the host's out-of-memory rule applies to them);
// handles the C API opens keep the C library's.
//
//   CFTSCREA   (path C, buffer_kb N, size_code N, fold_case L, char_mode N)  fts_create
//   CFTSOPEN   (path C, buffer_kb N, open_flags L or N)                      fts_open
//   CFTSCLOSE  (handle N)                                                    fts_close
//   CFTSADD    (handle N, text C)                                            fts_add
//   CFTSREPLAC (handle N, text C, entry N as 32 bits)                        fts_replace
//   CFTSDELETE (handle N, entry N as 32 bits)                                fts_delete
//   CFTSSET    (handle N, query C)                                           fts_set_query
//   CFTSNEXT   (handle N)                                                    fts_next_candidate
//   CFTSVERI   (handle N, text C, query C, match type N)                     fts_verify
//
// C is text (character or memo), N a number, L a logical; a parameter passed
// by reference counts as its value. Numbers other than entry numbers are cut
// to their low 16 bits, so a handle of 65536 is handle 0. CFTSCREA passes
// the low byte of its logical; CFTSOPEN takes a logical's word (true = 1,
// exclusive; false = 0, shared) or a number's low byte as the open flags.
#ifndef SIGINDEX_HOST_ENGINE_ENTRY_POINTS_H_
#define SIGINDEX_HOST_ENGINE_ENTRY_POINTS_H_

namespace sigindex::host {

void CFTSCREA();
void CFTSOPEN();
void CFTSCLOSE();
void CFTSADD();
void CFTSREPLAC();
void CFTSDELETE();
void CFTSSET();
void CFTSNEXT();
void CFTSVERI();

// Registers the nine functions under their names with the host run time
// (host_runtime.h). Returns true when all are registered; calling it again
// does no harm.
bool register_engine_entry_points();

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_ENGINE_ENTRY_POINTS_H_
