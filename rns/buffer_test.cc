#include "rns/buffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rns/bz2.h"
#include "rns/hex.h"
#include "rns/testing/channel_fakes.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using testing::bytes_of;
using testing::load_vectors;
using testing::RecordingOutlet;
using testing::SimLink;
using testing::wait_for;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(std::string(reinterpret_cast<char*>(digest), length));
}

std::string repeated(std::string_view unit, size_t length) {
  std::string out;
  while (out.size() < length) out += unit;
  out.resize(length);
  return out;
}

std::string random_bytes(size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string stream_envelope(uint16_t sequence, const StreamDataMessage& message) {
  return Envelope{StreamDataMessage::MSGTYPE, sequence, message.pack()}.pack();
}

std::string data_message(uint16_t sequence, std::string data, bool eof = false,
                         uint16_t stream = 0) {
  return stream_envelope(sequence, StreamDataMessage(stream, std::move(data), eof, false));
}

// Records the ready calls of one reader and reads what each reports.
struct Sink {
  Mutex mutex;  // guards what the reader reported
  std::vector<size_t> counts GUARDED_BY(mutex);
  std::string data GUARDED_BY(mutex);
  std::shared_ptr<RawChannelReader> reader GUARDED_BY(mutex);
  RawChannelReader::ReadyCallback callback() {
    return [this](size_t count) {
      MutexLock lock(mutex);
      counts.push_back(count);
      if (reader) data += reader->read(count);
    };
  }
  void attach(std::shared_ptr<RawChannelReader> r) {
    MutexLock lock(mutex);
    reader = std::move(r);
  }
  std::string text() {
    MutexLock lock(mutex);
    return data;
  }
  std::vector<size_t> take_counts() {
    MutexLock lock(mutex);
    return std::exchange(counts, {});
  }
  bool ended() {
    MutexLock lock(mutex);
    return !counts.empty() && counts.back() == 0;
  }
};

// A channel on a recording outlet; the test thread plays the link's executor.
// With `acking`, a thread proves every sent packet shortly after, as a peer would. The 50 ms
// RTT makes a 500-byte link slow enough for compression and an 8192-byte one too fast for it.
struct Local {
  explicit Local(size_t mdu = 8111, bool acking = false)
      : outlet(std::make_shared<RecordingOutlet>(0.05, mdu)),
        channel(std::make_shared<Channel>(outlet)) {
    if (acking) {
      acker = std::thread([this] {
        size_t done = 0;
        while (!stop) {
          auto sent = outlet->sent();
          for (; done < sent.size(); ++done) channel->packet_delivered(sent[done].id);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~Local() {
    stop = true;
    if (acker.joinable()) acker.join();
  }
  std::shared_ptr<RecordingOutlet> outlet;
  std::shared_ptr<Channel> channel;
  std::atomic<bool> stop{false};
  std::thread acker;
};

// A reader of stream 0 of `local`'s channel reporting to `sink`, with the reports of what
// arrived before it already run (the test thread plays the link's executor).
std::shared_ptr<RawChannelReader> open_reader(Local& local, Sink& sink) {
  auto reader = Buffer::create_reader(0, local.channel, sink.callback());
  sink.attach(reader);
  local.outlet->run_posted();
  return reader;
}

// ------------------------------------------------------------------------- StreamDataMessage

TEST(BufferMessageTest, MatchesReferenceEncodings) {
  const nlohmann::json vectors_cases = load_vectors("stream_data_messages.json")["cases"];
  for (const auto& c : vectors_cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    StreamDataMessage m(c["stream_id"].get<uint16_t>(), bytes_of(c["data"]), c["eof"],
                        c["compressed"]);
    EXPECT_EQ(hex(m.pack()), c["packed"].get<std::string>());
    StreamDataMessage back;
    ASSERT_TRUE(back.unpack(bytes_of(c["packed"])));
    EXPECT_EQ(back.stream_id, c["stream_id"].get<uint16_t>());
    EXPECT_EQ(back.eof, c["eof"].get<bool>());
    EXPECT_EQ(back.compressed, c["compressed"].get<bool>());
    EXPECT_FALSE(back.corrupt);
    EXPECT_EQ(back.data.size(), c["unpacked_data_length"].get<size_t>());
    EXPECT_EQ(sha256_hex(back.data), c["unpacked_data_sha256"].get<std::string>());
  }
}

TEST(BufferMessageTest, RejectsLargeStreamIdAndShortInput) {
  try {
    StreamDataMessage(0x4000, "", false, false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stream_id must be 0-16383");
  }
  StreamDataMessage m;
  EXPECT_FALSE(m.unpack("\x80"));
}

TEST(BufferMessageTest, CorruptOrOversizedCompressedDataIsMarked) {
  std::string good = bz2::compress("hello hello hello hello");
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  const std::vector<std::string> bad = {
      "BZh9garbage",
      good.substr(0, good.size() - 5),         // truncated
      flipped,                                 // CRC mismatch
      bz2::compress(std::string(16385, 'a')),  // inflates beyond 16384
      "",
  };
  for (const std::string& data : bad) {
    StreamDataMessage m;
    ASSERT_TRUE(m.unpack(StreamDataMessage(0, data, false, true).pack()));
    EXPECT_TRUE(m.corrupt);
    EXPECT_TRUE(m.data.empty());
  }
  StreamDataMessage exact;
  ASSERT_TRUE(exact.unpack(
      StreamDataMessage(0, bz2::compress(std::string(16384, 'a')), false, true).pack()));
  EXPECT_FALSE(exact.corrupt);
  EXPECT_EQ(exact.data.size(), 16384u);
}

TEST(BufferBz2Test, SameBytesAsReference) {
  auto cases = load_vectors("stream_data_messages.json")["cases"];
  EXPECT_EQ(hex(bz2::compress(repeated("Hello world! ", 13000))),
            cases[4]["data"].get<std::string>());
  std::string request = bytes_of(cases[0]["data"]);
  // Per-try lengths the reference writer computed for the same inputs.
  const nlohmann::json vectors_cases = load_vectors("buffer_writer_decisions.json")["cases"];
  for (const auto& c : vectors_cases) {
    std::string input;
    if (c["name"] == "http_request_60_bytes") input = request;
    if (c["name"] == "repetitive_16384_bytes") input = repeated("Hello world! ", 16384);
    if (input.empty()) continue;
    ASSERT_EQ(sha256_hex(input), c["input_sha256"].get<std::string>());
    for (const auto& t : c["compression_tries"]) {
      EXPECT_EQ(bz2::compress(input.substr(0, t["segment_length"].get<size_t>())).size(),
                t["bz2_length"].get<size_t>());
    }
  }
}

// --------------------------------------------------------------------------------- Writer

// What our writer sends for the reference writer's sample inputs (500-byte link with a 50 ms
// RTT, where compression pays). Where the reference's choice is sound we make the same one.
TEST(BufferWriterTest, DecisionsForReferenceSamples) {
  auto vectors = load_vectors("buffer_writer_decisions.json");
  struct Row {
    std::string name;
    std::string input;
  };
  std::string request = bytes_of(load_vectors("stream_data_messages.json")["cases"][0]["data"]);
  const std::vector<Row> rows = {
      {"20_bytes_no_compression_attempt", request.substr(0, 20)},
      {"http_request_60_bytes", request},
      {"repetitive_16384_bytes", repeated("Hello world! ", 16384)},
      {"repetitive_40000_bytes", repeated("Hello world! ", 40000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const nlohmann::json* c = nullptr;
    for (const auto& x : vectors["cases"]) {
      if (x["name"] == row.name) c = &x;
    }
    ASSERT_NE(c, nullptr);
    // The 20 sample bytes of the reference are not published (only their hash): any 20 do.
    if (row.input.size() != 20) {
      ASSERT_EQ(sha256_hex(row.input), (*c)["input_sha256"].get<std::string>());
    }
    Local local(431, true);
    auto writer = Buffer::create_writer(0, local.channel);
    writer->write(row.input);
    writer->flush();
    auto sent = local.outlet->sent();
    ASSERT_GE(sent.size(), 1u);
    StreamDataMessage first;
    ASSERT_TRUE(first.unpack(Envelope::unpack(sent[0].raw)->payload));
    EXPECT_EQ(first.compressed, (*c)["message_compressed"].get<bool>());
    EXPECT_EQ(StreamDataMessage(0, "", false, false).pack().size() +
                  (first.compressed ? Envelope::unpack(sent[0].raw)->payload.size() - 2
                                    : first.data.size()),
              (*c)["message_packed_length"].get<size_t>());
    if (first.compressed) {
      EXPECT_EQ(first.data.size(), (*c)["returned_processed_length"].get<size_t>());
    } else {
      EXPECT_EQ(first.data, row.input.substr(0, (*c)["returned_processed_length"].get<size_t>()));
    }
    writer.reset();  // destructor closes: one EOF
  }
  // close() sends exactly the reference's EOF message, once.
  Local local(431);
  auto writer = Buffer::create_writer(0, local.channel);
  writer->close();
  writer->close();
  ASSERT_EQ(local.outlet->sent().size(), 1u);
  EXPECT_EQ(hex(Envelope::unpack(local.outlet->sent()[0].raw)->payload),
            vectors["close_sends"]["packed"].get<std::string>());
  EXPECT_THROW(writer->write("x"), std::logic_error);
}

TEST(BufferWriterTest, FillsMessagesUpToChannelMdu) {
  Local local(8111, true);
  auto writer = Buffer::create_writer(5, local.channel);
  // 20000 random bytes: one compression try fails, then two full messages go out plain and
  // the rest waits for more data or flush().
  writer->write(random_bytes(20000, 1));
  auto sent = local.outlet->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(Envelope::unpack(s.raw)->payload.size(), 8105u);  // header + 8103: the channel MDU
    EXPECT_EQ(Envelope::unpack(s.raw)->payload.substr(0, 2), std::string("\x00\x05", 2));
  }
}

TEST(BufferWriterTest, CompressesOnlyOnSlowLinks) {
  struct Row {
    double rtt;
    size_t message;
    bool pays;
  };
  const std::vector<Row> rows = {
      {0.00236, 8103, false},  // loopback TCP (the transcript's link)
      {0.05, 8103, false},     // LAN
      {0.2, 8103, true},       // 12 x 8103 / 0.2 s = 486 KB/s
      {0.05, 423, true},       // 500-byte link
      {2.0, 423, true},        // window 1
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RawChannelWriter::compression_pays(row.rtt, row.message), row.pays) << row.rtt;
  }
  Local fast(8111, true);
  auto writer = Buffer::create_writer(0, fast.channel);
  writer->write(repeated("Hello world! ", 16384));
  writer->flush();
  auto sent = fast.outlet->sent();
  ASSERT_EQ(sent.size(), 3u);  // 8103 + 8103 + 178, all plain
  for (const auto& s : sent) {
    StreamDataMessage m;
    ASSERT_TRUE(m.unpack(Envelope::unpack(s.raw)->payload));
    EXPECT_FALSE(m.compressed);
  }
}

TEST(BufferWriterTest, EmptyWriteSendsNothing) {
  Local local;
  auto writer = Buffer::create_writer(0, local.channel);
  writer->write("");
  writer->flush();
  EXPECT_TRUE(local.outlet->sent().empty());
}

TEST(BufferWriterTest, RejectsLargeStreamId) {
  Local local;
  EXPECT_THROW(Buffer::create_writer(0x4000, local.channel), std::invalid_argument);
  EXPECT_THROW(Buffer::create_reader(0x4000, local.channel), std::invalid_argument);
}

// Compression back-off: random data is tried once, then skipped for a growing number of
// chunks; compressible data after it is compressed again once a try succeeds.
TEST(BufferWriterTest, CompressionBacksOffOnIncompressibleData) {
  // An 8192-byte link with a 0.5 s RTT (about 200 KB/s): compression pays.
  SimLink link({.rtt = 0.5, .mdu = 8111, .loss = 0, .jitter = 0, .speedup = 50, .seed = 1});
  Mutex mutex;
  std::vector<bool> compressed;
  bool ended = false;
  link.b()->add_message_handler([&](MessageBase& m) {
    auto& stream = static_cast<StreamDataMessage&>(m);
    MutexLock lock(mutex);
    if (stream.eof) ended = true;
    if (!stream.data.empty()) compressed.push_back(stream.compressed);
    return true;
  });
  auto writer = Buffer::create_writer(0, link.a());
  writer->write(random_bytes(60 * 8103, 2));
  writer->flush();
  size_t random_messages = 60;
  writer->write(repeated("compressible text ", 1 << 20));
  writer->close();
  ASSERT_TRUE(wait_for([&] {
    MutexLock lock(mutex);
    return ended;
  }));
  link.stop();
  MutexLock lock(mutex);
  for (size_t i = 0; i < random_messages; ++i) EXPECT_FALSE(compressed[i]) << i;
  // Tries happen at chunks 0, 9, 26, 59, 124 (back-off 8, 16, 32, 64): the try at 124 is on
  // text, succeeds, and every later chunk is compressed.
  size_t first_compressed = random_messages;
  while (first_compressed < compressed.size() && !compressed[first_compressed]) ++first_compressed;
  EXPECT_EQ(first_compressed, 124u);
  for (size_t i = first_compressed; i + 2 < compressed.size(); ++i) EXPECT_TRUE(compressed[i]) << i;
}

// A writer blocked on a full window sleeps until the proof that opens it, and until the link
// closes: one wake-up each.
TEST(BufferWriterTest, BlockedWriterWakesOnProofAndOnClose) {
  Local local;  // window 2, one 8103-byte chunk per message
  auto writer = Buffer::create_writer(0, local.channel);
  const std::string chunks(3 * 8103, 'x');
  std::atomic<bool> first_done{false};
  std::atomic<bool> threw{false};
  std::thread producer([&] {
    writer->write(chunks);  // the third chunk waits for a proof
    first_done = true;
    try {
      writer->write(chunks);  // the window of 3 fills again
    } catch (const ChannelException&) {
      threw = true;
    }
  });
  ASSERT_TRUE(wait_for([&] { return local.channel->TEST_waiting() == 1; }));
  EXPECT_EQ(local.outlet->sent().size(), 2u);
  local.channel->packet_delivered(local.outlet->sent()[0].id);
  ASSERT_TRUE(wait_for([&] { return first_done && local.channel->TEST_waiting() == 1; }));
  EXPECT_EQ(local.outlet->sent().size(), 4u);
  local.channel->shutdown();
  producer.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(local.channel->TEST_wakeups(), 2u);
}

TEST(BufferWriterTest, ThrowsWhenLinkCloses) {
  SimLink link({.rtt = 0.01, .mdu = 431, .loss = 1.0, .jitter = 0, .speedup = 100, .seed = 1});
  auto writer = Buffer::create_writer(0, link.a());
  try {
    for (int i = 0; i < 100; ++i) writer->write(random_bytes(423, i));
    writer->flush();
    ADD_FAILURE() << "writes on a dead link succeeded";
  } catch (const ChannelException& e) {
    EXPECT_EQ(e.type(), CEType::ME_LINK_NOT_READY);
  }
  EXPECT_TRUE(wait_for([&] { return link.teardowns() > 0; }));  // called right after shutdown
}

// --------------------------------------------------------------------------------- Reader

TEST(BufferReaderTest, ReportsEachBlockThenZeroAtEof) {
  Local local;
  Sink sink;
  auto reader = open_reader(local, sink);
  local.channel->receive(data_message(0, "abc"));
  local.channel->receive(data_message(1, "defg"));
  EXPECT_EQ(reader->available(), 0u);  // the callback read both blocks
  EXPECT_FALSE(reader->at_eof());
  local.channel->receive(data_message(2, "", true));
  EXPECT_EQ(sink.take_counts(), (std::vector<size_t>{3, 4, 0}));
  EXPECT_EQ(sink.text(), "abcdefg");
  EXPECT_TRUE(reader->at_eof());
}

TEST(BufferReaderTest, ReadReturnsAtMostTheRequestedBytes) {
  Local local;
  auto reader = Buffer::create_reader(0, local.channel);
  local.channel->receive(data_message(0, "hello world", true));
  EXPECT_EQ(reader->read(5), "hello");
  EXPECT_FALSE(reader->at_eof());
  EXPECT_EQ(reader->read(100), " world");
  EXPECT_EQ(reader->read(100), "");
  EXPECT_TRUE(reader->at_eof());
}

// The reference writer sends up to three EOFs, and a second writer may follow on the same id.
TEST(BufferReaderTest, RepeatedEofsAndDataAfterEof) {
  auto quirks = load_vectors("buffer_close_quirks.json");
  Local local;
  Sink sink;
  auto reader = open_reader(local, sink);
  for (const auto& m : quirks["messages_received_in_order"]) {
    local.channel->receive(
        data_message(m["sequence"], std::string(m["data_length"].get<size_t>(), 'x'), m["eof"]));
  }
  EXPECT_EQ(sink.take_counts(), (std::vector<size_t>{3, 0, 3, 0}));
}

TEST(BufferReaderTest, HoldsMessagesThatArriveBeforeTheReader) {
  Local local;
  local.channel->receive(data_message(0, "GET / HTTP/1.1\r\n"));
  local.channel->receive(data_message(1, "other stream", false, 7));
  local.channel->receive(data_message(2, "", true));
  Sink sink;
  auto reader = Buffer::create_reader(0, local.channel, sink.callback());
  EXPECT_TRUE(sink.take_counts().empty());  // never inside create_reader
  sink.attach(reader);
  local.outlet->run_posted();  // the link's executor runs the report
  EXPECT_EQ(sink.take_counts(), (std::vector<size_t>{16, 0}));
  EXPECT_EQ(sink.text(), "GET / HTTP/1.1\r\n");
  // Stream 7 was held separately.
  Sink other;
  auto reader7 = Buffer::create_reader(7, local.channel, other.callback());
  other.attach(reader7);
  local.outlet->run_posted();
  EXPECT_EQ(other.text(), "other stream");
}

TEST(BufferReaderTest, BufferedBytesCountAsHeldUntilRead) {
  Local local;
  HeldBytes& held = *local.outlet->held;
  auto reader = Buffer::create_reader(0, local.channel);
  local.channel->receive(data_message(0, "hello world"));
  EXPECT_EQ(held.held(), 11u);
  EXPECT_EQ(reader->read(5), "hello");
  EXPECT_EQ(held.held(), 6u);
  // Held for a reader not there yet, then taken over by it.
  local.channel->receive(data_message(1, "other", false, 7));
  EXPECT_EQ(held.held(), 11u);
  auto reader7 = Buffer::create_reader(7, local.channel);
  EXPECT_EQ(held.held(), 11u);
  EXPECT_EQ(reader7->read(100), "other");
  EXPECT_EQ(held.held(), 6u);
  // Closing gives back what was not read; later data of a closed stream is not held.
  reader->close();
  EXPECT_EQ(held.held(), 0u);
  EXPECT_EQ(reader->read(100), " world");
  local.channel->receive(data_message(2, "late"));
  EXPECT_EQ(held.held(), 0u);
}

TEST(BufferReaderTest, HoldIsBounded) {
  Local local;
  for (size_t i = 0; i < Buffer::HOLD_MAX_MESSAGES + 10; ++i) {
    local.channel->receive(data_message(static_cast<uint16_t>(i % 0x10000), "x"));
    // Keep the sequence window moving: the next_rx advances with every delivery.
  }
  Sink sink;
  auto reader = open_reader(local, sink);
  EXPECT_EQ(sink.take_counts().size(), Buffer::HOLD_MAX_MESSAGES);
}

TEST(BufferReaderTest, ClosedReaderDiscardsLaterMessages) {
  Local local;
  Sink sink;
  auto reader = Buffer::create_reader(0, local.channel, sink.callback());
  sink.attach(reader);
  local.channel->receive(data_message(0, "one", true));
  reader->close();
  local.channel->receive(data_message(1, "", true));  // a late duplicate EOF: not held
  local.channel->receive(data_message(2, "two"));
  Sink next;
  auto reader2 = Buffer::create_reader(0, local.channel, next.callback());
  next.attach(reader2);
  local.outlet->run_posted();
  local.channel->receive(data_message(3, "three"));
  EXPECT_EQ(next.take_counts(), (std::vector<size_t>{5}));
  EXPECT_EQ(next.text(), "three");
}

TEST(BufferReaderTest, CorruptCompressedDataEndsTheStream) {
  Local local;
  Sink sink;
  auto reader = open_reader(local, sink);
  local.channel->receive(data_message(0, "good"));
  local.channel->receive(stream_envelope(1, StreamDataMessage(0, "BZh9nonsense", false, true)));
  local.channel->receive(data_message(2, "after"));
  EXPECT_EQ(sink.take_counts(), (std::vector<size_t>{4, 0}));
  EXPECT_EQ(sink.text(), "good");
  EXPECT_TRUE(reader->at_eof());
  EXPECT_EQ(local.channel->TEST_next_rx_sequence(), 3);  // the channel did not stall
}

TEST(BufferReaderTest, OtherStreamIdsPassToOtherHandlers) {
  Local local;
  Sink zero, one;
  auto r0 = Buffer::create_reader(0, local.channel, zero.callback());
  auto r1 = Buffer::create_reader(1, local.channel, one.callback());
  zero.attach(r0);
  one.attach(r1);
  local.outlet->run_posted();
  local.channel->receive(data_message(0, "to one", false, 1));
  local.channel->receive(data_message(1, "to zero", false, 0));
  EXPECT_EQ(zero.text(), "to zero");
  EXPECT_EQ(one.text(), "to one");
}

// ------------------------------------------------------------------------ Reference traffic

// The plaintext envelopes of the reference's in-process session and of the loopback transcript:
// our reader turns them into the same bytes, and our writer, given the same writes, produces
// the same envelopes.
TEST(BufferReferenceTest, LiveSessionAndTranscript) {
  auto live = load_vectors("live_channel_buffer_session.json");
  auto transcript = load_vectors("transcript_http_stream0.json");
  struct Direction {
    std::vector<std::string> envelopes;
    std::string text;
    bool closes;
  };
  std::vector<Direction> directions;
  auto collect = [&](const nlohmann::json& packets, const std::string& field,
                     const std::string& sender, const std::string& text, bool closes) {
    Direction d{{}, text, closes};
    for (const auto& p : packets) {
      if (p["header"]["context"] != "0e" || p.value(field, std::string()) != sender) continue;
      d.envelopes.push_back(bytes_of(p["decoded"]["plaintext_hex"]));
    }
    directions.push_back(d);
  };
  collect(live["packets"], "sender", "initiator", live["responder_read"], true);
  collect(live["packets"], "sender", "responder", live["initiator_read"], false);
  collect(transcript["frames"], "direction", "client->server",
          transcript["server_result"]["request_received"], true);
  collect(transcript["frames"], "direction", "server->client",
          transcript["client_result"]["response"], false);
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.text);
    ASSERT_FALSE(d.envelopes.empty());
    Local rx;
    Sink sink;
    auto reader = Buffer::create_reader(0, rx.channel, sink.callback());
    sink.attach(reader);
    rx.outlet->run_posted();
    for (const std::string& e : d.envelopes) rx.channel->receive(e);
    EXPECT_EQ(sink.text(), d.text);
    EXPECT_EQ(sink.ended(), d.closes);

    Local tx;
    auto writer = Buffer::create_writer(0, tx.channel);
    writer->write(d.text);
    writer->flush();
    if (d.closes) {
      for (const auto& s : tx.outlet->sent()) tx.channel->packet_delivered(s.id);
      writer->close();
    }
    std::vector<std::string> ours;
    for (const auto& s : tx.outlet->sent()) ours.push_back(s.raw);
    EXPECT_EQ(ours, d.envelopes);
    if (!d.closes)
      tx.channel->shutdown();  // the destructor must not send an EOF the reference did not
  }
}

// ------------------------------------------------------------------------- Over a lossy link

struct StreamCase {
  size_t mdu;
  double loss;
  size_t bytes;
  bool compressible;
  double rtt = 0.02;
  double speedup = 10;
};

class BufferStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BufferStreamTest, ArrivesIntactAndInOrder) {
  StreamCase c = GetParam();
  SimLink link({.rtt = c.rtt,
                .mdu = c.mdu,
                .loss = c.loss,
                .jitter = 0.01,
                .speedup = c.speedup,
                .seed = 11});
  std::string payload =
      c.compressible ? repeated("<p>hello plovix</p>\n", c.bytes) : random_bytes(c.bytes, 5);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Sink sink;
  auto reader = Buffer::create_reader(0, link.b(), [&](size_t count) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    sink.callback()(count);
    inside.fetch_sub(1);
  });
  sink.attach(reader);
  // 10% loss of packets and of proofs would end ~3% (8192-byte link) to ~46% (500-byte link)
  // of these transfers after the reference's 5 tries; this test is about repair and order.
  link.a()->set_max_tries(50);
  auto writer = Buffer::create_writer(0, link.a());
  std::atomic<bool> failed{false};
  std::thread producer([&] {
    try {
      // Uneven write sizes exercise buffering across message boundaries.
      size_t at = 0, step = 1;
      while (at < payload.size()) {
        size_t n = std::min(payload.size() - at, step);
        writer->write(std::string_view(payload).substr(at, n));
        at += n;
        step = step * 3 % 20011 + 1;
      }
      writer->close();
    } catch (const std::exception&) {
      failed = true;
    }
  });
  producer.join();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(wait_for([&] { return sink.ended(); }, 120));
  link.stop();
  EXPECT_FALSE(overlapped);
  MutexLock lock(sink.mutex);
  EXPECT_EQ(sink.data.size(), payload.size());
  EXPECT_TRUE(sink.data == payload);
  EXPECT_EQ(sink.counts.back(), 0u);
  for (size_t i = 0; i + 1 < sink.counts.size(); ++i) EXPECT_GT(sink.counts[i], 0u);
  EXPECT_EQ(link.teardowns(), 0);
  if (c.loss > 0 && !c.compressible) {  // losses were really repaired by re-sending
    EXPECT_GT(static_cast<double>(link.transmissions()),
              1.1 * static_cast<double>(c.bytes) / static_cast<double>(c.mdu - 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferStreamTest,
                         ::testing::Values(StreamCase{8111, 0.1, 1 << 20, false},
                                           StreamCase{8111, 0.1, 1 << 20, true, 0.3,
                                                      50},  // compressed
                                           StreamCase{431, 0.1, 256 << 10, false},
                                           StreamCase{8111, 0.0, 1 << 20, false}));

// A reader created on another thread while data flows: nothing is lost, counts stay in order.
TEST(BufferLinkTest, ReaderCreatedWhileDataArrives) {
  SimLink link({.rtt = 0.02, .mdu = 431, .loss = 0.0, .jitter = 0.0, .speedup = 20, .seed = 2});
  std::string payload = random_bytes(20000, 9);
  auto writer = Buffer::create_writer(0, link.a());
  std::thread producer([&] {
    try {
      writer->write(payload);
      writer->close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Sink sink;
  {
    MutexLock lock(sink.mutex);  // the callback waits until the reader is published
    sink.reader = Buffer::create_reader(0, link.b(), sink.callback());
  }
  producer.join();
  ASSERT_TRUE(wait_for([&] { return sink.ended(); }, 60));
  link.stop();
  MutexLock lock(sink.mutex);
  EXPECT_TRUE(sink.data == payload);
}

}  // namespace
}  // namespace rns
