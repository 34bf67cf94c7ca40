/*
 * Keeps one status line on standard error by returning to its start with a carriage return and
 * writing over it. update() passes through three gates, namely a terminal, a record count that is
 * a multiple of 1024 and enough elapsed time. The first drawing sets drawn_, and finish(), which
 * the destructor also runs, erases the line only if that flag is set.
 */
#include "cli/io/progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace sigindex::cli {
namespace {

constexpr auto kRedrawPause = std::chrono::milliseconds(250);
constexpr auto kQuietStart = std::chrono::milliseconds(500);  // short builds draw nothing

}  // namespace

Progress::Progress(std::string label)
    : label_(std::move(label)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_draw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t records, double fraction) {
  // The mask test comes before the clock is read, so most calls stay cheap; a caller that steps
  // over the multiples of 1024 draws nothing.
  if (!enabled_ || (records & 1023) != 0) return;
  const auto now = Clock::now();
  if (now - start_ < kQuietStart || now - last_draw_ < kRedrawPause) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(records) / seconds : 0;
  char left[32] = "?";
  // Time left is elapsed time scaled by the work remaining: 10 s at fraction 0.25 gives 10 * 0.75
  // / 0.25 = 30 s. Smaller fractions keep the "?", which also rules out dividing by zero.
  if (fraction > 0.001)
    std::snprintf(left, sizeof left, "%.0f s", seconds * (1 - fraction) / fraction);
  std::fprintf(stderr, "\r%s: %llu records, %.0f records/s, %s left, %3.0f%%  ", label_.c_str(),
               static_cast<unsigned long long>(records), rate, left, fraction * 100);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }
}

}  // namespace sigindex::cli
