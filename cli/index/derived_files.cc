/*
 * Reports on the two files beside an index by opening the index as a search would and asking the
 * handle which of them it took up. Sizes and presence come from the file system first; only then
 * is the index opened.
 */
#include "cli/index/derived_files.h"

#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"

namespace sigindex::cli {

DerivedFiles derived_files(const std::string &index_path, const GramKeys &keys) {
  DerivedFiles d;
  d.slices.path = slices_path_for(index_path);
  d.grams.path = grams_path_for(index_path);
  for (DerivedFile *f : {&d.slices, &d.grams}) {
    f->present = path_exists(f->path);
    if (f->present) f->bytes = stamp_of_path(f->path).size;
  }
  // With neither file there, the index is not opened at all, and checked stays true.
  if (!d.slices.present && !d.grams.present) return d;
  try {
    HandleOptions handle;
    // No waiting: an index locked elsewhere is reported as not checked at once.
    handle.lock_wait_seconds = 0;
    EngineIndex index = EngineIndex::open(index_path, handle, true);
    d.slices.usable = d.slices.present && index.slices_attached();
    d.slices.reason = index.slices_refusal();
    index.use_grams(keys);
    if (const GramFilter *g = index.grams()) {
      d.grams.usable = true;
      d.grams.buckets_held = g->buckets_held();
      d.grams.buckets_listed = g->buckets_listed();
    } else {
      d.grams.reason = index.grams_reason();
    }
    index.close();
  } catch (const Failure &f) {
    // A failed close lands here too, after usable may have been set.
    d.checked = false;
    d.slices.reason = d.grams.reason = std::string("not checked: ") + f.what();
  }
  return d;
}

}  // namespace sigindex::cli
