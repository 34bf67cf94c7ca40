/*
 * Builds a SQLite full-text table with trigram tokens and counts matches in it, so that its times
 * and answers can be set beside sigindex's. build() writes a fresh database at path_ and closes it
 * again, so open() must come before the first count. count() turns a query and its match type into
 * one SQL statement, and match_only() uses a fixed one; both go through run_count on the shared
 * handle db_. A failed open, prepare or step there ends the process with exit code 2, so callers
 * have no error to handle.
 */
#include "bench/compare/fts5_runner.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

// The message is read from the connection, so db must still be open here. std::exit does not
// unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
  std::fprintf(stderr, "sigindex-compare: SQLite: %s: %s\n", what.c_str(),
               db ? sqlite3_errmsg(db) : "cannot open");
  std::exit(2);
}

void exec(sqlite3 *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sigindex-compare: SQLite: %s: %s\n", sql, message ? message : "?");
    std::exit(2);
  }
}

// The settings that make FTS5 as fast as it can be here: no journal, no
// syncs, the whole database mapped and a large page cache.
void tune(sqlite3 *db) {
  exec(db, "PRAGMA journal_mode=OFF");
  exec(db, "PRAGMA synchronous=OFF");
  // 4294967296 is 4 * 1024^3 bytes, 4 GB.
  exec(db, "PRAGMA mmap_size=4294967296");
  // A negative cache_size is in KiB, not pages: 524288 KiB is 512 MB.
  exec(db, "PRAGMA cache_size=-524288");
  exec(db, "PRAGMA temp_store=MEMORY");
}

// A phrase for MATCH: the text in double quotes, inner quotes doubled.
std::string phrase(const std::string &text) {
  // For example, say "hi" becomes "say ""hi""". Inside the quotes, words such as AND and signs
  // such as * lose their meaning as MATCH operators.
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// A LIKE pattern (with ESCAPE '\') that matches the text literally.
std::string like_literal(const std::string &text) {
  // For example, 50%_a becomes 50\%\_a. The backslash must be escaped too, or it would swallow the
  // character after it.
  std::string out;
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::vector<std::string> split_words(const char *query) {
  std::vector<std::string> words;
  const char *p = query;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    const size_t n = std::strcspn(p, " \t");
    words.emplace_back(p, n);
    p += n;
  }
  return words;
}

}  // namespace

Fts5Runner::Fts5Runner(const std::vector<std::string> &texts, std::string path)
    : texts_(texts), path_(std::move(path)) {}

Fts5Runner::~Fts5Runner() { close(); }

void Fts5Runner::close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

Fts5Runner::BuildTimes Fts5Runner::build() {
  close();
  // A file from a former run must go, since CREATE VIRTUAL TABLE fails when the table exists.
  // Removing a missing file is no error.
  std::filesystem::remove(path_);
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) fail(db_, "open " + path_);
  tune(db_);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  exec(db_, "CREATE VIRTUAL TABLE records USING fts5(text, tokenize='trigram')");
  exec(db_, "BEGIN");
  sqlite3_stmt *insert = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO records(text) VALUES (?1)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    fail(db_, "prepare insert");
  }
  for (const std::string &text : texts_) {
    // SQLITE_STATIC makes SQLite use the string's own bytes without a copy, which holds because
    // texts_ is not changed during the loop.
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(db_, "insert");
    // A statement that has been stepped must be reset before it can take the next text.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db_, "COMMIT");
  const auto inserted = Clock::now();
  // An insert into the column named after the table is a command to FTS5 and adds no row.
  exec(db_, "INSERT INTO records(records) VALUES ('optimize')");
  const auto optimized = Clock::now();
  close();
  return BuildTimes{std::chrono::duration<double>(inserted - start).count(),
                    std::chrono::duration<double>(optimized - inserted).count()};
}

void Fts5Runner::open() {
  close();
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail(db_, "open " + path_);
  }
  // Both settings belong to a connection, not to the file, so those made in build() are gone by
  // now.
  exec(db_, "PRAGMA mmap_size=4294967296");
  exec(db_, "PRAGMA cache_size=-524288");
}

int64_t Fts5Runner::run_count(const std::string &sql, const std::vector<std::string> &params) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(db_, sql);
  for (size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  // count(*) without GROUP BY gives one row even when nothing matches, so any other result is an
  // error.
  if (sqlite3_step(stmt) != SQLITE_ROW) fail(db_, sql);
  const int64_t n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

int64_t Fts5Runner::count(const char *query, int16_t type, std::string *sql_used) {
  const std::string q(query);
  std::string sql;
  std::vector<std::string> params;
  switch (type) {
    case SIGINDEX_MATCH_PREFIX:
      sql = "SELECT count(*) FROM records WHERE text LIKE ?1 ESCAPE '\\'";
      params.push_back(like_literal(q) + "%");
      break;
    case SIGINDEX_MATCH_SUFFIX:
      sql = "SELECT count(*) FROM records WHERE text LIKE ?1 ESCAPE '\\'";
      params.push_back("%" + like_literal(q));
      break;
    case SIGINDEX_MATCH_SUBSTRING:
      if (q.size() >= 3) {
        sql = "SELECT count(*) FROM records WHERE records MATCH ?1";
        params.push_back(phrase(q));
      } else {
        sql = "SELECT count(*) FROM records WHERE text LIKE ?1 ESCAPE '\\'";
        params.push_back("%" + like_literal(q) + "%");
      }
      break;
    case SIGINDEX_MATCH_ALL_WORDS: {
      // Words of three characters or more go to MATCH as phrases joined by
      // AND; shorter ones become LIKE terms.
      std::string match;
      std::vector<std::string> likes;
      for (const std::string &word : split_words(query)) {
        if (word.size() >= 3) {
          if (!match.empty()) match += " AND ";
          match += phrase(word);
        } else {
          likes.push_back("%" + like_literal(word) + "%");
        }
      }
      sql = "SELECT count(*) FROM records WHERE ";
      bool first = true;
      if (!match.empty()) {
        sql += "records MATCH ?1";
        params.push_back(match);
        first = false;
      }
      for (const std::string &like : likes) {
        if (!first) sql += " AND ";
        // Pushing first makes the list's size the placeholder's number: for "st john", the phrase
        // for john is ?1 and the pattern %st% is ?2.
        params.push_back(like);
        sql += "text LIKE ?" + std::to_string(params.size()) + " ESCAPE '\\'";
        first = false;
      }
      if (first) return 0;  // a query without words matches nothing
      break;
    }
    default:
      return 0;
  }
  // Skips the 6 characters of "WHERE " to keep the condition alone. The early returns above leave
  // sql_used as it was.
  if (sql_used != nullptr) *sql_used = sql.substr(sql.find("WHERE ") + 6);
  return run_count(sql, params);
}

int64_t Fts5Runner::match_only(const char *query) {
  return run_count("SELECT count(*) FROM records WHERE records MATCH ?1", {phrase(query)});
}

Fts5Sizes Fts5Runner::sizes() {
  Fts5Sizes s;
  s.file_bytes = static_cast<int64_t>(std::filesystem::file_size(path_));
  sqlite3_stmt *stmt = nullptr;
  // dbstat is an optional part of SQLite; without it the split is unknown.
  if (sqlite3_prepare_v2(db_, "SELECT sum(pgsize) FROM dbstat WHERE name = 'records_content'", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    // content_bytes keeps its -1 when the statement cannot be prepared.
    if (sqlite3_step(stmt) == SQLITE_ROW) s.content_bytes = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  return s;
}

}  // namespace sigindex::bench
