// Whole-file helpers for the storage folder: atomic replacement and bounded reads.
//
//   rns::write_file_atomically(dir + "/known_destinations", bytes);  // temp file + rename
//   std::optional<std::string> data = rns::read_file(path, 1 << 20);  // nullopt if unreadable
//
// Thread safety: safe from any thread; two writers of the same path each leave a complete file
// (the last rename wins).
#ifndef RNS_ATOMIC_FILE_H_
#define RNS_ATOMIC_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rns {

// Writes data to a new temporary file beside path (mode 0600, a unique name), flushes it to
// disk (unless `flush_to_disk` is false: for caches, whose loss in a crash costs nothing, as
// the flush costs about a millisecond) and renames it over path, so that readers see either
// the old or the new file, never a part. The directory must exist. False on any failure; the
// temporary file is then removed and an existing file at path is untouched.
bool write_file_atomically(const std::string& path, std::string_view data,
                           bool flush_to_disk = true);

// The whole content of the file at path; nullopt when it cannot be opened or read, is not a
// regular file, or is longer than max_size bytes. Anything but a regular file (a FIFO, a
// directory, a device, a socket; symbolic links are followed) is refused before it is opened,
// and the open itself never waits, so a FIFO is left untouched and never blocks the caller.
// When `why` is given, a failure stores the reason there ("Is a directory", "not a regular
// file", "longer than N bytes", or the system's text, e.g. "Permission denied").
[[nodiscard]] std::optional<std::string> read_file(const std::string& path, size_t max_size,
                                                   std::string* why = nullptr);

}  // namespace rns

#endif  // RNS_ATOMIC_FILE_H_
