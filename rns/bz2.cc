/*
 * Wraps libbz2's one-shot compressor and its streaming decompressor for whole in-memory buffers.
 * compress sizes its output for the worst case and then shrinks it to what libbz2 wrote.
 * decompress feeds all input at once into a buffer one byte past the caller's limit, and stops
 * when that buffer fills or a call makes no progress.
 */
#include "rns/bz2.h"

#include <bzlib.h>

#include <cassert>
#include <climits>
#include <stdexcept>

namespace rns::bz2 {

std::string compress(std::string_view data, int block_size) {
  assert(block_size >= 1 && block_size <= 9);
  // Capping at half of UINT_MAX keeps the size plus its 1% and 601-byte margin within unsigned
  // int, the length type libbz2 takes.
  if (data.size() > UINT_MAX / 2) throw std::length_error("bz2 input too large");
  // Worst case from the libbz2 manual: 1% larger plus 600 bytes.
  unsigned int out_len = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  std::string out(out_len, '\0');
  // The last two arguments are verbosity 0 and workFactor 0, which selects the library's default.
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &out_len, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), block_size, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bz2 compression failed");
  out.resize(out_len);
  return out;
}

std::optional<std::string> decompress(std::string_view data, size_t max_output) {
  // max_output must stay below UINT_MAX so that max_output + 1 still fits avail_out.
  if (data.size() > UINT_MAX || max_output > UINT_MAX - 1) return std::nullopt;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::nullopt;
  // One byte of room beyond the limit tells "exactly max_output" from "more than max_output".
  std::string out(max_output + 1, '\0');
  stream.next_in = const_cast<char*>(data.data());
  stream.avail_in = static_cast<unsigned int>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<unsigned int>(out.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    unsigned int in_before = stream.avail_in, out_before = stream.avail_out;
    rc = BZ2_bzDecompress(&stream);
    // BZ_OK with neither count moving means the input ran out mid-stream, and looping again would
    // spin forever.
    if (rc == BZ_OK && (stream.avail_out == 0 ||
                        (stream.avail_in == in_before && stream.avail_out == out_before))) {
      break;  // output limit reached, or no progress possible (truncated input)
    }
  }
  size_t produced = out.size() - stream.avail_out;
  BZ2_bzDecompressEnd(&stream);
  // A full buffer ends with BZ_OK and fails on rc. A stream ending at exactly max_output + 1 bytes
  // reports BZ_STREAM_END but fails on produced.
  if (rc != BZ_STREAM_END || produced > max_output) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace rns::bz2
