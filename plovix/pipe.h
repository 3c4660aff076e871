// PipeIO: fixed-size ring buffer. writes block when full. good for backpressure.
// ("The ring" in plovix's comments; see the glossary in plovix/http.h.)
//
// Carries bytes from one writing thread to one reading thread through storage of a fixed
// capacity (65536 bytes unless given), allocated once. A write waits while the ring is full; a
// read waits only while the ring is empty, it has taken nothing yet and the ring is open, and
// returns as soon as it holds at least one byte. close() marks the end of the data: a reader
// drains what is left and then gets an empty result at once, and a write waiting for room
// gives up, dropping the bytes it had not stored.
//
//   plovix::PipeIO pipe(8);
//   pipe.write("abcdef");        // 6
//   pipe.read(4);                // "abcd"
//   pipe.close();
//   pipe.read();                 // "ef", then "" for ever
//
// Thread safety: one thread may write while another reads; close() and flush() may be called
// from any thread at any time. Two concurrent writers (or two concurrent readers) are not
// allowed.
#ifndef PLOVIX_PIPE_H_
#define PLOVIX_PIPE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plovix/compat.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace plovix {

class PipeIO final : public RawIO {
 public:
  static constexpr std::ptrdiff_t kDefaultCapacity = 65536;

  // A new, empty, open ring of `capacity` bytes. A capacity of 0 is allowed (nothing ever
  // fits); a negative capacity throws std::invalid_argument("negative count").
  explicit PipeIO(std::ptrdiff_t capacity = kDefaultCapacity);
  // Closes the ring. REQUIRES: no thread is inside a member any more.
  ~PipeIO() override;

  PipeIO(const PipeIO&) = delete;
  PipeIO& operator=(const PipeIO&) = delete;

  // Stores all of `data` and returns data.size(), waiting for room while the ring is full.
  // When the ring is (or becomes) closed while the write has to wait for room, returns at once
  // the number of bytes stored so far; the rest is dropped. A write on a closed ring that
  // finds room stores its bytes as usual.
  std::size_t write(std::string_view data) override EXCLUDES(_mutex);

  // Stores as much of `data` as there is room for now and returns that count; never waits.
  // Like write(), it stores on a closed ring too.
  std::size_t write_some(std::string_view data) EXCLUDES(_mutex);

  // size == 0: "" at once. Otherwise waits while the ring is empty and open, then returns at
  // least one and at most `size` stored bytes (all stored bytes when `size` is negative).
  // Returns "" only at the end: the ring is closed and empty.
  std::string read(std::ptrdiff_t size = -1) override EXCLUDES(_mutex);

  // As the base's readline (bytes up to "\n", the end, or `size` bytes), without taking the
  // lock once per byte.
  std::string readline(std::ptrdiff_t size = -1) override EXCLUDES(_mutex);

  // Installs `callback`, run on the reading thread after each read (also each step of a
  // readline) that took bytes, outside the lock; it must not read from this ring. An empty
  // callback removes it.
  void set_room_callback(std::function<void()> callback) EXCLUDES(_mutex);

  // Marks the end of the data and wakes both sides. Any number of calls, any thread.
  void close() override EXCLUDES(_mutex);

  // Wakes a waiting reader when bytes are stored or the ring is closed; writes nothing.
  void flush() override EXCLUDES(_mutex);

  std::size_t capacity() const { return _capacity; }
  // Bytes stored and not read yet.
  std::size_t available() const EXCLUDES(_mutex);
  // Bytes a write could store now without waiting: capacity() - available().
  std::size_t room() const EXCLUDES(_mutex);
  // True once close() has run.
  bool closed() const EXCLUDES(_mutex);

  // The ring's lock, for the lock-order annotations of its owners (ACQUIRED_BEFORE); never
  // to be taken outside this class.
  rns::Mutex& mutex() const RETURN_CAPABILITY(_mutex) { return _mutex; }

  // Test hook: a consistent snapshot of the positions of the next read and the next write.
  struct Positions {
    std::size_t read_pos;
    std::size_t write_pos;
  };
  Positions TEST_positions() const EXCLUDES(_mutex);

 private:
  // Appends `n` stored bytes (n <= _available) to `out` and frees their room.
  void take(std::string& out, std::size_t n) REQUIRES(_mutex);
  // Stores data[0, n) (n <= room) after the stored bytes.
  void store(std::string_view data, std::size_t n) REQUIRES(_mutex);
  // Waits until bytes are stored or the ring is closed.
  void wait_for_data() REQUIRES(_mutex);
  // Waits until there is room or the ring is closed.
  void wait_for_room() REQUIRES(_mutex);
  // After a read took bytes: wakes the writer if it waits, and runs the room callback.
  // `wake` and `callback` were taken under the lock, which is no longer held.
  void room_freed(bool wake, const std::shared_ptr<const std::function<void()>>& callback)
      EXCLUDES(_mutex);

  // Constant after construction.
  const std::size_t _capacity;
  // The storage: exactly _capacity bytes, owned by _storage and reached through _buffer, whose
  // bytes are guarded (the pointers themselves are constant). Left uninitialised: only bytes
  // written are ever read, and filling 64 KiB per stream showed in a small request's profile.
  const std::unique_ptr<char[]> _storage;
  char* const _buffer PT_GUARDED_BY(_mutex);

  // Guards the positions, the counts, the end mark, the callback and the bytes of _buffer.
  mutable rns::Mutex _mutex;
  rns::CondVar _data_available;  // a reader's wake-up: bytes stored or the end marked
  rns::CondVar _write_ready;     // the writer's wake-up: room freed or the end marked
  std::size_t _read_pos GUARDED_BY(_mutex) = 0;   // next byte to read
  std::size_t _write_pos GUARDED_BY(_mutex) = 0;  // next byte to write
  std::size_t _available GUARDED_BY(_mutex) = 0;  // stored, not yet read
  bool _eof GUARDED_BY(_mutex) = false;           // set by close(), never reset
  std::shared_ptr<const std::function<void()>> _room_callback GUARDED_BY(_mutex);
  // Whether a reader / the writer waits on its condition variable; a notification is sent
  // only then, which keeps a stream of small pieces free of needless wake-up calls.
  bool _reader_waiting GUARDED_BY(_mutex) = false;
  bool _writer_waiting GUARDED_BY(_mutex) = false;
  // Invariant when _capacity > 0: _write_pos == (_read_pos + _available) % _capacity, and the
  // stored bytes are the _available bytes from _read_pos onwards, wrapping at _capacity.
};

}  // namespace plovix

#endif  // PLOVIX_PIPE_H_
