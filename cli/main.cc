// sigindex: builds and searches signature indexes over line files and dBase
// files. Arguments are parsed here; each subcommand lives in its own file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/failure.h"

namespace {

using namespace sigindex::cli;

// The signature settings of a new index, for build and create.
struct SettingOptions {
  CLI::Option *size = nullptr;
  CLI::Option *fold = nullptr;
  CLI::Option *seven = nullptr;
  CLI::Option *eight = nullptr;
};

SettingOptions add_setting_options(CLI::App *sub, IndexOptions &options, bool &seven_bit,
                                   bool &eight_bit) {
  SettingOptions o;
  o.size = sub->add_option("--size", options.size_code,
                           "signature size: 1, 2 or 3 for 16, 32 or 64 bytes (default 2)")
               ->check(CLI::Range(1, 3));
  o.fold = sub->add_flag("--fold,!--no-fold", options.fold_case,
                         "fold a-z onto A-Z in signatures and comparisons (default on)");
  o.seven = sub->add_flag("--7bit", seven_bit,
                          "7-bit text: top bit cleared, control bytes count as blanks");
  o.eight = sub->add_flag("--8bit", eight_bit, "8-bit text: bytes used as stored (default)");
  o.seven->excludes(o.eight);
  return o;
}

// The option's default is buffer_kb's value when it is added.
void add_buffer_option(CLI::App *sub, int &buffer_kb) {
  sub->add_option("--buffer", buffer_kb,
                  "block buffer in KB, 1 to 63 (default " + std::to_string(buffer_kb) + ")")
      ->check(CLI::Range(1, 63));
}

void add_sharing_options(CLI::App *sub, HandleOptions &handle) {
  sub->add_flag(
      "--shared", handle.shared,
      "share the index with other processes: region locks, every change committed at once");
  sub->add_option("--wait", handle.lock_wait_seconds,
                  "seconds to retry a lock that another process holds (default 2)")
      ->check(CLI::Range(0.0, 3600.0));
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"sigindex: signature indexes over line files and dBase files", "sigindex"};
  app.require_subcommand(1);
  app.fallthrough(false);

  BuildArgs build;
  bool build_seven = false;
  bool build_eight = false;
  auto *b = app.add_subcommand("build",
                               "index a line file or a dBase file, or bring its index up to date");
  b->add_option("source", build.source, "line file (one record per line) or dBase file (.dbf)")
      ->required();
  b->add_option("--index", build.index, "index file (default SOURCE.sigx)");
  b->add_option("--format", build.format,
                "source format: auto (by extension), lines or dbf (default auto)")
      ->check(CLI::IsMember({"auto", "lines", "dbf"}));
  b->add_option("--fields", build.fields,
                "dBase fields that make an entry's text, NAME,NAME (default all)")
      ->delimiter(',');
  const SettingOptions build_settings =
      add_setting_options(b, build.options, build_seven, build_eight);
  add_buffer_option(b, build.handle.buffer_kb);
  add_sharing_options(b, build.handle);
  b->add_flag("--rebuild", build.rebuild, "build afresh even when the source only grew");
  b->add_flag("-q,--quiet", build.quiet, "print nothing on success");

  SearchArgs search;
  auto *s = app.add_subcommand("search", "print the records of a source that match a query");
  s->add_option("source", search.source, "the source that was built (or its index file)")
      ->required();
  s->add_option("query", search.query, "the text to find")->required();
  s->add_option("--index", search.index, "index file (default SOURCE.sigx)");
  s->add_option("-m,--match", search.match, "substring (default), prefix, suffix or words")
      ->check(CLI::IsMember({"substring", "prefix", "suffix", "words"}));
  s->add_flag("-c,--count", search.count, "print only the number of matches");
  s->add_option("--limit", search.limit, "stop after N matches")->check(CLI::NonNegativeNumber);
  s->add_flag("--json", search.json, "one JSON object per match: entry, text (and dBase fields)");
  s->add_flag("--time", search.timing,
              "print the number of candidates and the time on standard error");
  s->add_option("-j,--threads", search.threads,
                "threads that scan a line file's index at once (default 0: one per processor, "
                "at most 8; not for --shared or a dBase source)")
      ->check(CLI::Range(0, 64));
  // A search reads every block of the index: the largest buffer takes the
  // fewest reads.
  search.handle.buffer_kb = kLargestBufferKb;
  add_buffer_option(s, search.handle.buffer_kb);
  add_sharing_options(s, search.handle);

