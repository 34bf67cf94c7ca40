/*
 * Reads dBase tables through shapelib, after checking the header itself. check_dbase_header proves
 * from the raw bytes that lengths, field descriptors and file size agree; only then does the
 * constructor let shapelib open the file, and it compares the two readings. Reads use record
 * numbers from 1 and the fields picked by choose_fields, while hashing goes around shapelib and
 * takes the record area straight from the file. The hooks pass the path and error text through two
 * globals shared by all DbaseFile objects, so opens and reads must not overlap between threads.
 */
#include "cli/source/dbase_file.h"

#include <shapefil.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/failure.h"
#include "cli/index/index_options.h"
#include "cli/io/file_access.h"
#include "engine/byte_order.h"

namespace sigindex::cli {
namespace {

// shapelib opens "<name without extension>.dbf" and looks for a ".cpg" code
// page file; these hooks open exactly the file the user named instead, no
// code page file, and keep shapelib's messages for our own one-line report.
std::string g_open_path;
// Holds the latest message from shapelib. Callers clear it before a call and look at it right
// after, so a leftover from an earlier failure is not blamed on the next record.
std::string g_last_error;

// Only the extension of name matters; its stem may differ from the user's file. The null result
// tells shapelib that there is no such file, as for the code page. A FILE pointer is what
// shapelib's default read, seek and close hooks work on.
SAFile open_hook(const char *name, const char *access) {
  const size_t length = std::strlen(name);
  if (length >= 4 && strcasecmp(name + length - 4, ".dbf") == 0) {
    return reinterpret_cast<SAFile>(std::fopen(g_open_path.c_str(), access));
  }
  return nullptr;
}

void error_hook(const char *message) { g_last_error = message; }

DBFHandle as_dbf(void *handle) { return static_cast<DBFHandle>(handle); }

[[noreturn]] void malformed(const std::string &path, const std::string &why) {
  fail(path, "malformed dBase file: " + why);
}

}  // namespace

// The length test comes first, since stepping back four characters from the end of a shorter name
// would leave the string.
bool has_dbase_extension(const std::string &path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".dbf") == 0;
}

// head holds the first got bytes of the file, and file_size is the size of all of it. Two fields
// of 10 and 5 bytes put the terminator at offset 96, so the header must be 97 bytes long and a
// record 1 + 15 = 16.
DbaseLayout check_dbase_header(const std::string &path, const unsigned char *head, size_t got,
                               uint64_t file_size) {
  if (got < kDbaseFixedHeader) malformed(path, "shorter than a dBase header");
  DbaseLayout layout;
  layout.record_count = get_le32(head + 4);
  layout.header_length = get_le16(head + 8);
  layout.record_length = get_le16(head + 10);
  // The field descriptors follow the fixed part, 32 bytes each, up to the
  // terminator. A field's length is byte 16 of its descriptor: shapelib reads
  // no other (a character field wider than 255 bytes, which keeps the high
  // byte in byte 17, makes the record length disagree below).
  size_t at = kDbaseFixedHeader;
  uint64_t fields_length = 0;
  uint32_t fields = 0;
  for (;;) {
    // The bound is tested before head[at] is read. A terminator needs just its own byte, while a
    // descriptor must be there with all 32.
    if (at >= got || (head[at] != kDbaseTerminator && got - at < kDbaseDescriptor)) {
      malformed(path, "the field descriptors end without their terminator (0x0D)");
    }
    if (head[at] == kDbaseTerminator) break;
    ++fields;
    const unsigned length = head[at + 16];
    if (length == 0) malformed(path, "field " + std::to_string(fields) + " has length 0");
    fields_length += length;
    at += kDbaseDescriptor;
  }
  if (fields == 0) malformed(path, "it has no fields");
  layout.field_count = fields;
  // 32 + 32 x fields + the terminator; Visual FoxPro tables (versions 0x30
  // to 0x32) keep a 263-byte backlink after it, within the header.
  const uint64_t described = at + 1;
  const bool backlink = head[0] >= 0x30 && head[0] <= 0x32 && layout.header_length == described + 263;
  if (layout.header_length != described && !backlink) {
    malformed(path, "header length " + std::to_string(layout.header_length) + " does not fit its " +
                        std::to_string(fields) + " field descriptors (" +
                        std::to_string(described) + " bytes)");
  }
  // The extra byte is the deletion flag at the start of each record.
  if (layout.record_length != 1 + fields_length) {
    malformed(path, "record length " + std::to_string(layout.record_length) +
                        " is not 1 + the lengths of its fields (" +
                        std::to_string(1 + fields_length) + ")");
  }
  // At most 2^32 - 1 records of at most 2^16 - 1 bytes: no product wraps.
  const uint64_t records = uint64_t{layout.record_count} * layout.record_length;
  // The header length is compared first, or the unsigned subtraction would wrap for a shorter
  // file. Extra bytes at the end are accepted, such as an end-of-file mark: with a header of 97
  // and 3 records of 16 bytes, 145 is the least size and 146 passes too.
  if (file_size < layout.header_length || file_size - layout.header_length < records) {
    malformed(path, "the header announces " + std::to_string(layout.record_count) + " records of " +
                        std::to_string(layout.record_length) + " bytes, but the file is only " +
                        std::to_string(file_size) + " bytes long");
  }
  if (layout.record_count > kMostEntries) malformed(path, "too many records for an index");
  return layout;
}

