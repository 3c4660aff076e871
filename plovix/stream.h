// The glue between a link's stream 0 and the message layer, shared by the server and the
// client: a Writer over a stack stream writer, and the ready callback that feeds an incoming
// message stream.
#ifndef PLOVIX_STREAM_H_
#define PLOVIX_STREAM_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "plovix/compat.h"
#include "plovix/http.h"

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
// The ready callback holds `mutex` for its whole call; the reader is published under the same
// lock, so a callback that runs as soon as the stack has a block never sees it unset.
// Closing the message stream takes no lock: that is what releases a feed waiting inside it.
//
// Ownership: whoever holds the IncomingStream keeps the reader, and so the stream's delivery,
// alive; the ready callback refers to it only weakly, so that a stream nobody holds any more
// (its link gone, its response dropped) is freed rather than kept by its own callback.
struct IncomingStream {
  std::mutex mutex;                                 // the stream lock
  std::shared_ptr<rns::RawChannelReader> reader;    // GUARDED_BY(mutex)
  std::shared_ptr<CallbacksIO> message;             // constant after creation
};

// The incoming streams of one link, so that they can all be ended when the link closes: a
// message still arriving then can never complete, and its readers must not wait for it: it
// fails with IncompleteMessageError ("... link closed ..."), unless its body runs to the end
// of the input, which the end of the link completes.
//
// Thread safety: all methods are thread-safe.
class LinkStreams {
 public:
  // Remembers `stream`; when the link has closed already, fails its message at once.
  void add(const std::shared_ptr<IncomingStream>& stream);  // EXCLUDES(_mutex)
  // Ends the input of every stream still alive (CallbacksIO::end_input); later add()s fail
  // theirs at once. REQUIRES: runs on the link's executor (the link-closed callback), where no
  // ready call of these streams can run at the same time.
  void close_all();  // EXCLUDES(_mutex)
  // Forgets every stream without ending it (the owner closes the link on purpose and leaves
  // its streams to their readers); close_all() then does nothing.
  void forget_all();  // EXCLUDES(_mutex)

 private:
  std::mutex _mutex;  // guards the fields below
  std::vector<std::weak_ptr<IncomingStream>> _streams;  // GUARDED_BY(_mutex)
  bool _closed = false;                                  // GUARDED_BY(_mutex)
};

// A count of 0 closes the reader, then ends the input of the message stream ("stream ended").
// Otherwise reads `ready` bytes and writes them into the message stream (which parses them in
// this thread and may block), then flushes it. Malformed bytes fail the message stream, whose
// reader gets the error; later blocks are read and dropped.
// REQUIRES: the caller holds the stream lock.
void feed_block(std::size_t ready, rns::RawChannelReader& reader, CallbacksIO& message);

// Opens the stream-0 reader of `channel` for `stream`: every ready call takes the stream lock
// and runs feed_block, while the stream is still held by someone.
void open_reader(const std::shared_ptr<rns::Channel>& channel,
                 const std::shared_ptr<IncomingStream>& stream);

}  // namespace plovix::detail

#endif  // PLOVIX_STREAM_H_
