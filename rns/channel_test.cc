/*
 * Tests Channel's envelope format, receive ordering, send window, retries and threading against
 * JSON vectors, fakes and a simulated link. Most tests build a Fixture, which pairs a
 * RecordingOutlet (fixed rtt and mdu, and a record of every packet sent) with a Channel whose one
 * handler collects TextMessage texts; take() drains what was collected. Receive tests feed packed
 * envelopes into receive() or take() and check the delivered texts, the next expected sequence and
 * the ring. Send tests call send() and then drive the outcome by hand with packet_delivered() or
 * packet_timed_out() on ids read back from the outlet. The pair tests run two channels over
 * SimLink threads and check that every message arrives exactly once and in order.
 */
#include "rns/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rns/buffer.h"
#include "rns/hex.h"
#include "rns/testing/channel_fakes.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using testing::bytes_of;
using testing::load_vectors;
using testing::RecordingOutlet;
using testing::SimLink;
using testing::TextMessage;
using testing::wait_for;

// Packs a TextMessage-typed envelope whose payload is the raw text, so tests can choose the
// sequence of each incoming packet directly.
std::string envelope(uint16_t sequence, const std::string& text,
                     uint16_t msgtype = TextMessage::MSGTYPE) {
  return Envelope{msgtype, sequence, text}.pack();
}

struct Fixture {
  // The defaults give the channel an mdu of 425, because the channel keeps six bytes of each
  // 431-byte packet for the envelope header (see RefusesTooBigAndUnusableLink).
  explicit Fixture(double rtt = 0.05, size_t mdu = 431)
      : outlet(std::make_shared<RecordingOutlet>(rtt, mdu)),
        channel(std::make_shared<Channel>(outlet)) {
    channel->register_message_type(TextMessage::MSGTYPE,
                                   [] { return std::make_unique<TextMessage>(); });
    // Claims every message by returning true; the list is locked because delivery may run on a
    // thread other than the test's.
    channel->add_message_handler([this](MessageBase& m) {
      MutexLock lock(mutex);
      delivered.push_back(static_cast<TextMessage&>(m).text);
      return true;
    });
  }
  // Swapping in an empty vector means each call returns only what was delivered since the previous
  // call.
  std::vector<std::string> take() {
    MutexLock lock(mutex);
    return std::exchange(delivered, {});
  }
  // Sends one message and reports its packet delivered.
  void round_trip() {
    channel->send(TextMessage("x"));
    // Proves the packet that send just recorded, so each call counts as one delivery for the
    // window-growth traces.
    channel->packet_delivered(outlet->last().id);
  }
  std::shared_ptr<RecordingOutlet> outlet;
  std::shared_ptr<Channel> channel;
  Mutex mutex;  // guards what was delivered
  std::vector<std::string> delivered GUARDED_BY(mutex);
};

TEST(EnvelopeTest, MatchesReferenceEncodings) {
  const nlohmann::json vectors_cases = load_vectors("channel_envelopes.json")["cases"];
  for (const auto& c : vectors_cases) {
    // The vectors give the msgtype as a hex string, parsed in base 16; the sequence and payload
    // are read as they stand.
    Envelope e{static_cast<uint16_t>(std::stoi(c["msgtype"].get<std::string>(), nullptr, 16)),
               c["sequence"].get<uint16_t>(), bytes_of(c["payload"])};
    EXPECT_EQ(hex(e.pack()), c["envelope"].get<std::string>());
    // Unpacking the expected bytes must give back every field, so the encoder and the decoder are
    // checked against the same vector.
    auto back = Envelope::unpack(bytes_of(c["envelope"]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msgtype, e.msgtype);
    EXPECT_EQ(back->sequence, e.sequence);
    EXPECT_EQ(back->payload, e.payload);
  }
}

TEST(EnvelopeTest, ShortInputFailsAndLengthFieldIsNotTrusted) {
  // Five bytes are shorter than the six-byte header, so unpack fails.
  EXPECT_FALSE(Envelope::unpack(unhex("0101000000")));
  // The last two header bytes claim a 2-byte payload, yet unpack keeps all 3 bytes that follow the
  // header.
  auto e = Envelope::unpack(unhex("010100070002616263"));  // claims 2 bytes, carries 3
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, "abc");
}

