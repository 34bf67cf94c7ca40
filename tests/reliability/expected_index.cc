/*
 * Keeps a model of what an index file should hold, fed with each call's result, and compares it
 * with the file's image and with query answers. Entries present at the start are tracked by
 * number, while later adds are kept in call order and found again by signature. A failed write
 * makes the model less certain instead of wrong: the checks then skip what can no longer be known.
 * Added texts need distinct signatures for the matching to be unambiguous.
 */
#include "tests/reliability/expected_index.h"

#include <algorithm>

#include "sigindex/sigindex.h"
#include "tests/reliability/candidates.h"

namespace sigindex::reliability {

void ExpectedIndex::start(const std::vector<std::string> &texts,
                          const std::vector<int32_t> &deleted) {
  start_.clear();
  for (const auto &t : texts) start_.push_back(Start{t, "", false, Mark::kLive});
  // Entry numbers start at 1 and the vector at 0; at() throws for a number outside the texts
  // given.
  for (int32_t n : deleted) start_.at(static_cast<size_t>(n - 1)).mark = Mark::kDeleted;
}

void ExpectedIndex::add(const std::string &text, int32_t result) {
  adds_.push_back(Add{text, result});
}

// A successful replace also makes a deleted entry live again and settles any earlier uncertainty
// about its text.
void ExpectedIndex::replace(int32_t entry, const std::string &text, int32_t result) {
  if (entry < 1 || entry > start_count()) return;  // refused with -7, or aimed past the start
  Start &e = start_[static_cast<size_t>(entry - 1)];
  if (result == SIGINDEX_OK) {
    e.replaced = text;
    e.uncertain = false;
    e.mark = Mark::kLive;
  } else {
    // The write may have stored all, part or none of the new signature.
    e.uncertain = true;
    // The new signature has its deleted mark clear, so a partial write may or may not have revived
    // the entry. A live entry stays live either way.
    if (e.mark == Mark::kDeleted) e.mark = Mark::kUnknown;
  }
}

// SIGINDEX_ERR_DELETED changes nothing in the model. Any other failure on a live entry leaves open
// whether the mark reached the file.
void ExpectedIndex::remove(int32_t entry, int32_t result) {
  if (entry < 1 || entry > start_count()) return;
  Start &e = start_[static_cast<size_t>(entry - 1)];
  if (result == SIGINDEX_OK) {
    e.mark = Mark::kDeleted;
  } else if (result != SIGINDEX_ERR_DELETED && e.mark == Mark::kLive) {
    e.mark = Mark::kUnknown;
  }
}

ExpectedIndex::Mark ExpectedIndex::mark_of(int32_t n) const {
  if (n <= start_count()) return start_[static_cast<size_t>(n - 1)].mark;
  return Mark::kLive;  // nothing here deletes an added entry
}

// Entries whose mark is unknown are left out, so the result holds only those that are surely live.
std::vector<int32_t> ExpectedIndex::live_entries(int32_t whole) const {
  std::vector<int32_t> live;
  for (int32_t n = 1; n <= whole; ++n) {
    if (n > start_count() || start_[static_cast<size_t>(n - 1)].mark == Mark::kLive)
      live.push_back(n);
  }
  return live;
}

// An empty result means the text is not known: a replace failed, or no recorded add has the
// signature found in the file.
std::string ExpectedIndex::text_of(int32_t n, const IndexImage &image) const {
  if (n <= start_count()) {
    const Start &e = start_[static_cast<size_t>(n - 1)];
    if (e.uncertain) return "";
    return e.replaced.empty() ? e.text : e.replaced;
  }
  const std::vector<uint8_t> sig = image.signature(n);
  for (const Add &a : adds_) {
    if (signature_of(a.text, settings_) == sig) return a.text;
  }
  return "";
}

::testing::AssertionResult ExpectedIndex::check_file(const IndexImage &image) const {
  if (!(image.settings == settings_))
    return ::testing::AssertionFailure() << "header settings changed";
  // Checked before the loop, which reads the signature of every starting entry from the image.
  if (image.whole < start_count()) {
    return ::testing::AssertionFailure()
           << "the file lost entries: " << image.whole << " of " << start_count();
  }
  for (int32_t n = 1; n <= start_count(); ++n) {
    const Start &e = start_[static_cast<size_t>(n - 1)];
    if (!e.uncertain) {
      const std::string &text = e.replaced.empty() ? e.text : e.replaced;
      if (image.signature(n) != signature_of(text, settings_)) {
        return ::testing::AssertionFailure()
               << "entry " << n << " no longer holds \"" << text << "\"";
      }
    }
    if (e.mark == Mark::kLive && image.deleted(n)) {
      return ::testing::AssertionFailure() << "entry " << n << " is marked deleted";
    }
    if (e.mark == Mark::kDeleted && !image.deleted(n)) {
      return ::testing::AssertionFailure() << "deleted entry " << n << " is live";
    }
  }
  // Added entries: a subsequence of the adds, in order, each returned number
  // holding its own text.
  size_t next = 0;
  // Say 3 entries at the start, then adds A returning 4, B failing and C returning 5. Entry 4
  // matches A; entry 5 skips B, which is allowed because B failed, and matches C. Had B returned a
  // number, the skip would be reported as a lost entry.
  for (int32_t k = start_count() + 1; k <= image.whole; ++k) {
    const std::vector<uint8_t> sig = image.signature(k);
    // Searching from next, never from the beginning, is what catches duplicates and entries out of
    // order.
    size_t j = next;
    while (j < adds_.size() && signature_of(adds_[j].text, settings_) != sig) ++j;
    if (j == adds_.size()) {
      return ::testing::AssertionFailure()
             << "entry " << k << " holds no text added after entry "
             << (next == 0 ? start_count() : k - 1) << " (a duplicate, a stranger or out of order)";
    }
    if (image.deleted(k))
      return ::testing::AssertionFailure() << "added entry " << k << " is marked deleted";
    for (size_t a = next; a < j; ++a) {
      if (adds_[a].result > 0) {
        return ::testing::AssertionFailure()
               << "add of \"" << adds_[a].text << "\" returned " << adds_[a].result
               << " but its text is not in the file";
      }
    }
    // A failed add may still have reached the file, so its text is accepted at any number that
    // keeps the order.
    if (adds_[j].result > 0 && adds_[j].result != k) {
      return ::testing::AssertionFailure() << "add of \"" << adds_[j].text << "\" returned "
                                           << adds_[j].result << " but the text is entry " << k;
    }
    next = j + 1;
  }
  // These adds matched no entry. With lost_tail_allowed_ and a file of 10 entries, an add that
  // returned 12 may be missing, but one that returned 9 may not, as the file reaches past its
  // number.
  for (size_t a = next; a < adds_.size(); ++a) {
    const int32_t r = adds_[a].result;
    if (r > 0 && (!lost_tail_allowed_ || r <= image.whole)) {
      return ::testing::AssertionFailure()
             << "add of \"" << adds_[a].text << "\" returned " << r << " but the file holds "
             << image.whole << " entries without it";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExpectedIndex::check_queries(const std::string &path,
                                                        const IndexImage &image) const {
  const int16_t h = sigindex_open(path.c_str(), 4, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (h < 0) return ::testing::AssertionFailure() << "read-only open gave " << h;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Keeps the first failure and ignores later ones, so the checks can run on and the handle is
  // still closed at the end.
  auto fail = [&](auto &&...parts) {
    if (result) {
      result = ::testing::AssertionFailure();
      (result << ... << parts);
    }
  };
  if (image.whole > 0) {
    // The empty signature makes every live entry a candidate.
    const Candidates all = walk_query(h, "x");
    if (all.error != 0) fail("the empty query gave ", all.error);
    for (int32_t n = 1; n <= image.whole; ++n) {
      // The binary search relies on ascending entries. A list out of order cannot pass, since
      // ascending_within is tested below.
      const bool found = std::binary_search(all.entries.begin(), all.entries.end(), n);
      const Mark m = mark_of(n);
      // An entry with an unknown mark may be found or not; neither is a failure.
      if (m == Mark::kLive && !found)
        fail("live entry ", n, " is not a candidate of the empty query");
      if (m == Mark::kDeleted && found) fail("deleted entry ", n, " is a candidate");
    }
    if (!all.ascending_within(image.whole)) fail("candidates not ascending or beyond the file");
    // The query of every entry's text, or of every stride-th one in a big
    // file, so that the check stays linear in practice.
    const int32_t stride = 1 + image.whole / 256;
    // At most 256 queries are made: 1000 entries give a stride of 4, so entries 1, 5, 9 up to 997
    // are tried. The loop stops at the first failure.
    for (int32_t n = 1; n <= image.whole && result; n += stride) {
      const std::string text = text_of(n, image);
      const Mark m = mark_of(n);
      if (text.empty() || m == Mark::kUnknown) continue;
      const Candidates c = walk_query(h, text);
      const bool found = std::binary_search(c.entries.begin(), c.entries.end(), n);
      if (c.error != 0) fail("the query of entry ", n, " gave ", c.error);
      // Only entry n's own presence and the order of the list are judged; other entries may be
      // candidates as well.
      if (m == Mark::kLive && !found) fail("the query of \"", text, "\" misses entry ", n);
      if (m == Mark::kDeleted && found) fail("the query of \"", text, "\" finds deleted entry ", n);
      if (!c.ascending_within(image.whole)) fail("candidates not ascending or beyond the file");
    }
  }
  const int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) fail("close of the read-only handle gave ", rc);
  return result;
}

}  // namespace sigindex::reliability
