// Byte-stream interfaces shared by the message layer and its users.
//
//   Reader  - a source of bytes: read(size) returns at most `size` bytes, empty at the end.
//   Writer  - a sink of bytes: write(data) takes the bytes and returns how many it took;
//             flush() is optional and does nothing unless a sink overrides it.
//   Sized   - an object that can tell its length in bytes (an incoming message stream can).
//   RawIO   - a raw byte stream that is both: read, write, close and flush are its own, and
//             readall, readline, readlines and readinto are built on read, the way a host
//             interpreter's raw stream base builds them.
//   BytesIO - an in-memory byte stream (a RawIO over a std::string).
//
// Bytes are std::string when owned and std::string_view when borrowed.
//
// Thread safety: these are interfaces; each implementation states its own rules.
#ifndef PLOVIX_COMPAT_H_
#define PLOVIX_COMPAT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovix {

class Reader {
 public:
  virtual ~Reader() = default;
  // Returns at most `size` bytes (any number when `size` is negative); an empty result of a
  // read that asked for at least one byte means the end of the data.
  virtual std::string read(std::ptrdiff_t size = -1) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes `data` and returns the number of bytes taken.
  virtual std::size_t write(std::string_view data) = 0;
  // Pushes buffered bytes on; the default does nothing.
  virtual void flush() {}
};

class Sized {
 public:
  virtual ~Sized() = default;
  // The length in bytes. May block or throw; see the implementation.
  virtual std::size_t length() = 0;
};

class RawIO : public Reader, public Writer {
 public:
  // Ends the stream. Any number of calls; never fails.
  virtual void close() = 0;

  // Everything up to the end of the stream: read(8192) until a read returns empty.
  virtual std::string readall();

  // Bytes up to and including the next "\n", or up to the end of the stream, or `size` bytes
  // when `size` is not negative, whichever comes first. Built on read(1).
  virtual std::string readline(std::ptrdiff_t size = -1);

  // Lines by readline() until the end; with a positive `hint`, stops once the lines taken
  // hold `hint` bytes or more.
  virtual std::vector<std::string> readlines(std::ptrdiff_t hint = -1);

  // Reads at most buffer.size() bytes into `buffer` with one read() and returns the count;
  // 0 at the end of the stream (or for an empty buffer).
  virtual std::size_t readinto(std::span<char> buffer);
};

// An in-memory byte stream with one position for reads and writes, like a host
// interpreter's in-memory byte stream: BytesIO("test") reads "test" and then "".
//
// Thread safety: none; one thread at a time.
class BytesIO final : public RawIO {
 public:
  explicit BytesIO(std::string initial = {}) : _data(std::move(initial)) {}

  // At most `size` bytes from the position (all the rest when negative); "" at the end.
  std::string read(std::ptrdiff_t size = -1) override;
  // Writes `data` at the position (overwriting, then extending) and moves past it.
  std::size_t write(std::string_view data) override;
  // Does nothing: the bytes stay readable through getvalue().
  void close() override {}

  // Everything held, whatever the position.
  const std::string& getvalue() const { return _data; }
  std::size_t tell() const { return _pos; }
  void seek(std::size_t pos) { _pos = pos; }

 private:
  std::string _data;
  std::size_t _pos = 0;
};

}  // namespace plovix

#endif  // PLOVIX_COMPAT_H_
