// The word lists from which synthetic genealogy records are built, each in
// order of decreasing frequency (the generator draws them with skewed
// weights, so the first items are the most common).
#ifndef SIGINDEX_BENCH_CORPUS_NAME_TABLES_H_
#define SIGINDEX_BENCH_CORPUS_NAME_TABLES_H_

#include <cstddef>
#include <span>

namespace sigindex::corpus {

struct Town {
  const char *name;
  const char *county;
};

struct CensusYear {
  int year;
  const char *night;   // census night, "6 Jun"
  const char *series;  // the piece series of its enumerators' books, "HO107"
  int first_piece;     // piece numbers of the series start here
  int piece_count;
};

std::span<const char *const> common_surnames();  // upper case, most common first
std::span<const char *const> surname_stems();    // upper case: ASH, BRAD, ...
std::span<const char *const> surname_endings();  // upper case: WORTH, SHAW, ...
std::span<const char *const> male_given_names();
std::span<const char *const> female_given_names();
std::span<const char *const> church_dedications();  // "St Mary", "All Saints"
std::span<const Town> towns();
std::span<const char *const> street_names();
std::span<const char *const> month_abbreviations();  // "Jan" .. "Dec"
std::span<const CensusYear> census_years();

}  // namespace sigindex::corpus

#endif  // SIGINDEX_BENCH_CORPUS_NAME_TABLES_H_
