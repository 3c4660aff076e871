/*
 * Implements the ring declared in pipe.h. store() and take() copy bytes in and out in at most two
 * pieces, split where the storage wraps, and keep _write_pos equal to (_read_pos + _available) %
 * _capacity. The public reads and writes do their copying under _mutex, then signal the other
 * side's condition variable after unlocking, and only if its waiting flag was set. close() sets
 * _eof, which ends every wait.
 */
#include "plovix/pipe.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace plovix {

namespace {

// Rejects a negative count before the cast, which would turn -1 into a huge size_t and an enormous
// allocation.
std::size_t checked_capacity(std::ptrdiff_t capacity) {
  if (capacity < 0) throw std::invalid_argument("negative count");
  return static_cast<std::size_t>(capacity);
}

}  // namespace

PipeIO::PipeIO(std::ptrdiff_t capacity)
    : _capacity(checked_capacity(capacity)),
      _storage(std::make_unique_for_overwrite<char[]>(_capacity)),
      _buffer(_storage.get()) {}

PipeIO::~PipeIO() { close(); }

void PipeIO::store(std::string_view data, std::size_t n) {
  assert(n <= _capacity - _available);
  // Returning here also keeps a capacity-0 ring away from the % _capacity below.
  if (n == 0) return;
  const std::size_t to_end = _capacity - _write_pos;
  if (n <= to_end) {
    std::memcpy(&_buffer[_write_pos], data.data(), n);
    _write_pos = (_write_pos + n) % _capacity;
  } else {
    // Wrapped case, e.g. capacity 8, _write_pos 6, n 5: to_end is 2, so 2 bytes go to 6-7, the
    // other 3 to 0-2, and _write_pos becomes 3.
    const std::size_t first = n - to_end;
    std::memcpy(&_buffer[_write_pos], data.data(), to_end);
    std::memcpy(&_buffer[0], data.data() + to_end, first);
    _write_pos = first;
  }
  _available += n;
  assert(_write_pos == (_read_pos + _available) % _capacity);
}

std::size_t PipeIO::write(std::string_view data) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    bool wake;
    {
      rns::MutexLock lock(_mutex);
      wait_for_room();
      // wait_for_room() also returns on _eof. If the ring is still full then, the unstored tail is
      // dropped and the count stored so far is returned. With capacity 0 this happens after
      // close(), returning 0.
      if (_available >= _capacity) return offset;  // closed while full
      const std::size_t chunk = std::min(_capacity - _available, data.size() - offset);
      store(data.substr(offset), chunk);
      offset += chunk;
      // The flag is read under the lock, and the notification is sent after unlocking.
      wake = _reader_waiting;
    }
    if (wake) _data_available.notify_one();
  }
  return data.size();
}

std::size_t PipeIO::write_some(std::string_view data) {
  std::size_t n;
  bool wake;
  {
    rns::MutexLock lock(_mutex);
    n = std::min(_capacity - _available, data.size());
    store(data, n);
    wake = _reader_waiting && n > 0;
  }
  if (wake) _data_available.notify_one();
  return n;
}

void PipeIO::wait_for_room() {
  if (_available < _capacity || _eof) return;
  _writer_waiting = true;
  while (_available >= _capacity && !_eof) _write_ready.wait(_mutex);
  _writer_waiting = false;
}

void PipeIO::wait_for_data() {
  if (_available > 0 || _eof) return;
  _reader_waiting = true;
  while (_available == 0 && !_eof) _data_available.wait(_mutex);
  _reader_waiting = false;
}

void PipeIO::take(std::string& out, std::size_t n) {
  assert(n <= _available);
  const std::size_t to_end = _capacity - _read_pos;
  if (n <= to_end) {
    out.append(&_buffer[_read_pos], n);
    _read_pos = (_read_pos + n) % _capacity;
  } else {
    out.append(&_buffer[_read_pos], to_end);
    out.append(&_buffer[0], n - to_end);
    _read_pos = n - to_end;
  }
  _available -= n;
}

void PipeIO::room_freed(bool wake,
                        const std::shared_ptr<const std::function<void()>>& callback) {
  if (wake) _write_ready.notify_one();
  if (callback) (*callback)();
}

std::string PipeIO::read(std::ptrdiff_t size) {
  if (size == 0) return {};
  std::string result;
  bool wake;
  std::shared_ptr<const std::function<void()>> callback;
  {
    rns::MutexLock lock(_mutex);
    wait_for_data();
    // wait_for_data() returns with nothing stored only when _eof is set.
    if (_available == 0) return result;  // closed and empty: the end
    const std::size_t n =
        size < 0 ? _available : std::min(_available, static_cast<std::size_t>(size));
    result.reserve(n);
    take(result, n);
    wake = _writer_waiting;
    // Copying the shared_ptr under the lock keeps the function alive while room_freed() runs it,
    // even if set_room_callback() replaces it meanwhile.
    callback = _room_callback;
  }
  room_freed(wake, callback);
  return result;
}

std::string PipeIO::readline(std::ptrdiff_t size) {
  std::string line;
  const bool limited = size >= 0;
  const std::size_t limit = limited ? static_cast<std::size_t>(size) : 0;
  for (;;) {
    if (limited && line.size() >= limit) return line;
    bool wake;
    bool found = false;
    std::shared_ptr<const std::function<void()>> callback;
    {
      rns::MutexLock lock(_mutex);
      wait_for_data();
      if (_available == 0) return line;  // closed and empty
      // Scan the stored bytes for "\n", within the size limit.
      std::size_t n = 0;
      // Caps the scan so that a limited readline takes at most `size` bytes in total. E.g. size 2
      // on "two\n" scans 2 bytes and finds no newline, and the next pass returns "tw".
      const std::size_t most = limited ? std::min(_available, limit - line.size()) : _available;
      while (n < most) {
        const char c = _buffer[(_read_pos + n) % _capacity];
        ++n;
        if (c == '\n') {
          found = true;
          break;
        }
      }
      take(line, n);
      wake = _writer_waiting;
      if (n > 0) callback = _room_callback;
    }
    room_freed(wake, callback);
    // Without a newline, the bytes taken stay in `line` and the loop waits for more. Once the ring
    // is closed and drained, it returns what it has.
    if (found) return line;
  }
}

void PipeIO::set_room_callback(std::function<void()> callback) {
  auto shared =
      callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
  rns::MutexLock lock(_mutex);
  _room_callback = std::move(shared);
}

void PipeIO::close() {
  {
    rns::MutexLock lock(_mutex);
    _eof = true;
  }
  _data_available.notify_all();
  _write_ready.notify_all();
}

void PipeIO::flush() {
  // Readers wait on a predicate over the stored count and the end mark, so a wake-up only
  // matters for a waiting reader whose predicate holds.
  bool wake;
  {
    rns::MutexLock lock(_mutex);
    wake = _reader_waiting && (_available > 0 || _eof);
  }
  if (wake) _data_available.notify_all();
}

bool PipeIO::closed() const {
  rns::MutexLock lock(_mutex);
  return _eof;
}

std::size_t PipeIO::available() const {
  rns::MutexLock lock(_mutex);
  return _available;
}

std::size_t PipeIO::room() const {
  rns::MutexLock lock(_mutex);
  return _capacity - _available;
}

PipeIO::Positions PipeIO::TEST_positions() const {
  rns::MutexLock lock(_mutex);
  return {_read_pos, _write_pos};
}

}  // namespace plovix
