#include "plovix/stream.h"

#include <cstdio>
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
  stream->message->close();
}

void LinkStreams::close_all() {
  std::vector<std::weak_ptr<IncomingStream>> streams;
  {
    std::scoped_lock lock(_mutex);
    _closed = true;
    streams.swap(_streams);
  }
  for (const auto& weak : streams) {
    if (auto stream = weak.lock()) stream->message->close();
  }
}

void LinkStreams::forget_all() {
  std::scoped_lock lock(_mutex);
  _streams.clear();
}

void feed_block(std::size_t ready, rns::RawChannelReader& reader, CallbacksIO& message) {
  if (ready == 0) {
    reader.close();
    message.close();
    return;
  }
  std::string data = reader.read(ready);
  message.write(data);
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
    try {
      feed_block(ready, *stream->reader, *stream->message);
    } catch (const std::exception& error) {
      // The message stream closed itself; its reader sees the end. Later blocks of this
      // stream are read and handed to the closed stream, which ignores them.
      std::fprintf(stderr, "Error while parsing an incoming message: %s\n", error.what());
    }
  });
}

}  // namespace plovix::detail
