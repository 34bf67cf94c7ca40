// Synthetic genealogy records with a fixed seed: the same seed gives the same
// records, byte for byte, on every machine and compiler. A record is one line
// of mixed-case text of about 90 bytes, such as
//   SMITH, John William | Baptism | 12 Mar 1843 | St Mary, Whitby, Yorkshire | Parish register p.
//   37
// Names, places and events follow skewed (Zipf-like) frequencies, so a few
// surnames and towns are very common and most are rare.
#ifndef SIGINDEX_BENCH_CORPUS_RECORD_GENERATOR_H_
#define SIGINDEX_BENCH_CORPUS_RECORD_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/corpus/random_source.h"
#include "bench/corpus/skewed_choice.h"

namespace sigindex::corpus {

// One record in structured form; format_line joins the fields into the line.
struct Record {
  std::string surname;  // "SMITH" (sometimes "Smith")
  std::string given;    // "John William"
  std::string event;    // "Baptism", "Census", ...
  std::string date;     // "12 Mar 1843", "Mar 1843" or "abt 1843"
  std::string place;    // "St Mary, Whitby, Yorkshire"
  std::string source;   // "Parish register p. 37"
};

// The widths of the character fields of the dBase form. No generated field is
// longer than its width.
inline constexpr int kSurnameWidth = 24;
inline constexpr int kGivenWidth = 40;
inline constexpr int kEventWidth = 12;
inline constexpr int kDateWidth = 11;
inline constexpr int kPlaceWidth = 64;
inline constexpr int kSourceWidth = 40;

// "SURNAME, Given | Event | Date | Place | Source", without a line end.
std::string format_line(const Record &record);

// Makes records one at a time; the n-th record depends only on the seed and n.
class RecordGenerator {
 public:
  explicit RecordGenerator(uint64_t seed);
  Record next();

 private:
  std::string surname();
  std::string given_names(bool female);
  std::string event();

  // The date of an event other than a census; month 0 when the date gives none.
  struct EventDate {
    std::string text;  // "12 Mar 1843", "Mar 1843" or "abt 1843"
    int year = 0;
    int month = 0;
  };
  // A census entry's date (census night), street and source (its piece);
  // the town follows.
  void census_entry(Record &r);
  // Civil registration years for a birth or death, else a year from 1700 on
  // that leans towards the later years.
  EventDate event_date(const std::string &event);
  // The church for a parish event, then the town and (mostly) its county.
  void add_town(Record &r);
  // The source of an event other than a census.
  std::string register_source(const std::string &event, const EventDate &date);
  std::string parish_source(const std::string &event);

  RandomSource random_;
  SkewedChoice common_surname_;
  SkewedChoice stem_;
  SkewedChoice ending_;
  SkewedChoice male_;
  SkewedChoice female_;
  SkewedChoice middle_male_;
  SkewedChoice middle_female_;
  SkewedChoice dedication_;
  SkewedChoice town_;
  SkewedChoice street_;
};

// count records of the given seed, structured and as lines.
std::vector<Record> generate_structured(size_t count, uint64_t seed);
std::vector<std::string> generate_records(size_t count, uint64_t seed);

}  // namespace sigindex::corpus

#endif  // SIGINDEX_BENCH_CORPUS_RECORD_GENERATOR_H_
