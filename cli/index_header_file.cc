#include "cli/index_header_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/byte_order.h"
#include "cli/failure.h"
#include "cli/file_access.h"

namespace sigindex::cli {

IndexHeaderValues decode_index_header(const unsigned char *bytes) {
  IndexHeaderValues h;
  h.entry_count = static_cast<int32_t>(get_le32(bytes + 0));
  h.sig_size = static_cast<int32_t>(get_le32(bytes + 4));
  h.sig_shift = static_cast<int32_t>(get_le32(bytes + 8));
  h.fold_case = get_le16(bytes + 12);
  h.char_mode = get_le16(bytes + 14);
  h.use_pair_table = get_le16(bytes + 16);
  return h;
}

IndexHeaderValues read_index_header(const std::string &path) {
  require_readable_file(path, "index");
  InputFile file(path);
  unsigned char bytes[kIndexHeaderBytes];
  if (file.read_at(0, bytes, sizeof bytes) != sizeof bytes) {
    fail(path, "not an index: the file is shorter than the 512-byte index header");
  }
  return decode_index_header(bytes);
}

std::string header_problem(const IndexHeaderValues &h) {
  if (h.sig_size != 16 && h.sig_size != 32 && h.sig_size != 64) {
    return "signature size " + std::to_string(h.sig_size) + " is not 16, 32 or 64";
  }
  if ((1 << h.sig_shift) != h.sig_size || h.sig_shift < 4 || h.sig_shift > 6) {
    return "signature shift " + std::to_string(h.sig_shift) + " does not match signature size " +
           std::to_string(h.sig_size);
  }
  if (h.entry_count < 0) return "entry count " + std::to_string(h.entry_count) + " is negative";
  if (h.char_mode == 0) return "character mode 0 is never written";
  const bool table_expected = h.sig_size == 32 && h.fold_case != 0;
  if ((h.use_pair_table != 0) != table_expected) {
    return std::string("pair table flag ") + (h.use_pair_table != 0 ? "set" : "clear") +
           " does not go with signature size " + std::to_string(h.sig_size) + " and fold case " +
           (h.fold_case != 0 ? "on" : "off");
  }
  return {};
}

IndexHeaderValues require_index_file(const std::string &path) {
  const FileFacts facts = require_readable_file(path, "index");
  const IndexHeaderValues h = read_index_header(path);
  const std::string problem = header_problem(h);
  if (!problem.empty()) fail(path, "not an index: " + problem);
  const uint64_t needed =
      kIndexHeaderBytes + static_cast<uint64_t>(h.entry_count) * static_cast<uint64_t>(h.sig_size);
  if (facts.size < needed) {
    fail(path,
         "damaged index: the header counts " + std::to_string(h.entry_count) +
             " entries but the file holds only " +
             std::to_string((facts.size - kIndexHeaderBytes) / static_cast<uint64_t>(h.sig_size)) +
             " (run 'sigindex check')");
  }
  return h;
}

IndexOptions options_of(const IndexHeaderValues &h) {
  IndexOptions o;
  o.size_code = h.sig_size == 16 ? 1 : h.sig_size == 32 ? 2 : 3;
  o.fold_case = h.fold_case != 0;
  o.char_mode = h.char_mode == 1 ? 1 : 2;
  return o;
}

void write_index_count(const std::string &path, int32_t count) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    fail(path, std::string("cannot open to restore the entry count: ") + std::strerror(errno));
  unsigned char bytes[4];
  put_le32(bytes, static_cast<uint32_t>(count));
  const ssize_t n = ::pwrite(fd, bytes, sizeof bytes, 0);
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    fail(path, std::string("cannot restore the entry count: ") + std::strerror(error));
  }
}

}  // namespace sigindex::cli