TEST(ChannelTest, ReceiveScenariosMatchReference) {
  const nlohmann::json vectors_rx_scenarios =
      load_vectors("channel_behaviour.json")["rx_scenarios"];
  for (const auto& scenario : vectors_rx_scenarios) {
    std::string name = scenario["name"];
    // This scenario records a channel that stalls; the behaviour here is different and is checked
    // by UnregisteredTypeDoesNotStall.
    if (name == "unregistered_type_stalls_channel") continue;  // see UnregisteredTypeDoesNotStall
    SCOPED_TRACE(name);
    Fixture f;
    // Each scenario starts from its own expected sequence, which lets a vector begin near the
    // 16-bit wrap.
    f.channel->TEST_set_next_rx_sequence(scenario["initial_next_rx_sequence"].get<uint16_t>());
    for (const auto& step : scenario["steps"]) {
      uint16_t seq = step["fed_sequence"];
      SCOPED_TRACE(seq);
      // Each payload is "m" plus the sequence, so the delivered texts show which sequences came
      // out and in what order.
      f.channel->receive(envelope(seq, "m" + std::to_string(seq)));
      EXPECT_EQ(f.take(), step["delivered_now"].get<std::vector<std::string>>());
      EXPECT_EQ(f.channel->TEST_next_rx_sequence(), step["next_rx_sequence_after"].get<uint16_t>());
      // The ring holds the sequences that arrived ahead of a gap and are still waiting for it to
      // close.
      EXPECT_EQ(f.channel->TEST_rx_ring(), step["held_in_rx_ring"].get<std::vector<uint16_t>>());
    }
  }
}

// The reference drops a message it cannot decode without consuming its sequence, which stalls
// the channel for good (the sender saw it proven and never re-sends). Here the sequence is
// consumed and the channel goes on.
TEST(ChannelTest, UnregisteredTypeDoesNotStall) {
  Fixture f;
  // Type 0x0202 has no registered factory; its sequence 0 must still be consumed, or message 1
  // could never be delivered.
  f.channel->receive(envelope(0, "?", 0x0202));
  f.channel->receive(envelope(1, "m1"));
  EXPECT_EQ(f.take(), std::vector<std::string>{"m1"});
  EXPECT_EQ(f.channel->TEST_next_rx_sequence(), 2);
}

