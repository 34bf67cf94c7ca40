// Many processes on one shared index: each adds its entries, retrying when
// another holds a lock (-20); some replace and delete their own entries,
// the others query all the while. Afterwards every entry is in the file
// exactly once, at the number its add returned, the header's count equals
// the whole signatures, no reader saw a candidate beyond the file, and each
// process's query for its own texts finds exactly its live entries.
//
// Sizes: --processes=8 --adds=2000 (per process) --seed=N.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/candidates.h"
#include "tests/reliability/entry_texts.h"
#include "tests/reliability/index_image.h"
#include "tests/reliability/test_arguments.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

constexpr int16_t kSizeCode = 1;  // 16-byte signatures
constexpr int32_t kSigSize = 16;

std::string own_query(int p) { return "proc" + std::to_string(p) + " "; }

std::string entry_text(int p, int seq, const char *suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "proc%d seq%05d %s", p, seq, suffix);
  return buf;
}

// After a -20 a process waits a little before it tries again, as an
// application would, rather than spinning on the lock.
void back_off(std::mt19937_64 &random) { ::usleep(static_cast<useconds_t>(20 + random() % 200)); }

int32_t whole_entries(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int32_t>((st.st_size - 512) / kSigSize);
}

// One process's work. Every result goes to its log, one line each:
//   A <entry> <text>   an add returned <entry>
//   R <entry> <text>   a replace of <entry> succeeded
//   D <entry>          a delete of <entry> succeeded
//   Z <retries> <queries> <candidates seen>
//   X <message>        the process gave up
int child_main(const std::string &index, const std::string &log_path, int p, int adds,
               uint64_t seed, int start_fd) {
  std::FILE *log = std::fopen(log_path.c_str(), "w");
  if (log == nullptr) return 3;
  auto give_up = [&](const std::string &why) {
    std::fprintf(log, "X %s\n", why.c_str());
    std::fclose(log);
    return 4;
  };
  char go;
  if (::read(start_fd, &go, 1) < 0) return give_up("no start");
  std::mt19937_64 random(seed * 1000 + static_cast<uint64_t>(p));
  int64_t retries = 0, queries = 0, seen = 0;
  int16_t h;
  // Open reads the header under the header lock, which a writer may hold.
  while ((h = sigindex_open(index.c_str(), 1, 0)) == SIGINDEX_ERR_LOCK) {
    ++retries;
    back_off(random);
  }
  if (h < 0) return give_up("open gave " + std::to_string(h));
  if (!fts_handle_slot(h).shared) return give_up("the handle is not shared");
  const bool modifies = p % 2 == 0;
  std::vector<int32_t> live;  // own entries not deleted
  const std::string query = own_query(p);
  for (int seq = 0; seq < adds; ++seq) {
    const std::string text = entry_text(p, seq, "added");
    int32_t r;
    while ((r = sigindex_add(h, text.c_str())) == SIGINDEX_ERR_LOCK) {
      ++retries;
      back_off(random);
    }
    if (r < 1) return give_up("add of seq " + std::to_string(seq) + " gave " + std::to_string(r));
    std::fprintf(log, "A %d %s\n", r, text.c_str());
    live.push_back(r);
    if (modifies && random() % 8 == 0 && live.size() > 1) {
      const size_t pick = random() % live.size();
      const int32_t entry = live[pick];
      if (random() % 2 == 0) {
        const std::string replaced = entry_text(p, seq, "replaced");
        int16_t rc;
        while ((rc = sigindex_replace(h, replaced.c_str(), entry)) == SIGINDEX_ERR_LOCK) {
          ++retries;
          back_off(random);
        }
        if (rc != SIGINDEX_OK)
          return give_up("replace of " + std::to_string(entry) + " gave " + std::to_string(rc));
        std::fprintf(log, "R %d %s\n", entry, replaced.c_str());
      } else {
        int16_t rc;
        while ((rc = sigindex_delete(h, entry)) == SIGINDEX_ERR_LOCK) {
          ++retries;
          back_off(random);
        }
        if (rc != SIGINDEX_OK)
          return give_up("delete of " + std::to_string(entry) + " gave " + std::to_string(rc));
        std::fprintf(log, "D %d\n", entry);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      }
    }
    if (!modifies && seq % 16 == 0) {
      // A reader's scan: candidates ascend and never lie beyond the file.
      int16_t rc;
      while ((rc = sigindex_set_query(h, query.c_str())) == SIGINDEX_ERR_LOCK) {
        ++retries;
        back_off(random);
      }
      if (rc != SIGINDEX_OK) return give_up("set_query gave " + std::to_string(rc));
      ++queries;
      int32_t previous = 0;
      for (;;) {
        const int32_t c = sigindex_next_candidate(h);
        if (c == 0) break;
        if (c < 0) return give_up("next_candidate gave " + std::to_string(c));
        const int32_t whole = whole_entries(index);
        if (c <= previous || c > whole) {
          return give_up("candidate " + std::to_string(c) + " after " + std::to_string(previous) +
                         " with " + std::to_string(whole) + " entries in the file");
        }
        previous = c;
        ++seen;
      }
    }
  }
  const int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) return give_up("close gave " + std::to_string(rc));
  std::fprintf(log, "Z %lld %lld %lld\n", static_cast<long long>(retries),
               static_cast<long long>(queries), static_cast<long long>(seen));
  std::fclose(log);
  return 0;
}

