// Writes records in structured form to a dBase (.dbf) table with the
// character fields SURNAME, GIVEN, EVENT, DATE, PLACE and SOURCE.
#ifndef SIGINDEX_BENCH_CORPUS_DBF_WRITER_H_
#define SIGINDEX_BENCH_CORPUS_DBF_WRITER_H_

#include <string>

#include "bench/corpus/record_generator.h"

namespace sigindex::corpus {

class DbfWriter {
 public:
  DbfWriter() = default;
  DbfWriter(const DbfWriter &) = delete;
  DbfWriter &operator=(const DbfWriter &) = delete;
  ~DbfWriter();  // closes the table if it is still open

  // Creates (or replaces) the table at path. False with error set on failure.
  bool create(const std::string &path, std::string *error);

  // Appends one record. False with error set when a field does not fit its
  // width or the write fails.
  bool append(const Record &record, std::string *error);

  // Closes the table; the writer can create another afterwards.
  void close();

 private:
  void *table_ = nullptr;  // the library's DBFHandle
  int rows_ = 0;
};

}  // namespace sigindex::corpus

#endif  // SIGINDEX_BENCH_CORPUS_DBF_WRITER_H_