// What the link does with each CHANNEL packet: counts it as held, lets the channel take it,
// proves it when told to, then has the handlers run.
TEST(ChannelTest, TakeSaysWhatToProveAndCountsWhatItHolds) {
  Fixture f;
  HeldBytes& held = *f.outlet->held;
  auto feed = [&](const std::string& raw) {
    // Charges the upper bound before take, the way a link does; take then gives back whatever it
    // does not keep.
    size_t charge = Channel::held_size_bound(raw);
    held.hold(charge);
    return f.channel->take(raw, charge);
  };
  struct Step {
    const char* what;
    std::string raw;
    bool prove;
    size_t held_after;
  };
  // held_after counts the payload bytes waiting in the ring: 2 for "bb"; the duplicate, the
  // refused sequence 49 and the malformed byte add nothing; "a" brings it to 1 + 2 = 3.
  const Step steps[] = {
      {"ahead of a gap: waits in the ring", envelope(1, "bb"), true, 2},
      {"the same again: a duplicate", envelope(1, "bb"), true, 2},
      {"too far ahead: left for the sender to send again", envelope(49, "x"), false, 2},
      {"malformed: dropped, proven as the reference does", "\x01", true, 2},
      {"the one the gap waited for", envelope(0, "a"), true, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(feed(step.raw), step.prove);
    EXPECT_EQ(held.held(), step.held_after);
  }
  EXPECT_TRUE(f.take().empty());  // take() runs no handler
  // deliver is the step that runs the handlers, in sequence order, and it releases the bytes that
  // were held for those messages.
  f.channel->deliver();
  EXPECT_EQ(f.take(), (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(held.held(), 0u);  // handed to the handlers
  // After 0 and 1 are delivered the next expected sequence is 2, so 1 counts as behind and a copy
  // of it is proven but not kept.
  EXPECT_TRUE(f.channel->is_behind(1));
  EXPECT_TRUE(feed(envelope(1, "bb")));  // behind: proven again
  EXPECT_TRUE(feed(envelope(3, "dddd")));
  // Sequence 3 waits in the ring with 2 missing, so 2 is in the gap and 3 is not; the 4 held bytes
  // are the payload "dddd".
  EXPECT_TRUE(f.channel->in_gap(2));
  EXPECT_FALSE(f.channel->in_gap(3));
  EXPECT_EQ(held.held(), 4u);
  f.channel->shutdown();  // gives back what the ring held
  EXPECT_EQ(held.held(), 0u);
  // After shutdown take refuses new packets and holds nothing for them.
  EXPECT_FALSE(feed(envelope(2, "c")));
  EXPECT_EQ(held.held(), 0u);
}

TEST(ChannelTest, HeldSizeBoundCoversWhatACompressedChunkInflatesTo) {
  std::string plain =
      Envelope{Channel::SMT_STREAM_DATA, 0, StreamDataMessage(0, "abc", false, false).pack()}.pack();
  std::string packed =
      Envelope{Channel::SMT_STREAM_DATA, 0, StreamDataMessage(0, "BZh9", false, true).pack()}.pack();
  EXPECT_EQ(Channel::held_size_bound(plain), plain.size());
  // The size a compressed chunk inflates to is unknown, so the bound is the full MAX_CHUNK_LEN
  // instead of the packet length.
  EXPECT_EQ(Channel::held_size_bound(packed), StreamDataMessage::MAX_CHUNK_LEN);
}

TEST(ChannelTest, MalformedEnvelopeIsDropped) {
  Fixture f;
  // One byte cannot hold an envelope header; it is dropped and does not consume sequence 0.
  f.channel->receive("\x01");
  f.channel->receive(envelope(0, "m0"));
  EXPECT_EQ(f.take(), std::vector<std::string>{"m0"});
}

TEST(ChannelTest, WindowGrowthMatchesReference) {
  const nlohmann::json vectors_tx_window_growth =
      load_vectors("channel_behaviour.json")["tx_window_growth"];
  for (const auto& growth : vectors_tx_window_growth) {
    double rtt = growth["link_rtt"];
    SCOPED_TRACE(rtt);
    Fixture f(rtt);
    int deliveries = 0;
    for (const auto& point : growth["trace"]) {
      // Each trace point gives the number of deliveries after which the window, the window maximum
      // and the window minimum must be checked.
      while (deliveries < point["after_deliveries"].get<int>()) {
        f.round_trip();
        ++deliveries;
      }
      Channel::WindowState w = f.channel->TEST_window();
      EXPECT_EQ(w.window, point["window"].get<int>()) << deliveries;
      EXPECT_EQ(w.window_max, point["window_max"].get<int>()) << deliveries;
      EXPECT_EQ(w.window_min, point["window_min"].get<int>()) << deliveries;
    }
  }
}

TEST(ChannelTest, ReadinessFollowsWindow) {
  Fixture f;
  const nlohmann::json steps =
      load_vectors("channel_behaviour.json")["readiness_window_2_no_deliveries"];
  for (const auto& step : steps) {
    if (step["result"] == "sent") {
      EXPECT_EQ(f.channel->send(TextMessage("x")), step["send"].get<uint16_t>());
      EXPECT_EQ(f.channel->is_ready_to_send(), step["ready_after"].get<bool>());
    } else {
      try {
        f.channel->send(TextMessage("x"));
        ADD_FAILURE() << "send beyond the window succeeded";
      } catch (const ChannelException& e) {
        // A send beyond the window throws ME_LINK_NOT_READY instead of queuing.
        EXPECT_EQ(e.type(), CEType::ME_LINK_NOT_READY);
      }
    }
  }
}

TEST(ChannelTest, TimeoutFormulaMatchesTable) {
  const nlohmann::json vectors_timeout_table =
      load_vectors("channel_behaviour.json")["timeout_table"];
  for (const auto& row : vectors_timeout_table) {
    // packet_timeout is static and depends only on the try count, the link rtt and the number of
    // packets in the tx ring.
    EXPECT_DOUBLE_EQ(Channel::packet_timeout(row["tries"], row["link_rtt"], row["tx_ring_len"]),
                     row["timeout_s"].get<double>());
  }
}

TEST(ChannelTest, RetriesThenTearsDownLikeReference) {
  const nlohmann::json vectors_retry_scenario =
      load_vectors("channel_behaviour.json")["retry_scenario"];
  for (const auto& scenario : vectors_retry_scenario) {
    double rtt = scenario["link_rtt"];
    SCOPED_TRACE(rtt);
    Fixture f(rtt);
    // The deliveries come first so that the window starts from the size the scenario's trace
    // expects.
    for (int i = 0; i < scenario["pre_deliveries"].get<int>(); ++i) f.round_trip();
    uint16_t first_seq = f.channel->send(TextMessage("first"));
    f.channel->send(TextMessage("second"));
    size_t before = f.outlet->sent().size();
    const auto& trace = scenario["trace"];
    const auto& start = trace[0];
    EXPECT_EQ(f.channel->TEST_tx_ring_size(), start["tx_ring"].get<size_t>());
    auto sent = f.outlet->sent();
    // The last two recorded packets are the two sends, and each carries its own receipt timeout.
    EXPECT_DOUBLE_EQ(sent[before - 2].timeout, start["receipt_timeouts"][0].get<double>());
    EXPECT_DOUBLE_EQ(sent[before - 1].timeout, start["receipt_timeouts"][1].get<double>());
    Channel::PacketId current = sent[before - 2].id;
    for (size_t i = 1; i < trace.size(); ++i) {
      const auto& step = trace[i];
      SCOPED_TRACE(step["event"].get<std::string>());
      // Only the latest transmission of "first" is timed out; a retransmission gets a new packet
      // id, which is taken up below.
      f.channel->packet_timed_out(current);
      auto all = f.outlet->sent();
      int transmissions = 0;
      for (const auto& s : all) {
        // Counts the transmissions of "first" by unpacking every recorded packet and matching its
        // sequence.
        if (Envelope::unpack(s.raw)->sequence == first_seq) ++transmissions;
      }
      EXPECT_EQ(transmissions, step["transmissions_so_far"].get<int>());
      EXPECT_EQ(f.outlet->teardowns() > 0, step["link_teardown_requested"].get<bool>());
      EXPECT_EQ(f.channel->TEST_tx_ring_size(), step["tx_ring_after"].get<size_t>());
      Channel::WindowState w = f.channel->TEST_window();
      EXPECT_EQ(w.window, step["window"].get<int>());
      EXPECT_EQ(w.window_max, step["window_max"].get<int>());
      EXPECT_EQ(w.window_min, step["window_min"].get<int>());
      EXPECT_DOUBLE_EQ(all.back().timeout, step["receipt_timeout_now"].get<double>());
      if (!step["link_teardown_requested"].get<bool>()) {
        // A retransmission repeats the original envelope bytes, sequence included; only the packet
        // id changes.
        EXPECT_EQ(all.back().raw, all[before - 2].raw);  // the same envelope bytes
        current = all.back().id;
      }
    }
    // Once the tries run out the link is torn down and the channel reports itself closed.
    EXPECT_TRUE(f.channel->is_closed());
  }
}

TEST(ChannelTest, ProofOfAnEarlierTransmissionIsIgnored) {
  Fixture f;
  f.channel->send(TextMessage("a"));
  Channel::PacketId first = f.outlet->last().id;
  // The timeout triggers a retransmission, so the ring now waits on a new packet id.
  f.channel->packet_timed_out(first);
  // A proof for the superseded transmission leaves the message in the ring; only the proof of the
  // latest one removes it.
  f.channel->packet_delivered(first);
  EXPECT_EQ(f.channel->TEST_tx_ring_size(), 1u);
  f.channel->packet_delivered(f.outlet->last().id);
  EXPECT_EQ(f.channel->TEST_tx_ring_size(), 0u);
}

TEST(ChannelTest, RefusesTooBigAndUnusableLink) {
  Fixture f(0.05, 431);
  try {
    // 426 bytes exceed the 425-byte mdu, so send throws ME_TOO_BIG.
    f.channel->send(TextMessage(std::string(426, 'x')));
    ADD_FAILURE();
  } catch (const ChannelException& e) {
    EXPECT_EQ(e.type(), CEType::ME_TOO_BIG);
  }
  EXPECT_EQ(f.channel->mdu(), 425u);
  f.outlet->set_usable(false);
  EXPECT_THROW(f.channel->send(TextMessage("x")), ChannelException);
  f.outlet->set_usable(true);
  // The refused sends did not consume sequences, so the first send that succeeds still gets 0, and
  // 425 bytes fit exactly.
  EXPECT_EQ(f.channel->send(TextMessage(std::string(425, 'x'))), 0);  // sequence not burnt
}

TEST(ChannelTest, ReservedTypesCannotBeRegistered) {
  Fixture f;
  // 0xF000 lies in the reserved type range, so registering it throws.
  EXPECT_THROW(
      f.channel->register_message_type(0xF000, [] { return std::make_unique<TextMessage>(); }),
      ChannelException);
}

TEST(ChannelTest, KeepsNewSequencesWithin48OfOldestUnacknowledged) {
  Fixture f(0.05, 431);
  // Sixty proven round trips grow the window to 48.
  for (int i = 0; i < 60; ++i) f.round_trip();  // window 48
  // "stuck" is never proven, so it stays the oldest unacknowledged message.
  uint16_t stuck = f.channel->send(TextMessage("stuck"));
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(f.channel->is_ready_to_send()) << i;
    f.channel->send(TextMessage("x"));
    // Each of the 48 is proven at once, so only "stuck" stays in the ring and the window itself
    // never fills.
    f.channel->packet_delivered(f.outlet->last().id);
  }
  // Next would be stuck + 49: a reference receiver still waiting for `stuck` would drop it.
  EXPECT_FALSE(f.channel->is_ready_to_send());
  // The ring holds only "stuck", so the refusal comes from the sequence distance and not from the
  // window.
  EXPECT_EQ(f.channel->TEST_tx_ring_size(), 1u);
  for (const auto& s : f.outlet->sent()) {
    // Proves every transmission of "stuck" by matching its sequence in the recorded packets, since
    // its packet id was not kept.
    if (Envelope::unpack(s.raw)->sequence == stuck) f.channel->packet_delivered(s.id);
  }
  EXPECT_TRUE(f.channel->is_ready_to_send());
}

TEST(ChannelTest, SequenceWrapsOnSend) {
  Fixture f;
  // The next send uses 0xFFFF, and the one after it wraps to 0.
  f.channel->TEST_set_next_tx_sequence(0xFFFF);
  EXPECT_EQ(f.channel->send(TextMessage("a")), 0xFFFF);
  EXPECT_EQ(f.channel->send(TextMessage("b")), 0);
}

TEST(ChannelTest, HandlersRunInOrderUntilClaimed) {
  auto outlet = std::make_shared<RecordingOutlet>(0.05, 431);
  auto channel = std::make_shared<Channel>(outlet);
  channel->register_message_type(TextMessage::MSGTYPE,
                                 [] { return std::make_unique<TextMessage>(); });
  std::vector<std::string> calls;
  // A handler that throws is treated as one that did not claim the message, so the following
  // handlers still run.
  channel->add_message_handler([&](MessageBase&) -> bool {
    calls.push_back("throws");
    throw std::runtime_error("x");
  });
  // The handle that add_message_handler returns is what remove_message_handler takes below.
  auto second = channel->add_message_handler([&](MessageBase&) {
    calls.push_back("declines");
    return false;
  });
  channel->add_message_handler([&](MessageBase&) {
    calls.push_back("claims");
    return true;
  });
  channel->add_message_handler([&](MessageBase&) {
    calls.push_back("never");
    return true;
  });
  channel->receive(envelope(0, "a"));
  // The claiming handler returns true, which stops the chain, so the fourth handler never runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"throws", "declines", "claims"}));
  calls.clear();
  channel->remove_message_handler(second);
  channel->receive(envelope(1, "b"));
  EXPECT_EQ(calls, (std::vector<std::string>{"throws", "claims"}));
}

TEST(ChannelTest, ShutdownWakesWaitersAndStopsDelivery) {
  Fixture f;
  f.channel->send(TextMessage("a"));
  // The two sends fill the window of 2, so the waiter blocks.
  f.channel->send(TextMessage("b"));
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // nullopt means no timeout; after shutdown the wait returns false instead of true.
    EXPECT_FALSE(f.channel->wait_ready_to_send(std::nullopt));
    woke = true;
  });
  // Gives the waiter time to start blocking before shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.channel->shutdown();
  waiter.join();
  EXPECT_TRUE(woke);
  // After shutdown received messages are not delivered and sends throw.
  f.channel->receive(envelope(0, "late"));
  EXPECT_TRUE(f.take().empty());
  EXPECT_THROW(f.channel->send(TextMessage("c")), ChannelException);
  // Shutdown marks each packet the outlet recorded as forgotten.
  for (const auto& s : f.outlet->sent()) EXPECT_TRUE(s.forgotten);
}

