// The glue between a link's stream 0 and the message layer, shared by the server and the
// client: a Writer over a stack stream writer, and the ready callback that feeds an incoming
// message stream.
#ifndef PLOVIX_STREAM_H_
#define PLOVIX_STREAM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plovix/compat.h"
#include "plovix/http.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace rns {
class Channel;
class RawChannelReader;
class RawChannelWriter;
}  // namespace rns

namespace plovix::detail {

// A Writer over a stream writer of the stack. write() returns data.size() once the stack has
// taken the bytes; it may block while the channel's window is full.
//
// Thread safety: as the stack's writer (all methods thread-safe).
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::shared_ptr<rns::RawChannelWriter> writer);
  std::size_t write(std::string_view data) override;
  void flush() override;
  void close();

 private:
  const std::shared_ptr<rns::RawChannelWriter> _writer;
};

// One incoming stream of a link: its reader and the message stream it feeds, with the stream
// lock that keeps the blocks of the stream in order.
//
// The feed never waits: a ready call (on the link's executor, which may serve other links too)
// moves from the stack's reader into the message stream only as many bytes as the message has
// room for, and leaves the rest in the reader; the message's room callback, run on the
// consuming thread after a read, takes the stream lock and moves more. So a consumer that does
// not read holds at most the message's ring (and one block in passing) in this layer, and the
// stack's reader holds the rest (the stack bounds what it holds per link).
//
// The reader is published under the stream lock, so a callback that runs as soon as the stack
// has a block never sees it unset.
//
// Ownership: whoever holds the IncomingStream keeps the reader, and so the stream's delivery,
// alive; the ready and room callbacks refer to it only weakly, so that a stream nobody holds
// any more (its link gone, its response dropped) is freed rather than kept by its own callback.
struct IncomingStream {
  std::shared_ptr<CallbacksIO> message;  // constant after creation
  // The stream lock: keeps the blocks in order while they are fed. Feeding writes into the
  // message's ring, so this lock comes first.
  rns::Mutex mutex ACQUIRED_BEFORE(message->buffer().mutex());
  std::shared_ptr<rns::RawChannelReader> reader GUARDED_BY(mutex);
  // Why the input ended ("stream ended", "link closed"), once it has; the message's input is
  // ended only when every byte the reader held has been fed.
  std::optional<std::string> input_end GUARDED_BY(mutex);
  bool input_ended GUARDED_BY(mutex) = false;  // end_input was called
  // Optional, set before open_reader() and constant after: runs at the end of every feed (in
  // the stack's thread when bytes arrive, in a reading thread when a read made room), with the
  // stream lock held. It sees where the message stands and whether the reader still holds
  // bytes; the owner's dispatch and time-outs hang on it. It must not take the stream lock.
  std::function<void(IncomingStream& stream)> after_feed;
};

// Ends the input of `stream` for `cause`: what the reader still holds is fed first (now, or by
// later reads), then the message's input ends. Takes the stream lock; never waits otherwise.
void end_stream_input(IncomingStream& stream, const std::string& cause)
    EXCLUDES(stream.mutex);

// The incoming streams of one link, so that they can all be ended when the link closes: a
// message still arriving then can never complete, and its readers must not wait for it: it
// fails with IncompleteMessageError ("... link closed ..."), unless its body runs to the end
// of the input, which the end of the link completes. Bytes that arrived before the link
// closed are still delivered first.
//
// Thread safety: all methods are thread-safe.
class LinkStreams {
 public:
  // Remembers `stream`; when the link has closed already, ends its input at once.
  void add(const std::shared_ptr<IncomingStream>& stream) EXCLUDES(_mutex);
  // Ends the input of every stream still alive ("link closed"); later add()s end theirs at once.
  void close_all() EXCLUDES(_mutex);
  // Forgets every stream without ending it (the owner closes the link on purpose and leaves
  // its streams to their readers); close_all() then does nothing.
  void forget_all() EXCLUDES(_mutex);

 private:
  rns::Mutex _mutex;  // guards the fields below; never held while a stream lock is taken
  std::vector<std::weak_ptr<IncomingStream>> _streams GUARDED_BY(_mutex);
  bool _closed GUARDED_BY(_mutex) = false;
};

// Blocking feed, for a caller with a thread of its own: a count of 0 closes the reader, then
// ends the input of the message stream ("stream ended"). Otherwise reads `ready` bytes and
// writes them into the message stream (which parses them in this thread and may block), then
// flushes it. Malformed bytes fail the message stream, whose reader gets the error; later
// blocks are read and dropped. REQUIRES: the caller holds the stream lock.
void feed_block(std::size_t ready, rns::RawChannelReader& reader, CallbacksIO& message);

// Opens the stream-0 reader of `channel` for `stream` and feeds its message without ever
// waiting (see IncomingStream), while the stream is still held by someone. The end of the
// peer's stream ends the message's input ("stream ended").
void open_reader(const std::shared_ptr<rns::Channel>& channel,
                 const std::shared_ptr<IncomingStream>& stream);

}  // namespace plovix::detail

#endif  // PLOVIX_STREAM_H_
