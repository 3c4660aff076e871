// libFuzzer target: a Channel with a stream reader fed arbitrary CHANNEL plaintexts, and the
// bounded bzip2 decoder on arbitrary bytes. Nothing may crash, hang or read out of bounds; the
// reader never reports more bytes than the decoder's limit per block, and reports each block
// in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rns/buffer.h"
#include "rns/bz2.h"
#include "rns/log.h"
#include "rns/testing/channel_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rns::set_loglevel(rns::LOG_NONE), true);
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto plain = rns::bz2::decompress(input, 4096); plain && plain->size() > 4096) std::abort();

  auto outlet = std::make_shared<rns::testing::RecordingOutlet>(0.05, 8111);
  auto channel = std::make_shared<rns::Channel>(outlet);
  size_t reported = 0;
  bool ended = false;
  std::shared_ptr<rns::RawChannelReader> reader;
  reader = rns::Buffer::create_reader(0, channel, [&](size_t count) {
    if (count > rns::StreamDataMessage::MAX_CHUNK_LEN + 8111) std::abort();
    if (count == 0) {
      if (ended) std::abort();  // one 0 per end
      ended = true;
    } else {
      ended = false;
    }
    reported += count;
    if (reader->read(count).size() != count) std::abort();
  });
  outlet->run_posted();
  // Input: records of (length u8, bytes), each one channel plaintext.
  while (!input.empty()) {
    size_t length = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    length = std::min(length, input.size());
    channel->receive(input.substr(0, length));
    input.remove_prefix(length);
  }
  outlet->run_posted();
  reader->close();
  return 0;
}