TEST(ChannelTest, DeliveryWakesBlockedSender) {
  Fixture f;
  f.channel->send(TextMessage("a"));
  f.channel->send(TextMessage("b"));
  Channel::PacketId first = f.outlet->sent()[0].id;
  std::thread proof([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This proof frees one window slot while the main thread is blocked.
    f.channel->packet_delivered(first);
  });
  EXPECT_TRUE(f.channel->wait_ready_to_send(10.0));
  proof.join();
}

// A blocked writer sleeps until something can make the channel ready: it wakes once for the
// proof that opens the window, once for the outlet's report that it is usable again, and once
// for shutdown, and never in between to poll.
TEST(ChannelTest, BlockedWriterWakesOncePerEvent) {
  Fixture f;
  auto wait_through = [&](const std::function<void()>& event) {
    // -1 means the waiter has not returned; the waiter stores 1 for ready and 0 for shut down.
    std::atomic<int> ready{-1};
    std::thread waiter([&] { ready = f.channel->wait_ready_to_send(std::nullopt) ? 1 : 0; });
    // The event must not fire until the channel counts the thread as waiting, or the wakeup could
    // go unseen.
    EXPECT_TRUE(wait_for([&] { return f.channel->TEST_waiting() == 1; }));
    uint64_t wakeups = f.channel->TEST_wakeups();
    event();
    waiter.join();
    // Exactly one wakeup per event means the waiter did not wake up on a timer to poll.
    EXPECT_EQ(f.channel->TEST_wakeups(), wakeups + 1);
    return ready.load();
  };
  f.channel->send(TextMessage("a"));
  f.channel->send(TextMessage("b"));  // the window of 2 is full
  EXPECT_EQ(wait_through([&] { f.channel->packet_delivered(f.outlet->sent()[0].id); }), 1);

  f.outlet->set_usable(false);
  f.channel->usable_changed();
  // With the outlet unusable the channel is not ready even though the window has room again.
  EXPECT_FALSE(f.channel->is_ready_to_send());
  EXPECT_EQ(wait_through([&] {
              f.outlet->set_usable(true);
              f.channel->usable_changed();
            }),
            1);

  while (f.channel->is_ready_to_send()) f.channel->send(TextMessage("x"));
  EXPECT_EQ(wait_through([&] { f.channel->shutdown(); }), 0);
}