struct Entry {
  int process = -1;
  std::string text;
  bool deleted = false;
};

TEST(ManyProcesses, SharedWritersAndReadersKeepEveryEntryAtItsNumber) {
  const int processes = static_cast<int>(test_argument("processes", 8));
  const int adds = static_cast<int>(test_argument("adds", 2000));
  const uint64_t seed = static_cast<uint64_t>(test_argument("seed", 8));
  SCOPED_TRACE("seed " + std::to_string(seed));
  sigindex::testing::TempDir dir;
  const std::string index = dir.file("shared.idx");
  int16_t h = sigindex_create(index.c_str(), 1, kSizeCode, 1, 1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);

  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      _exit(child_main(index, dir.file("log" + std::to_string(p)), p, adds, seed, start[0]));
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  const auto begin = std::chrono::steady_clock::now();
  ::close(start[1]);  // every child starts at once
  for (int p = 0; p < processes; ++p) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[static_cast<size_t>(p)], &status, 0),
              children[static_cast<size_t>(p)]);
    EXPECT_TRUE(WIFEXITED(status)) << "process " << p << " died of signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "process " << p << " failed";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  // What the processes report.
  std::map<int32_t, Entry> entries;
  int64_t retries = 0, queries = 0, seen = 0;
  for (int p = 0; p < processes; ++p) {
    std::ifstream in(dir.file("log" + std::to_string(p)));
    std::string line;
    bool finished = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      char kind;
      fields >> kind;
      if (kind == 'X') ADD_FAILURE() << "process " << p << ": " << line.substr(2);
      if (kind == 'Z') {
        int64_t r, q, s;
        fields >> r >> q >> s;
        retries += r;
        queries += q;
        seen += s;
        finished = true;
        continue;
      }
      int32_t n = 0;
      fields >> n;
      std::string text;
      std::getline(fields >> std::ws, text);
      if (kind == 'A') {
        const bool fresh = entries.emplace(n, Entry{p, text, false}).second;
        EXPECT_TRUE(fresh) << "entry " << n << " was returned by two adds";
      } else if (kind == 'R' || kind == 'D') {
        auto it = entries.find(n);
        ASSERT_TRUE(it != entries.end()) << line;
        EXPECT_EQ(it->second.process, p) << "process " << p << " changed another's entry";
        if (kind == 'R') {
          it->second.text = text;
          it->second.deleted = false;
        } else {
          it->second.deleted = true;
        }
      }
    }
    EXPECT_TRUE(finished) << "process " << p << " did not finish its log";
  }
  const int64_t total = static_cast<int64_t>(processes) * adds;
  std::printf(
      "[load] %d processes x %d adds: %.0f adds per second, %lld retries on -20, %lld queries "
      "saw %lld candidates\n",
      processes, adds, static_cast<double>(total) / seconds, static_cast<long long>(retries),
      static_cast<long long>(queries), static_cast<long long>(seen));
  RecordProperty("adds_per_second",
                 std::to_string(static_cast<int64_t>(static_cast<double>(total) / seconds)));
  RecordProperty("retries", std::to_string(retries));

  // The file, as it is: shared handles keep its header current.
  const IndexImage image = read_index_image(index);
  EXPECT_TRUE(count_matches_file(image));
  ASSERT_EQ(image.whole, total) << "entries in the file";
  ASSERT_EQ(static_cast<int64_t>(entries.size()), total) << "entries the adds returned";
  const IndexSettings settings = created_settings(kSizeCode, 1, 1);
  for (const auto &[n, e] : entries) {
    ASSERT_GE(n, 1);
    ASSERT_LE(n, image.whole);
    EXPECT_EQ(image.signature(n), signature_of(e.text, settings))
        << "entry " << n << " lost \"" << e.text << "\"";
    EXPECT_EQ(image.deleted(n), e.deleted) << "entry " << n;
  }

  // Each process's query finds exactly its live entries.
  h = sigindex_open(index.c_str(), 4, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  ASSERT_GE(h, 0);
  for (int p = 0; p < processes; ++p) {
    const std::string query = own_query(p);
    std::vector<int32_t> expected;
    for (const auto &[n, e] : entries) {
      if (e.process == p && !e.deleted) expected.push_back(n);
    }
    const Candidates c = walk_query(h, query);
    EXPECT_EQ(c.error, 0);
    std::vector<int32_t> confirmed;
    for (int32_t n : c.entries) {
      const auto it = entries.find(n);
      ASSERT_TRUE(it != entries.end());
      if (sigindex_verify(h, it->second.text.c_str(), query.c_str(), SIGINDEX_MATCH_SUBSTRING) == 1)
        confirmed.push_back(n);
    }
    EXPECT_EQ(confirmed, expected) << "the query of process " << p;
  }
  EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
  EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
}

}  // namespace
}  // namespace sigindex::reliability
