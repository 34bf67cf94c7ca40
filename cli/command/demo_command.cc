// sigindex demo: indexes copies of the bundled sample of synthetic genealogy
// records (a line file and a dBase file), runs searches of every match type
// and prints the matches with their times.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command/build_command.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_location.h"
#include "cli/search/record_search.h"

#ifndef SIGINDEX_DEMO_DIR
// Copies two sample files into a work folder, builds an index of each, then runs a fixed table of
// queries against each and prints a few matches with the totals. run_demo drives these steps in
// order: sample_folder finds the originals, WorkFolder owns the place the copies and indexes live
// in, and run_queries opens an index afresh for each query. The work folder must outlive the
// searches, so it is a local of run_demo and a temporary one goes when that function leaves, by
// return or by exception.
#define SIGINDEX_DEMO_DIR ""
#endif

namespace sigindex::cli {
namespace {

namespace fs = std::filesystem;

struct DemoArgs {
  std::string data_dir;  // empty: the bundled sample
  std::string keep_dir;  // empty: a temporary folder, removed afterwards
};

// The order counts: run_demo searches entry 0 with kLineQueries and entry 1 with kDbaseQueries.
constexpr const char *kSampleFiles[] = {"genealogy.txt", "genealogy.dbf"};
constexpr uint64_t kShownMatches = 3;

// match has to be a name that match_type_named accepts, because run_queries looks the type up from
// it; what is only printed.
struct DemoQuery {
  const char *match;
  const char *query;
  const char *what;
};

constexpr DemoQuery kLineQueries[] = {
    {"substring", "whitby", "records that mention Whitby, in any case"},
    {"prefix", "SMITH,", "records of people named Smith"},
    {"suffix", "p. 12", "records from page 12 of a source"},
    {"words", "mary baptism york", "all three words, anywhere (also in St Mary, Yorkshire)"},
};

// Only the prefix query differs from kLineQueries: a prefix has to fit the record's opening
// characters, and here a blank and a bar follow the surname instead of a comma.
constexpr DemoQuery kDbaseQueries[] = {
    {"substring", "whitby", "records that mention Whitby, in any case"},
    {"prefix", "SMITH |", "records of people named Smith"},
    {"suffix", "p. 12", "records from page 12 of a source"},
    {"words", "mary baptism york", "all three words, anywhere (also in St Mary, Yorkshire)"},
};

// Both files must be there; a folder with just one counts as no sample, since run_demo copies and
// searches the two.
bool has_sample(const fs::path &dir) {
  for (const char *name : kSampleFiles) {
    if (!fs::exists(dir / name)) return false;
  }
  return true;
}

// The sample: the folder given, the source tree's cli/demo, or the installed
// share/sigindex/demo beside the program.
fs::path sample_folder(const std::string &given) {
  // A folder named by the user is used or refused, never replaced by one of the default places.
  if (!given.empty()) {
    if (!has_sample(given)) fail(given, "holds no demo sample (genealogy.txt and genealogy.dbf)");
    return given;
  }
  std::vector<fs::path> places;
  if (std::string(SIGINDEX_DEMO_DIR).size() > 0) places.emplace_back(SIGINDEX_DEMO_DIR);
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Two parents up from the program: /usr/local/bin/sigindex gives /usr/local/share/sigindex/demo.
  // If the link cannot be read, this place is left out and the others are still tried.
  if (!error) places.push_back(self.parent_path().parent_path() / "share" / "sigindex" / "demo");
  for (const auto &p : places) {
    if (has_sample(p)) return p;
  }
  fail(places.empty() ? std::string("demo") : places.front().string(),
       "the demo sample is not installed; name its folder with --data");
}

class WorkFolder {
 public:
  explicit WorkFolder(const std::string &keep) {
    if (!keep.empty()) {
      fs::create_directories(keep);
      path_ = keep;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "sigindex-demo-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in pattern, so the string must be modifiable
    // and is read only after the call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) fail(pattern, "cannot make a folder for the demo");
    path_ = pattern;
    // Set only for a folder made here, so the destructor never deletes one that the user named
    // with --keep.
    remove_ = true;
  }
  ~WorkFolder() {
    std::error_code error;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed stays behind.
    if (remove_) fs::remove_all(path_, error);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
  bool remove_ = false;
};

// N is deduced from the table, so a query added to either array is run without a count to update.
template <size_t N>
void run_queries(const std::string &source, const DemoQuery (&queries)[N]) {
  for (const DemoQuery &q : queries) {
    SourcedIndex target = open_sourced_index(source, "");
    const MatchType type = match_type_named(q.match);
    const SearchQuery query =
        make_search_query(source, q.query, type, target.settings, Strictness{});
    EngineIndex index = EngineIndex::open(target.where.index_path, HandleOptions{}, true);
    std::vector<std::string> shown;
    // The callback keeps copies of the first kShownMatches records, while the search itself goes
    // on and counts them all in totals.
    const SearchTotals totals = search_records(
        index, *target.records, query, -1, [&](uint64_t n, std::string_view text) {
          if (shown.size() < kShownMatches)
            shown.push_back(std::to_string(n) + ":" + std::string(text));
        });
    index.close();
    std::printf("\n$ sigindex search --match %s %s '%s'      # %s\n", q.match,
                fs::path(source).filename().c_str(), q.query, q.what);
    for (const auto &line : shown) std::printf("  %s\n", line.c_str());
    // With 25 matches, 3 lines are shown and this prints "and 22 more"; the test also keeps the
    // unsigned subtraction from printing "and 0 more".
    if (totals.matches > shown.size()) {
      std::printf("  ... and %llu more\n",
                  static_cast<unsigned long long>(totals.matches - shown.size()));
    }
    std::printf("  %llu matches of %llu candidates in %.3f ms\n",
                static_cast<unsigned long long>(totals.matches),
                static_cast<unsigned long long>(totals.candidates), totals.seconds * 1000);
  }
}

int run_demo(const DemoArgs &args) {
  // Found before the work folder is made, so a missing sample leaves no empty folder behind.
  const fs::path sample = sample_folder(args.data_dir);
  const WorkFolder work(args.keep_dir);
  std::printf(
      "Sample: %s (2,000 synthetic genealogy records, as a line file and as a dBase file)\n",
      sample.c_str());
  std::printf("Working in %s\n\n", work.path().c_str());
  for (const char *name : kSampleFiles) {
    std::error_code error;
    // Overwriting lets --keep name the folder of an earlier run.
    fs::copy_file(sample / name, work.path() / name, fs::copy_options::overwrite_existing, error);
    if (error) fail((work.path() / name).string(), "cannot copy the sample: " + error.message());
  }
  const std::string lines = (work.path() / kSampleFiles[0]).string();
  const std::string dbase = (work.path() / kSampleFiles[1]).string();
  for (const std::string &source : {lines, dbase}) {
    std::printf("$ sigindex build %s\n  ", fs::path(source).filename().c_str());
    // The command line has no newline after its indent yet, so it is flushed to be visible while
    // the build runs.
    std::fflush(stdout);
    BuildArgs build;
    build.source = source;
    // Asks for a full build even where a kept folder already holds an index.
    build.rebuild = true;
    run_build(build);
  }
  run_queries(lines, kLineQueries);
  run_queries(dbase, kDbaseQueries);
  std::printf(
      "\nEvery candidate that the signature scan finds is confirmed against its record's text;\n"
      "candidates that are not matches are the signature's false candidates.\n");
  return kExitFound;
}

}  // namespace

Subcommand add_demo_command(CLI::App &app) {
  // Shared with the returned action, because the parser fills these fields and the action reads
  // them after this function has returned.
  auto args = std::make_shared<DemoArgs>();
  CLI::App *m =
      app.add_subcommand("demo", "index the bundled sample of genealogy records and search it");
  m->add_option("--data", args->data_dir, "folder holding genealogy.txt and genealogy.dbf");
  m->add_option("--keep", args->keep_dir, "work in this folder and keep the indexes");
  return {m, [args] { return run_demo(*args); }};
}

}  // namespace sigindex::cli
