// A search of a line file's index on several threads at once: the entries are
// cut into slices, each thread takes the next slice on an engine handle and a
// reader of its own (exclusive read-only handles share the index file), and
// the slices' output is written in entry order, so the result is the one a
// single scan gives.
#ifndef SIGINDEX_CLI_SEARCH_PARALLEL_SEARCH_H_
#define SIGINDEX_CLI_SEARCH_PARALLEL_SEARCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/index/engine_index.h"
#include "cli/index/index_options.h"
#include "cli/io/file_access.h"
#include "cli/search/output_buffer.h"
#include "cli/search/query_plan.h"
#include "cli/search/record_search.h"
#include "cli/source/line_file.h"

namespace sigindex::cli {

// Appends what a match prints to out; called on any of the threads.
using MatchFormatter = std::function<void(std::string &out, uint64_t entry, std::string_view text)>;

// Slices of fewer entries than this are not worth a thread.
inline constexpr uint64_t kMinSliceEntries = 32 * 1024;
inline constexpr unsigned kSlicesPerThread = 4;

// The threads a search of count entries uses when asked for threads (0: one
// per processor the process may run on, at most 8). 1 means an ordinary
// search.
unsigned search_threads(uint64_t count, unsigned threads);

// Runs the search on threads threads (2 or more). index is open exclusive
// and read only, on the file that index_file identified just before it was
// opened; the other threads open handles of their own with the same options,
// and the search fails when the index path names another file by then (a
// build renamed a new index into place), so that no search mixes the
// entries of two indexes. Every thread reads the one plan, which none
// changes. Matches go through format into out in ascending order, until
// limit matches (limit < 0: no limit). A failure on any thread is reported
// after the output of the slices before it, as an ordinary search does.
// gram_entries: the gram filter's entries for the plan, if worked out
// already; otherwise they are worked out once here for every slice.
SearchTotals search_lines_in_parallel(EngineIndex &index, const FileIdentity &index_file,
                                      const HandleOptions &handle, LineRecords &records,
                                      const QueryPlan &plan, int64_t limit,
                                      unsigned threads, const MatchFormatter &format,
                                      OutputBuffer &out,
                                      const GramEntries *gram_entries = nullptr);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_PARALLEL_SEARCH_H_
