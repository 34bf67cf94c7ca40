// SQLite's FTS5 with the trigram tokenizer, in process, over the same texts:
// MATCH where it can serve and LIKE where it cannot (words of fewer than
// three characters, prefixes and suffixes).
#ifndef SIGINDEX_BENCH_COMPARE_FTS5_RUNNER_H_
#define SIGINDEX_BENCH_COMPARE_FTS5_RUNNER_H_

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace sigindex::bench {

struct Fts5Sizes {
  int64_t file_bytes = 0;      // the database file
  int64_t content_bytes = -1;  // pages of the table that keeps the texts, -1 when unknown
};

class Fts5Runner {
 public:
  Fts5Runner(const std::vector<std::string> &texts, std::string path);
  ~Fts5Runner();
  Fts5Runner(const Fts5Runner &) = delete;
  Fts5Runner &operator=(const Fts5Runner &) = delete;

  // Creates the database afresh and inserts every text in one transaction;
  // then merges the index into one segment ('optimize'). Returns the seconds
  // of the inserts and of the merge. Exits with a message on any failure.
  struct BuildTimes {
    double insert_seconds;
    double optimize_seconds;
  };
  BuildTimes build();

  // Opens the built database for the queries.
  void open();

  // The number of texts matching the query, and the SQL that counted them.
  int64_t count(const char *query, int16_t type, std::string *sql_used = nullptr);

  // What MATCH alone answers for the query as a substring (a phrase):
  // FTS5's trigram MATCH finds nothing for a query under three characters.
  int64_t match_only(const char *query);

  Fts5Sizes sizes();
  const std::string &path() const { return path_; }

 private:
  void close();
  int64_t run_count(const std::string &sql, const std::vector<std::string> &params);

  const std::vector<std::string> &texts_;
  std::string path_;
  sqlite3 *db_ = nullptr;
};

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_FTS5_RUNNER_H_
