// sigindex info: the header values and figures of an index.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/derived_files.h"
#include "cli/index/gram_filter.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/index_statistics.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"
#include "cli/search/json_text.h"
#include "cli/search/terminal_text.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {
namespace {

// Gathers the facts of one index and prints them as aligned text or as one JSON object, changing
// nothing. run_info collects everything first: the header, the statistics, the source map's
// description and the state of the two derived files. It then hands the same values to print_json
// or print_text, so a failure while gathering leaves standard output empty. source_text also sets
// the format string, which print_json relies on to tell an index with a source from one without,
// so it has to run before the printing.
struct InfoArgs {
  std::string index;
  bool json = false;
};

// share is a fraction, not a percentage. From 0.001 up, two decimals are enough: 0.1234 gives
// "12.34%". Below that they would round towards "0.00%", so two significant digits are kept:
// 0.00012345 gives "0.012%". An exact 0 takes the first form and prints "0.00%".
std::string percent(double share) {
  char text[32];
  if (share >= 0.001 || share == 0) {
    std::snprintf(text, sizeof text, "%.2f%%", share * 100);
  } else {
    std::snprintf(text, sizeof text, "%.2g%%", share * 100);
  }
  return text;
}

// "<source> (<format>, <records> records[, fields <names>])", or "none ..."
// for an index without a map; format gets "lines", "dbf" or stays empty.
std::string source_text(const IndexLocation &where, std::string &format) {
  // format is left untouched on this path, and print_json takes an empty one to mean that there is
  // no source.
  if (!path_exists(where.map_path)) return "none (its texts are kept by its caller)";
  const SourceMap map = read_source_map(where.map_path);
  // The short name is for JSON; the text below spells the format out for people.
  format = map.format == SourceFormat::lines ? "lines" : "dbf";
  std::string source = where.source_path + " (" +
                       (map.format == SourceFormat::lines ? "line file" : "dBase file") + ", " +
                       std::to_string(map.record_count) + " records";
  if (map.format == SourceFormat::dbase) {
    std::string fields;
    // The comma goes before every name but the first, so NAME and PLACE give "NAME,PLACE".
    for (const auto &f : map.fields) fields += (fields.empty() ? "" : ",") + f;
    source += ", fields " + fields;
  }
  return source + ")";
}

// The value for one derived file: null when it is absent, otherwise an object. A reason appears
// only when searches do not use the file, and bucket counts only for a usable gram filter, so a
// reader of the JSON must expect these keys to be missing.
std::string derived_json(const DerivedFile &f, bool grams) {
  if (!f.present) return "null";
  std::string out = "{\"path\":" + json_string(f.path) + ",\"bytes\":" + std::to_string(f.bytes) +
                    ",\"used\":" + (f.usable ? "true" : "false");
  if (!f.usable) out += ",\"reason\":" + json_string(f.reason);
  if (grams && f.usable) {
    out += ",\"buckets_held\":" + std::to_string(f.buckets_held) +
           ",\"buckets_listed\":" + std::to_string(f.buckets_listed);
  }
  return out + "}";
}

// The text form of derived_json, with the same three cases: absent, used, or present but not used
// with its reason.
void print_derived(const char *label, const DerivedFile &f, bool grams) {
  if (!f.present) {
    std::printf("%-16s none\n", label);
    return;
  }
  std::string line = shown(f.path) + ", " + std::to_string(f.bytes) + " bytes";
  // The caller says whether f is a gram filter, because DerivedFile has the bucket fields for both
  // kinds and they mean nothing for a sliced copy.
  if (grams && f.usable) {
    line += ", lists " + std::to_string(f.buckets_listed) + " of " +
            std::to_string(f.buckets_held) + " buckets";
  }
  line += f.usable ? ": used by searches" : ": not used: " + shown(f.reason);
  std::printf("%-16s %s\n", label, line.c_str());
}

// Builds the whole object in one string and writes it with a single call. Paths and other texts go
// through json_string, which supplies their quotes; numbers are appended bare.
void print_json(const IndexLocation &where, const std::string &format, const IndexFacts &header,
                const IndexStatistics &s, const DerivedFiles &d) {
  std::string out = "{\"index\":" + json_string(where.index_path);
  // Without a map the source is null, not the "none" sentence that the text output shows.
  out += ",\"source\":" + (format.empty() ? std::string("null") : json_string(where.source_path));
  out += ",\"format\":" + (format.empty() ? std::string("null") : json_string(format));
  out += ",\"file_size\":" + std::to_string(s.file_size);
  // The header's count and the number of entries in the file are separate keys, so that a
  // difference between them can be seen.
  out += ",\"entry_count\":" + std::to_string(header.entry_count);
  out += ",\"entries_in_file\":" + std::to_string(s.entries_in_file);
  out += ",\"tail_bytes\":" + std::to_string(s.tail_bytes);
  out += ",\"deleted\":" + std::to_string(s.deleted);
  out += ",\"live\":" + std::to_string(s.live);
  out += ",\"sig_size\":" + std::to_string(header.sig_size);
  out += ",\"sig_shift\":" + std::to_string(header.sig_shift);
  out += ",\"fold_case\":" + std::to_string(header.fold_case);
  out += ",\"char_mode\":" + std::to_string(header.char_mode);
  out += ",\"pair_table\":" + std::to_string(header.use_pair_table);
  out += ",\"usable_bits\":" + std::to_string(s.usable_bits);
  char share[64];
  // Six significant digits: a third is written as 0.333333. The buffer is used again in the loop
  // below, which works because each value is copied into out before the next is formatted.
  std::snprintf(share, sizeof share, "%.6g", s.bits_set_share);
  out += ",\"bits_set_share\":" + std::string(share);
  out += ",\"false_candidates\":[";
  for (size_t i = 0; i < kEstimateQueryLengths.size(); ++i) {
    std::snprintf(share, sizeof share, "%.6g", s.false_candidate_share[i]);
    out += std::string(i > 0 ? "," : "") +
           "{\"query_length\":" + std::to_string(kEstimateQueryLengths[i]) +
           ",\"bits\":" + std::to_string(kEstimateQueryLengths[i] - 1) + ",\"share\":" + share +
           "}";
  }
  out += "]";
  out += ",\"sliced_copy\":" + derived_json(d.slices, false);
  out += ",\"gram_filter\":" + derived_json(d.grams, true);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

// source is the finished description from source_text, so an index without a map needs no case of
// its own here.
void print_text(const IndexLocation &where, const std::string &source, const IndexFacts &header,
                const IndexStatistics &s,
                const DerivedFiles &d) {
  std::printf("index            %s\n", shown(where.index_path).c_str());
  std::printf("source           %s\n", shown(source).c_str());
  std::printf("file size        %llu bytes\n", static_cast<unsigned long long>(s.file_size));
  std::printf("entry count      %d (header)\n", header.entry_count);
  std::printf("entries in file  %llu", static_cast<unsigned long long>(s.entries_in_file));
  // Bytes after the last whole entry are mentioned only if there are some; the line is therefore
  // ended separately below.
  if (s.tail_bytes > 0)
    std::printf(" and a torn tail of %llu bytes", static_cast<unsigned long long>(s.tail_bytes));
  std::printf("\n");
  std::printf("deleted entries  %llu\n", static_cast<unsigned long long>(s.deleted));
  std::printf("live entries     %llu\n", static_cast<unsigned long long>(s.live));
  std::printf("signature size   %d bytes (shift %d)\n", header.sig_size, header.sig_shift);
  std::printf("case folding     %s\n", header.fold_case != 0 ? "on" : "off");
  std::printf("characters       %s (character mode %u)\n",
              header.char_mode == 1 ? "7-bit" : "8-bit", static_cast<unsigned>(header.char_mode));
  std::printf("pair table       %s\n", header.use_pair_table != 0 ? "on" : "off");
  // The temporary string from percent lives until the printf call ends, so its c_str stays valid
  // for the output.
  std::printf("bits set         %s of the %llu usable bits of live signatures\n",
              percent(s.bits_set_share).c_str(), static_cast<unsigned long long>(s.usable_bits));
  std::printf("false candidates expected share for a query of L characters without blanks:\n");
  for (size_t i = 0; i < kEstimateQueryLengths.size(); ++i) {
    std::printf("  L = %d (q = %d bits)  %s\n", kEstimateQueryLengths[i],
                kEstimateQueryLengths[i] - 1, percent(s.false_candidate_share[i]).c_str());
  }
  // Worked through: an entry with half of the usable bits set passes a query of 4 distinct bits
  // with a chance of 0.5^4, or 0.0625. The figure printed is the mean of such values over the live
  // entries, not the power of the mean.
  std::printf(
      "                 estimated as the mean over live entries of (k / %llu)^q, k being the bits "
      "set\n"
      "                 in the entry, q = L - 1 the query's pairs taken as distinct bits\n",
      static_cast<unsigned long long>(s.usable_bits));
  print_derived("sliced copy", d.slices, false);
  print_derived("gram filter", d.grams, true);
}

int run_info(const InfoArgs &args) {
  const IndexLocation where = locate_index(args.index, "");
  // Opened for examination without an engine handle; the statistics below are computed from this
  // same object.
  const ExaminedIndex index(where.index_path);
  const IndexFacts &header = index.facts();
  const std::string problem = header_problem(header);
  // The header is checked before the statistics, which depend on its signature size and other
  // values.
  if (!problem.empty()) fail(where.index_path, "not an index: " + problem);
  const IndexStatistics s = index_statistics(index);
  std::string format;
  // Fills format as well as returning the text; both are needed by the JSON branch, although only
  // the text branch prints source.
  const std::string source = source_text(where, format);
  const DerivedFiles derived = derived_files(
      where.index_path,
      GramKeys{header.fold_case != 0, static_cast<uint16_t>(header.char_mode)});
  if (args.json) {
    print_json(where, format, header, s, derived);
  } else {
    print_text(where, source, header, s, derived);
  }
  return kExitFound;
}

}  // namespace

Subcommand add_info_command(CLI::App &app) {
  // The returned action holds a share of args, which keeps the fields alive that the parser writes
  // to.
  auto args = std::make_shared<InfoArgs>();
  CLI::App *i = app.add_subcommand("info", "show an index's header values and figures");
  i->add_option("index", args->index, "index file, or the source it was built from")->required();
  i->add_flag("--json", args->json, "one JSON object");
  return {i, [args] { return run_info(*args); }};
}

}  // namespace sigindex::cli
