// bzip2 helpers for stream data messages: whole-buffer compression and bounded
// decompression over libbz2.
//
// Thread safety: pure functions, safe from any thread.
#ifndef RNS_BZ2_H_
#define RNS_BZ2_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rns::bz2 {

// One complete bzip2 stream of `data`, as Python's bz2.compress(data, compresslevel) makes it
// (same libbz2, same bytes). REQUIRES: 1 <= block_size <= 9.
std::string compress(std::string_view data, int block_size = 9);

// Decompresses the first bzip2 stream in `data` (bytes after its end are ignored).
// nullopt when the data is not a valid bzip2 stream, ends before the stream does, or would
// inflate to more than `max_output` bytes. Never reads or writes out of bounds on hostile input.
[[nodiscard]] std::optional<std::string> decompress(std::string_view data, size_t max_output);

}  // namespace rns::bz2

#endif  // RNS_BZ2_H_
