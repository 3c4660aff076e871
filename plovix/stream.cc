#include "plovix/stream.h"

#include <exception>
#include <string>

#include "rns/buffer.h"

namespace plovix::detail {

StreamWriter::StreamWriter(std::shared_ptr<rns::RawChannelWriter> writer)
    : _writer(std::move(writer)) {}

std::size_t StreamWriter::write(std::string_view data) {
  _writer->write(data);
  return data.size();
}

void StreamWriter::flush() { _writer->flush(); }

void StreamWriter::close() { _writer->close(); }

void LinkStreams::add(const std::shared_ptr<IncomingStream>& stream) {
  {
    std::scoped_lock lock(_mutex);
    if (!_closed) {
      std::erase_if(_streams, [](const auto& weak) { return weak.expired(); });
      _streams.push_back(stream);
      return;
    }
  }
  // The link closed before this stream existed: its message can never arrive.
  stream->message->fail(std::make_exception_ptr(stream->message->incomplete_error("link closed")));
}

void LinkStreams::close_all() {
  std::vector<std::weak_ptr<IncomingStream>> streams;
  {
    std::scoped_lock lock(_mutex);
    _closed = true;
    streams.swap(_streams);
  }
  for (const auto& weak : streams) {
    // Runs on the link's executor, as the ready calls do, so no feed runs meanwhile.
    if (auto stream = weak.lock()) stream->message->end_input("link closed");
  }
}

void LinkStreams::forget_all() {
  std::scoped_lock lock(_mutex);
  _streams.clear();
}

void feed_block(std::size_t ready, rns::RawChannelReader& reader, CallbacksIO& message) {
  if (ready == 0) {
    reader.close();
    message.end_input("stream ended");
    return;
  }
  std::string data = reader.read(ready);
  try {
    message.write(data);
  } catch (const std::exception&) {
    // The message stream failed on these bytes: its reader gets the error.
  }
  message.flush();
}

void open_reader(const std::shared_ptr<rns::Channel>& channel,
                 const std::shared_ptr<IncomingStream>& stream) {
  std::scoped_lock lock(stream->mutex);
  std::weak_ptr<IncomingStream> weak = stream;
  stream->reader = rns::Buffer::create_reader(0, channel, [weak](std::size_t ready) {
    std::shared_ptr<IncomingStream> stream = weak.lock();
    if (!stream) return;  // nobody waits for this message any more
    std::scoped_lock lock(stream->mutex);
    feed_block(ready, *stream->reader, *stream->message);
  });
}

}  // namespace plovix::detail
