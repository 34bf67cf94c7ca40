// dBase (.dbf) files read through shapelib: entry n is record n, its text is
// the chosen fields' values (leading and trailing blanks removed) joined by
// " | ", and a record marked deleted is a deleted entry.
#ifndef SIGINDEX_CLI_SOURCE_DBASE_FILE_H_
#define SIGINDEX_CLI_SOURCE_DBASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/io/file_access.h"
#include "cli/source/content_hash.h"
#include "cli/source/record_reader.h"

namespace sigindex::cli {

inline constexpr const char *kFieldSeparator = " | ";

// The dBase header: a fixed part of 32 bytes (record count at 4, header
// length at 8, record length at 10), a descriptor of 32 bytes for each field
// (its length at 16), and a terminator byte 0x0D.
inline constexpr size_t kDbaseFixedHeader = 32;
inline constexpr size_t kDbaseDescriptor = 32;
inline constexpr unsigned char kDbaseTerminator = 0x0D;
inline constexpr size_t kDbaseLongestHeader = 0xFFFF;

// What the header says, read directly to check the file and to hash its
// layout and records.
struct DbaseLayout {
  uint32_t record_count = 0;
  uint32_t header_length = 0;
  uint32_t record_length = 0;
  uint32_t field_count = 0;
};

class DbaseFile : public RecordReader {
 public:
  // Opens path; fails with "malformed dBase file" and the reason when its
  // header or size do not hold together.
  explicit DbaseFile(const std::string &path);
  ~DbaseFile() override;
  DbaseFile(const DbaseFile &) = delete;
  DbaseFile &operator=(const DbaseFile &) = delete;

  const DbaseLayout &layout() const { return layout_; }
  std::vector<std::string> field_names() const;
  // Indices of the named fields (case-insensitive), all fields when names is
  // empty. Fails naming a field the file does not have.
  void choose_fields(const std::vector<std::string> &names);
  // The chosen fields' names, as the file spells them.
  std::vector<std::string> chosen_field_names() const;

  uint64_t count() const override { return layout_.record_count; }
  std::string text(uint64_t n) override;
  bool deleted(uint64_t n) override;
  std::vector<std::pair<std::string, std::string>> fields(uint64_t n) override;

 protected:
  // The file that the path names now against the one opened.
  bool stamp_changed() const override;
  // The hash of the record area, read from the file the path names when that
  // is still the file opened.
  std::optional<uint64_t> hash_of_content() const override;

 private:
  std::string value(uint64_t n, int field);
  void check_read(uint64_t n) const;

  std::string path_;
  FileStamp opened_;  // of the file the path named once it was open
  void *handle_ = nullptr;  // DBFHandle
  DbaseLayout layout_;
  std::vector<std::string> names_;
  std::vector<int> chosen_;
};

// Feeds the records first..last-1 (0-based) of the dBase file of layout
// open as file to hash: their raw bytes, each record's deleted flag with
// them. Fails when the file is cut short.
void hash_dbase_records(const InputFile &file, const DbaseLayout &layout, uint64_t first,
                        uint64_t last, ContentHash &hash);

// Checks a dBase header against itself and the file before shapelib reads
// it: the descriptors end with their terminator, every field has a length,
// the header length is that of the descriptors, the record length is 1 (the
// deletion flag) + the fields' lengths, and the file holds every record.
// head: the file's first got bytes (all of the header when the file holds
// it); fails with "malformed dBase file" and the reason.
DbaseLayout check_dbase_header(const std::string &path, const unsigned char *head, size_t got,
                               uint64_t file_size);

// Reads and checks the header of a dBase file.
DbaseLayout read_dbase_layout(const std::string &path);

// True when path names a dBase file by its extension (.dbf, any case).
bool has_dbase_extension(const std::string &path);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_DBASE_FILE_H_