DbaseLayout read_dbase_layout(const std::string &path) {
  const FileFacts facts = require_readable_file(path, "dBase");
  InputFile file(path);
  // The header is at most 65,535 bytes long (its length is 16 bits): enough
  // to find the descriptors' terminator wherever the length says it is.
  std::vector<unsigned char> head(
      static_cast<size_t>(std::min<uint64_t>(facts.size, kDbaseLongestHeader + 1)));
  const size_t got = file.read_at(0, head.data(), head.size());
  return check_dbase_header(path, head.data(), got, facts.size);
}

// layout_ is filled in before the body runs, so a file with a bad header fails before shapelib
// touches it.
DbaseFile::DbaseFile(const std::string &path) : path_(path), layout_(read_dbase_layout(path)) {
  SAHooks hooks;
  SASetupDefaultHooks(&hooks);
  hooks.FOpen = open_hook;
  hooks.Error = error_hook;
  // Both globals must be set before the open, because shapelib calls the hooks from within it.
  g_open_path = path;
  g_last_error.clear();
  DBFHandle dbf = DBFOpenLL(path.c_str(), "rb", &hooks);
  if (dbf == nullptr)
    malformed(path, g_last_error.empty() ? "shapelib cannot read its header" : g_last_error);
  handle_ = dbf;
  // Values are read by shapelib's idea of the table and hashed by layout_, so the two have to
  // describe the same records.
  if (DBFGetFieldCount(dbf) != static_cast<int>(layout_.field_count) ||
      DBFGetRecordCount(dbf) != static_cast<int>(layout_.record_count) ||
      dbf->nRecordLength != static_cast<int>(layout_.record_length)) {
    malformed(path,
              "shapelib reads another field count, record count or length than the header holds");
  }
  for (int i = 0; i < dbf->nFields; ++i) {
    // Offset 0 is the deletion flag, so a field begins at 1 or later, and it may end exactly at
    // the record's end: offset 11 with size 5 fits a record of 16.
    if (dbf->panFieldOffset[i] < 1 ||
        dbf->panFieldOffset[i] + dbf->panFieldSize[i] > dbf->nRecordLength) {
      malformed(path, "field " + std::to_string(i + 1) + " lies outside the record");
    }
  }
  for (int i = 0; i < dbf->nFields; ++i) {
    char name[XBASE_FLDNAME_LEN_READ + 1] = {};
    DBFGetFieldInfo(dbf, i, name, nullptr, nullptr);
    // Names are added in shapelib's field order, so a position in names_ is also the field number
    // that chosen_ stores and value passes on.
    names_.emplace_back(name);
  }
  choose_fields({});
  opened_ = stamp_of_path(path);
}

// Looks the path up again, so another file put in its place can show as a change, not just an edit
// of the open one.
bool DbaseFile::stamp_changed() const { return !(stamp_of_path(path_) == opened_); }

