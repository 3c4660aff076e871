// libFuzzer target: arbitrary bytes fed into an incoming message stream, in blocks of arbitrary
// sizes, while a second thread reads it as a consumer does. Nothing may crash, hang or throw
// anything but the parser's, decode and value errors (and, to the reader of a message that
// failed, IncompleteMessageError), and:
//   - a message that the parser accepted to its end is read back whole (its length equals
//     the body bytes read);
//   - what was parsed can be sent again with sendto(), or sendto() refuses it with
//     std::invalid_argument before writing anything.
//
// Input: byte 0 chooses request or response parsing; byte 1 seeds the block sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "plovix/http.h"

namespace {

struct CountingWriter : plovix::Writer {
  std::size_t bytes = 0;
  std::size_t write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
};

template <class IO>
void run(std::string_view input, unsigned seed) {
  IO stream;
  std::string body;
  bool read_failed = false;  // written by the consumer, read after join()
  std::thread consumer([&] {
    try {
      for (std::string piece; !(piece = stream.read(1 + seed % 5000)).empty();) body += piece;
    } catch (const plovix::IncompleteMessageError&) {
      read_failed = true;  // the input failed to parse: the reader is told, after what arrived
    }
  });
  bool failed = false;
  std::size_t step = 1 + seed % 97;
  for (std::size_t at = 0; at < input.size() && !failed; at += step, step = 1 + (step * 31) % 211) {
    try {
      stream.write(input.substr(at, step));
    } catch (const plovix::HttpParserError&) {
      failed = true;
    } catch (const std::invalid_argument&) {  // UnicodeDecodeError
      failed = true;
    }
  }
  const bool complete = stream.callbacks().message_event().is_set() && !failed;
  stream.close();
  consumer.join();
  if (!stream.closed()) std::abort();
  if (complete && read_failed) std::abort();  // a whole message must read to its end
  if (complete) {
    try {
      if (stream.length() != body.size()) std::abort();
    } catch (const std::invalid_argument&) {
      // a content-length the parser accepted but int() does not: cannot happen
      std::abort();
    }
  }

  // Send what was parsed back out.
  plovix::HeaderList headers;
  for (const auto& [name, values] : stream.headers()) {
    if (name == "content-length" || name == "transfer-encoding") continue;
    for (const auto& value : values) headers.emplace_back(name, value);
  }
  CountingWriter out;
  try {
    if constexpr (std::is_same_v<IO, plovix::RequestIO>) {
      const std::string method = stream.method();
      plovix::Request(method.empty() ? "GET" : method, stream.url(), headers, body).sendto(out);
    } else {
      plovix::Response(stream.status(), stream.reason(), headers, body).sendto(out);
    }
  } catch (const std::invalid_argument&) {
    if (out.bytes != 0) std::abort();  // refused after writing
  } catch (const plovix::IncompleteMessageError&) {
    if (out.bytes != 0) std::abort();  // no head to send: the message failed before it
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    run<plovix::RequestIO>(input, data[1]);
  } else {
    run<plovix::ResponseIO>(input, data[1]);
  }
  return 0;
}
