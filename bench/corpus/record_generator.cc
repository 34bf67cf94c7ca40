/*
 * Turns a seed into genealogy records, composing the fields from draws on one shared random
 * stream. next() settles surname, given names and event first, because the event decides how date,
 * place and source are made. A census takes its own path through census_entry; other events hand
 * their date to register_source, so the year in a civil source matches it. Since every draw moves
 * the shared stream, adding, removing or reordering one changes the records after it.
 */
#include "bench/corpus/record_generator.h"

#include <iterator>
#include <span>

#include "bench/corpus/name_tables.h"

namespace sigindex::corpus {
namespace {

// Events with their weights out of 100, most common first.
struct EventWeight {
  const char *name;
  uint32_t weight;
};
// The weights must sum to 100, because event() subtracts them in turn from a draw below 100. A
// draw of 55 becomes 25 after Baptism and 5 after Burial, which is under 16, so it gives Census.
constexpr EventWeight kEvents[] = {
    {"Baptism", 30}, {"Burial", 20}, {"Census", 16}, {"Marriage", 14},   {"Birth", 7},
    {"Death", 6},    {"Banns", 3},   {"Probate", 2}, {"Christening", 2},
};

constexpr const char *kGroVolumes[] = {"1a",  "1b",  "2a",  "5c", "8a", "8c", "9a", "9b", "9d",
                                       "10a", "10b", "11a", "21", "22", "23", "24", "25", "26"};

bool is_parish_event(const std::string &event) {
  return event == "Baptism" || event == "Burial" || event == "Marriage" || event == "Banns" ||
         event == "Christening";
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month counts from 1, so the table is read at month - 1. 1900 divides by 100 but not by 400, so
  // its February keeps 28 days.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string title_case(const char *upper) {
  std::string s(upper);
  for (size_t i = 1; i < s.size(); ++i) {
    // The first letter and any letter after a space or apostrophe keep their case, so O'BRIEN
    // becomes O'Brien; a letter after a hyphen is lowered.
    if (s[i] >= 'A' && s[i] <= 'Z' && s[i - 1] != ' ' && s[i - 1] != '\'') s[i] += 'a' - 'A';
  }
  return s;
}

std::string number(int n) { return std::to_string(n); }

}  // namespace

std::string format_line(const Record &r) {
  std::string line;
  // The separators take 14 characters (one of 2 and four of 3), so 16 spare bytes let the line be
  // built without growing again.
  line.reserve(r.surname.size() + r.given.size() + r.event.size() + r.date.size() + r.place.size() +
               r.source.size() + 16);
  line += r.surname;
  line += ", ";
  line += r.given;
  line += " | ";
  line += r.event;
  line += " | ";
  line += r.date;
  line += " | ";
  line += r.place;
  line += " | ";
  line += r.source;
  return line;
}

// Each SkewedChoice is sized from the table its picks index, so the two must stay paired. Middle
// names use the first-name tables with a larger offset: the top name outweighs the second 6 to 5
// rather than 3 to 2.
RecordGenerator::RecordGenerator(uint64_t seed)
    : random_(seed),
      common_surname_(common_surnames().size(), 10),
      stem_(surname_stems().size(), 5),
      ending_(surname_endings().size(), 3),
      male_(male_given_names().size(), 1),
      female_(female_given_names().size(), 1),
      middle_male_(male_given_names().size(), 4),
      middle_female_(female_given_names().size(), 4),
      dedication_(church_dedications().size(), 1),
      town_(towns().size(), 3),
      street_(street_names().size(), 2) {}

std::string RecordGenerator::surname() {
  std::string name;
  if (random_.percent(78)) {
    name = common_surnames()[common_surname_.pick(random_)];
  } else {
    name = surname_stems()[stem_.pick(random_)];
    name += surname_endings()[ending_.pick(random_)];
  }
  // Most transcriptions write the surname in capitals; some do not.
  return random_.percent(85) ? name : title_case(name.c_str());
}

std::string RecordGenerator::given_names(bool female) {
  const std::span<const char *const> names = female ? female_given_names() : male_given_names();
  std::string given = names[(female ? female_ : male_).pick(random_)];
  // The second draw happens only when the first succeeds: about 25.2% of people get one middle
  // name and 2.8% get two.
  const int middle_count = random_.percent(28) ? (random_.percent(10) ? 2 : 1) : 0;
  for (int i = 0; i < middle_count; ++i) {
    given += ' ';
    if (random_.percent(15)) {  // a family surname as a middle name
      given += title_case(common_surnames()[common_surname_.pick(random_)]);
    } else {
      given += names[(female ? middle_female_ : middle_male_).pick(random_)];
    }
  }
  return given;
}

std::string RecordGenerator::event() {
  uint32_t x = random_.below(100);
  for (const EventWeight &e : kEvents) {
    if (x < e.weight) return e.name;
    x -= e.weight;
  }
  return kEvents[0].name;
}

Record RecordGenerator::next() {
  Record r;
  r.surname = surname();
  r.given = given_names(random_.percent(50));
  r.event = event();
  if (r.event == "Census") {
    // add_town appends to the place, so the street must already be there when it runs.
    census_entry(r);
    add_town(r);
    return r;
  }
  const EventDate date = event_date(r.event);
  r.date = date.text;
  add_town(r);
  r.source = register_source(r.event, date);
  return r;
}

void RecordGenerator::census_entry(Record &r) {
  const std::span<const CensusYear> years = census_years();
  const CensusYear &census = years[random_.below(static_cast<uint32_t>(years.size()))];
  r.date = std::string(census.night) + " " + number(census.year);
  // Most census entries give a street, many with a house number.
  if (random_.percent(60)) {
    r.place = random_.percent(70) ? number(random_.between(1, 120)) + " " : std::string();
    r.place += street_names()[street_.pick(random_)];
    r.place += ", ";
  }
  // One draw per statement: the operands of + are evaluated in no fixed
  // order, and the records must not depend on the compiler.
  const int piece = census.first_piece + random_.between(0, census.piece_count - 1);
  const int folio = random_.between(1, 150);
  const int page = random_.between(1, 40);
  r.source = std::string(census.series) + "/" + number(piece) + " f. " + number(folio) + " p. " +
             number(page);
}

RecordGenerator::EventDate RecordGenerator::event_date(const std::string &event) {
  EventDate date;
  if (event == "Birth" || event == "Death") {
    date.year = random_.between(1837, 1911);
  } else {
    const int a = random_.between(1700, 1911);
    // Keeping the later of two even draws favours late years: both fall in 1700 to 1805, half of
    // the 212 years, only one time in four.
    const int b = random_.between(1700, 1911);
    date.year = a > b ? a : b;
  }
  const uint32_t form = random_.below(100);
  date.month = random_.between(1, 12);
  const std::string month_name = month_abbreviations()[date.month - 1];
  if (form < 90) {
    date.text = number(random_.between(1, days_in_month(date.month, date.year))) + " " +
                month_name + " " + number(date.year);
  } else if (form < 96) {
    date.text = month_name + " " + number(date.year);
  } else {
    date.text = "abt " + number(date.year);
    // The drawn month is dropped because the text does not show it; register_source then draws a
    // quarter itself.
    date.month = 0;
  }
  return date;
}

void RecordGenerator::add_town(Record &r) {
  const Town &town = towns()[town_.pick(random_)];
  if (is_parish_event(r.event)) {
    r.place = std::string(church_dedications()[dedication_.pick(random_)]) + ", ";
  }
  r.place += town.name;
  // Parish transcriptions often leave the county out.
  if (!is_parish_event(r.event) || random_.percent(75)) {
    r.place += ", ";
    r.place += town.county;
  }
}

std::string RecordGenerator::register_source(const std::string &event, const EventDate &date) {
  if (is_parish_event(event)) return parish_source(event);
  if (event == "Birth" || event == "Death") {
    // Months 1 to 3 give quarter 1, and May gives (5 - 1) / 3 + 1 = 2.
    const int quarter = date.month != 0 ? (date.month - 1) / 3 + 1 : random_.between(1, 4);
    const char *volume = kGroVolumes[random_.below(static_cast<uint32_t>(std::size(kGroVolumes)))];
    return "GRO index " + number(date.year) + " Q" + number(quarter) + " " + volume + " " +
           number(random_.between(1, 999));
  }
  if (event == "Probate") {
    return "Probate calendar " + number(date.year) + " p. " + number(random_.between(1, 600));
  }
  return std::string();
}

std::string RecordGenerator::parish_source(const std::string &event) {
  // One draw splits the sources 62, 13, 20 and 5 percent; in the last share the event decides, and
  // baptisms and christenings reach the final return.
  const uint32_t kind = random_.below(100);
  if (kind < 62) return "Parish register p. " + number(random_.between(1, 240));
  if (kind < 75) {
    const int volume = random_.between(1, 12);
    const int page = random_.between(1, 240);
    return "Parish register vol. " + number(volume) + " p. " + number(page);
  }
  if (kind < 95) return "Bishop's transcript f. " + number(random_.between(1, 90));
  if (event == "Burial") return "Monumental inscription no. " + number(random_.between(1, 400));
  if (event == "Marriage" || event == "Banns") {
    return "Marriage bond no. " + number(random_.between(1, 900));
  }
  return "Nonconformist register p. " + number(random_.between(1, 120));
}

std::vector<Record> generate_structured(size_t count, uint64_t seed) {
  RecordGenerator generator(seed);
  std::vector<Record> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) records.push_back(generator.next());
  return records;
}

// Line i is record i of generate_structured for the same seed, since both make the same calls on a
// new generator.
std::vector<std::string> generate_records(size_t count, uint64_t seed) {
  RecordGenerator generator(seed);
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) lines.push_back(format_line(generator.next()));
  return lines;
}

}  // namespace sigindex::corpus