  CreateArgs create;
  bool create_seven = false;
  bool create_eight = false;
  auto *c = app.add_subcommand("create", "make an empty index for texts that the caller keeps");
  c->add_option("index", create.index, "index file to make")->required();
  const SettingOptions create_settings =
      add_setting_options(c, create.options, create_seven, create_eight);
  (void)create_settings;
  add_buffer_option(c, create.buffer_kb);
  c->add_flag("--force", create.force, "empty an existing index");

  AddArgs add;
  auto *a = app.add_subcommand("add", "append entries to an index; prints each new entry's number");
  a->add_option("index", add.index, "index file (made by create)")->required();
  a->add_option("text", add.texts, "texts to add, one entry each");
  a->add_flag("--stdin", add.from_stdin, "also add each line of standard input");
  add_sharing_options(a, add.handle);

  ReplaceArgs replace;
  auto *r = app.add_subcommand("replace", "put a new text's signature in place of an entry's");
  r->add_option("index", replace.index, "index file (made by create)")->required();
  r->add_option("entry", replace.entry, "entry number")->required();
  r->add_option("text", replace.text, "the entry's new text")->required();
  add_sharing_options(r, replace.handle);

  DeleteArgs remove;
  auto *d = app.add_subcommand("delete", "mark entries deleted; they keep their numbers");
  d->add_option("index", remove.index, "index file (made by create)")->required();
  d->add_option("entry", remove.entries, "entry numbers")->required();
  add_sharing_options(d, remove.handle);

  CandidatesArgs candidates;
  auto *k = app.add_subcommand("candidates", "print the candidate entries of a query, unconfirmed");
  k->add_option("index", candidates.index, "index file")->required();
  k->add_option("query", candidates.query, "the text to find")->required();
  k->add_flag("-c,--count", candidates.count, "print only the number of candidates");
  k->add_option("--limit", candidates.limit, "stop after N candidates")
      ->check(CLI::NonNegativeNumber);
  add_buffer_option(k, candidates.handle.buffer_kb);
  add_sharing_options(k, candidates.handle);

  InfoArgs info;
  auto *i = app.add_subcommand("info", "show an index's header values and figures");
  i->add_option("index", info.index, "index file, or the source it was built from")->required();
  i->add_flag("--json", info.json, "one JSON object");

  CheckArgs check;
  auto *h = app.add_subcommand(
      "check", "find problems in an index: header, torn tail, entries against records");
  h->add_option("index", check.index, "index file, or the source it was built from")->required();
  h->add_option("--source", check.source,
                "compare with this source (default: the one its source map names)");
  h->add_flag("--no-source", check.no_source, "do not compare entries with records");
  h->add_option("--show", check.show, "list at most N disagreeing entries (default 10)")
      ->check(CLI::NonNegativeNumber);

  DemoArgs demo;
  auto *m =
      app.add_subcommand("demo", "index the bundled sample of genealogy records and search it");
  m->add_option("--data", demo.data_dir, "folder holding genealogy.txt and genealogy.dbf");
  m->add_option("--keep", demo.keep_dir, "work in this folder and keep the indexes");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitTrouble;
  }

  try {
    if (*b) {
      build.size_given = build_settings.size->count() > 0;
      build.fold_given = build_settings.fold->count() > 0;
      build.chars_given = build_seven || build_eight;
      build.options.char_mode = build_seven ? 1 : 2;
      return run_build(build);
    }
    if (*s) return run_search(search);
    if (*c) {
      create.options.char_mode = create_seven ? 1 : 2;
      return run_create(create);
    }
    if (*a) return run_add(add);
    if (*r) return run_replace(replace);
    if (*d) return run_delete(remove);
    if (*k) return run_candidates(candidates);
    if (*i) return run_info(info);
    if (*h) return run_check(check);
    if (*m) return run_demo(demo);
  } catch (const Failure &f) {
    std::fflush(stdout);
    std::fprintf(stderr, "sigindex: %s\n", f.what());
    return kExitTrouble;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "sigindex: %s\n", e.what());
    return kExitTrouble;
  }
  return kExitTrouble;
}