// Gives no hash once the file's stamp differs from the one taken at opening, since layout_ may no
// longer describe it. The hash covers deletion flags along with field data, but neither the header
// nor bytes after the last record.
std::optional<uint64_t> DbaseFile::hash_of_content() const {
  const InputFile file(path_);
  if (!(file.stamp() == opened_)) return std::nullopt;
  ContentHash hash;
  hash_dbase_records(file, layout_, 0, layout_.record_count, hash);
  return hash.value();
}

// Takes records first up to but not including last, counted from 0; first must not exceed last, or
// the unsigned difference wraps. With a header of 97 and records of 16 bytes, 2 to 5 reads 48
// bytes from offset 129. hash is continued, not reset, so a prefix and then the rest give the same
// value as one pass.
void hash_dbase_records(const InputFile &file, const DbaseLayout &layout, uint64_t first,
                        uint64_t last, ContentHash &hash) {
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t offset = layout.header_length + first * layout.record_length;
  uint64_t left = (last - first) * layout.record_length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
    // A short read means that the file no longer holds the records its layout promises, so it
    // fails instead of hashing less.
    if (file.read_at(offset, buffer.data(), want) != want)
      fail(file.path(), "malformed dBase file: cut short");
    hash.update(buffer.data(), want);
    offset += want;
    left -= want;
  }
}

DbaseFile::~DbaseFile() {
  if (handle_ != nullptr) DBFClose(as_dbf(handle_));
}

std::vector<std::string> DbaseFile::field_names() const { return names_; }

// Keeps the order of names and any repeats, which sets the order in text and fields. An empty list
// selects every field.
void DbaseFile::choose_fields(const std::vector<std::string> &names) {
  const std::vector<std::string> &all = names_;
  chosen_.clear();
  if (names.empty()) {
    for (size_t i = 0; i < all.size(); ++i) chosen_.push_back(static_cast<int>(i));
    return;
  }
  for (const auto &want : names) {
    int found = -1;
    for (size_t i = 0; i < all.size(); ++i) {
      // The search runs on after a hit, so of several fields whose names differ only in case the
      // last is chosen.
      if (strcasecmp(all[i].c_str(), want.c_str()) == 0) found = static_cast<int>(i);
    }
    if (found < 0) {
      std::string list;
      for (const auto &n : all) list += (list.empty() ? "" : ", ") + n;
      fail(path_, "no field named '" + want + "' (the fields are " + list + ")");
    }
    chosen_.push_back(found);
  }
}

std::vector<std::string> DbaseFile::chosen_field_names() const {
  std::vector<std::string> out;
  for (int i : chosen_) out.push_back(names_[static_cast<size_t>(i)]);
  return out;
}

void DbaseFile::check_read(uint64_t n) const {
  if (!g_last_error.empty()) {
    fail(path_, "cannot read record " + std::to_string(n) + ": " + g_last_error);
  }
}

// n counts from 1 and shapelib from 0, hence n - 1. The error text is checked before the null
// pointer because it says more. shapelib reuses the buffer behind v, so the value is copied out on
// return.
std::string DbaseFile::value(uint64_t n, int field) {
  g_last_error.clear();
  const char *v = DBFReadStringAttribute(as_dbf(handle_), static_cast<int>(n - 1), field);
  check_read(n);
  if (v == nullptr) fail(path_, "cannot read record " + std::to_string(n));
  return v;
}

std::string DbaseFile::text(uint64_t n) {
  std::string out;
  for (size_t i = 0; i < chosen_.size(); ++i) {
    if (i > 0) out += kFieldSeparator;
    out += value(n, chosen_[i]);
  }
  // The engine takes NUL-terminated text.
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

// The flag is looked at only after check_read, since a record that could not be loaded says
// nothing about its deletion.
bool DbaseFile::deleted(uint64_t n) {
  g_last_error.clear();
  const int d = DBFIsRecordDeleted(as_dbf(handle_), static_cast<int>(n - 1));
  check_read(n);
  return d != 0;
}

// Reads the same chosen fields as text, but leaves each value whole and paired with its name
// instead of joined by the separator.
std::vector<std::pair<std::string, std::string>> DbaseFile::fields(uint64_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i : chosen_) out.emplace_back(names_[static_cast<size_t>(i)], value(n, i));
  return out;
}

}  // namespace sigindex::cli
