// Making the gram filter of an index's records (cli/index/gram_filter.h).
#ifndef SIGINDEX_CLI_INDEX_GRAM_FILTER_WRITER_H_
#define SIGINDEX_CLI_INDEX_GRAM_FILTER_WRITER_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/index/gram_filter.h"
#include "cli/io/file_access.h"
#include "cli/source/record_reader.h"

namespace sigindex::cli {

// Writes the filter of the records of records (entry n is record n; deleted
// records hold no gram) for an index whose keys are keys and whose state is
// identity, to a new file in folder (empty: beside grams_path), finished
// but not yet in place; the caller commits it or lets it go. Reads every
// record twice (its signature form, cli/index/signature_form.h), on up to
// 16 threads when the records can be read on several
// (RecordReader::reader_for_another_thread). Fails as the reader and the
// file writes fail.
std::unique_ptr<ReplacementFile> write_gram_filter(RecordReader &records, const GramKeys &keys,
                                                   const std::string &identity,
                                                   const std::string &grams_path,
                                                   const std::string &folder = "");

// A filter's dictionary and lists, made from the records before the index
// they go with is finished: the file, written from them, names the index's
// state.
struct GramLists {
  GramKeys keys;
  uint32_t entries = 0;
  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> bytes;
};

// The two readings of write_gram_filter, on up to most_threads threads (0:
// as many as it would take); names grams_path in its failures.
GramLists make_gram_lists(RecordReader &records, const GramKeys &keys,
                          const std::string &grams_path, unsigned most_threads = 0);

// Writes the filter of lists for an index whose state is identity, as
// write_gram_filter does.
std::unique_ptr<ReplacementFile> write_gram_lists(const GramLists &lists,
                                                  const std::string &identity,
                                                  const std::string &grams_path,
                                                  const std::string &folder = "");

// Puts a written filter in place, or, when written is null or cannot be put
// in place, removes the filter at grams_path (it names an older state of the
// index, which a search would refuse anyway). Never fails (why a written
// filter was not put in place in *reason when given).
void put_gram_filter_in_place(std::unique_ptr<ReplacementFile> written,
                              const std::string &grams_path,
                              std::string *reason = nullptr) noexcept;

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_GRAM_FILTER_WRITER_H_
