#include "plovix/stream.h"

#include <algorithm>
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

namespace {

// Moves what the reader holds into the message, as far as it has room, then ends the message's
// input once the input ended and nothing is left. Never waits.
// REQUIRES: stream.reader is set.
void pump(IncomingStream& stream) REQUIRES(stream.mutex) {
  rns::RawChannelReader& reader = *stream.reader;
  CallbacksIO& message = *stream.message;
  for (;;) {
    const std::size_t available = reader.available();
    const std::size_t room = message.room();
    if (available == 0 || room == 0) break;
    message.feed(reader.read(std::min(available, room)));
  }
  message.flush();
  if (stream.input_end && !stream.input_ended && reader.available() == 0) {
    stream.input_ended = true;
    message.end_input(*stream.input_end);
  }
  if (stream.after_feed) stream.after_feed(stream);
}

}  // namespace

void end_stream_input(IncomingStream& stream, const std::string& cause) {
  rns::MutexLock lock(stream.mutex);
  if (!stream.input_end) stream.input_end = cause;
  if (stream.reader) {
    pump(stream);
  } else if (!stream.input_ended) {
    stream.input_ended = true;  // no reader: nothing was ever fed
    stream.message->end_input(cause);
  }
}

void LinkStreams::add(const std::shared_ptr<IncomingStream>& stream) {
  {
    rns::MutexLock lock(_mutex);
    if (!_closed) {
      std::erase_if(_streams, [](const auto& weak) { return weak.expired(); });
      _streams.push_back(stream);
      return;
    }
  }
  end_stream_input(*stream, "link closed");
}

void LinkStreams::close_all() {
  std::vector<std::weak_ptr<IncomingStream>> streams;
  {
    rns::MutexLock lock(_mutex);
    _closed = true;
    streams.swap(_streams);
  }
  for (const auto& weak : streams) {
    if (auto stream = weak.lock()) end_stream_input(*stream, "link closed");
  }
}

void LinkStreams::forget_all() {
  rns::MutexLock lock(_mutex);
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
  std::weak_ptr<IncomingStream> weak = stream;
  // A read freed room in the message: feed what the reader still holds.
  stream->message->set_room_callback([weak] {
    std::shared_ptr<IncomingStream> stream = weak.lock();
    if (!stream) return;
    rns::MutexLock lock(stream->mutex);
    if (stream->reader) pump(*stream);
  });
  rns::MutexLock lock(stream->mutex);
  stream->reader = rns::Buffer::create_reader(0, channel, [weak](std::size_t ready) {
    std::shared_ptr<IncomingStream> stream = weak.lock();
    if (!stream) return;  // nobody waits for this message any more
    rns::MutexLock lock(stream->mutex);
    if (ready == 0) {
      // Later data of this stream (after an EOF) is not part of the message.
      stream->reader->close();
      if (!stream->input_end) stream->input_end = "stream ended";
    }
    pump(*stream);
  });
}

}  // namespace plovix::detail