// receive() from several threads at once (not what a link does, but allowed): handlers still
// run one message at a time, each message once, in sequence order.
TEST(ChannelTest, ConcurrentReceiversDeliverOnceInOrder) {
  auto outlet = std::make_shared<RecordingOutlet>(0.05, 431);
  auto channel = std::make_shared<Channel>(outlet);
  channel->register_message_type(TextMessage::MSGTYPE,
                                 [] { return std::make_unique<TextMessage>(); });
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The vector is not locked; the overlapped check below shows that the handler never runs on two
  // threads at once.
  std::vector<std::string> got;  // only touched by the one delivering thread at a time
  channel->add_message_handler([&](MessageBase& m) {
    // A nonzero count on entry means another thread is inside the handler at the same time.
    if (inside.fetch_add(1) != 0) overlapped = true;
    got.push_back(static_cast<TextMessage&>(m).text);
    // Sleeping on every 16th message widens the time in which another thread could enter the
    // handler.
    if (got.size() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside.fetch_sub(1);
    return true;
  });
  constexpr int kMessages = 300;
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t) {
    feeders.emplace_back([&] {
      // All three threads feed the same 300 sequences, so each message arrives three times and the
      // two extra copies must be dropped.
      for (int i = 0; i < kMessages; ++i) channel->receive(envelope(i, std::to_string(i)));
    });
  }
  for (auto& f : feeders) f.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// After the test drops its only handle to the outlet, the channel reports itself closed with an
// mdu of 0 and refuses sends.
TEST(ChannelTest, OutletGoneMeansClosed) {
  auto outlet = std::make_shared<RecordingOutlet>(0.05, 431);
  auto channel = std::make_shared<Channel>(outlet);
  outlet.reset();
  EXPECT_TRUE(channel->is_closed());
  EXPECT_EQ(channel->mdu(), 0u);
  EXPECT_THROW(channel->send(TextMessage("x")), ChannelException);
}

// Two channels over a simulated link: every message arrives once, in order, also across the
// sequence wrap, with loss and reordering on the way.
struct PairCase {
  // The fraction of packets the simulated link drops.
  double loss;
  // Delay variation on the simulated link, which is what lets packets overtake each other.
  double jitter;
  // The sequence both ends start from; values near 65535 make the run cross the wrap.
  uint16_t first_sequence;
  // The number of messages sent from a to b.
  int messages;
};

class ChannelPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(ChannelPairTest, DeliversEverythingInOrder) {
  PairCase c = GetParam();
  SimLink link(
      {.rtt = 0.05, .mdu = 431, .loss = c.loss, .jitter = c.jitter, .speedup = 10, .seed = 7});
  // Loss is about ordering and repair here; teardown after MAX_TRIES is tested on its own.
  link.a()->set_max_tries(50);
  // The receiver must expect the same first sequence the sender will use, or it would wait for
  // sequences that are never sent.
  link.a()->TEST_set_next_tx_sequence(c.first_sequence);
  link.b()->TEST_set_next_rx_sequence(c.first_sequence);
  link.b()->register_message_type(TextMessage::MSGTYPE,
                                  [] { return std::make_unique<TextMessage>(); });
  Mutex mutex;
  std::vector<std::string> got;
  link.b()->add_message_handler([&](MessageBase& m) {
    MutexLock lock(mutex);
    got.push_back(static_cast<TextMessage&>(m).text);
    return true;
  });
  for (int i = 0; i < c.messages; ++i) {
    // Blocks until the window has room, for at most 30 seconds.
    ASSERT_TRUE(link.a()->wait_ready_to_send(30.0)) << i;
    link.a()->send(TextMessage(std::to_string(i)));
  }
  ASSERT_TRUE(wait_for([&] {
    MutexLock lock(mutex);
    return static_cast<int>(got.size()) >= c.messages;
  }));
  link.stop();
  MutexLock lock(mutex);
  ASSERT_EQ(static_cast<int>(got.size()), c.messages);
  for (int i = 0; i < c.messages; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(link.teardowns(), 0);
  if (c.loss > 0) {
    // With loss, some messages had to be sent more than once, so transmissions exceed messages.
    EXPECT_GT(link.transmissions(), static_cast<size_t>(c.messages));  // losses were re-sent
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelPairTest,
                         ::testing::Values(PairCase{0.0, 0.0, 0, 200},
                                           PairCase{0.0, 0.02, 65500, 200},
                                           PairCase{0.1, 0.02, 65450, 300}));

TEST(ChannelLinkTest, WindowGrowsOnFastLink) {
  SimLink link({.rtt = 0.05, .mdu = 431, .loss = 0.0, .jitter = 0.0, .speedup = 20, .seed = 3});
  link.b()->register_message_type(TextMessage::MSGTYPE,
                                  [] { return std::make_unique<TextMessage>(); });
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(link.a()->wait_ready_to_send(30.0));
    link.a()->send(TextMessage("x"));
  }
  // Waits until every message has been proven, so the window reflects all 80 deliveries.
  ASSERT_TRUE(wait_for([&] { return link.a()->TEST_tx_ring_size() == 0; }));
  EXPECT_EQ(link.a()->TEST_window().window_max, Channel::WINDOW_MAX_FAST);
  EXPECT_GT(link.a()->TEST_window().window, Channel::WINDOW_MAX_SLOW);
}

TEST(ChannelLinkTest, TearsDownWhenPeerNeverProves) {
  // Loss 1.0 drops every packet, so no proof ever arrives.
  SimLink link({.rtt = 0.05, .mdu = 431, .loss = 1.0, .jitter = 0.0, .speedup = 50, .seed = 1});
  link.a()->send(TextMessage("lost"));
  ASSERT_TRUE(wait_for([&] { return link.teardowns() > 0; }));
  // Every one of the MAX_TRIES transmissions is lost before the link is torn down.
  EXPECT_EQ(link.transmissions(), static_cast<size_t>(Channel::MAX_TRIES));
  EXPECT_TRUE(link.a()->is_closed());
}

}  // namespace
}  // namespace rns
