// Interface: the base of everything that carries Reticulum packets (TCP, UDP, in-process pipes).
//
// Words used across rns/interfaces/:
//   interface  one attachment to a medium that carries whole packets: a connected socket, a
//              datagram socket, one side of a pipe. A server interface spawns one interface per
//              accepted connection.
//   packet     the bytes Transport hands to send() and gets from the inbound handler
//              (Packet::raw); an interface never looks inside.
//   frame      a packet as a byte stream carries it, delimited and escaped (HDLC or KISS);
//              datagrams and pipes carry packets unframed.
//   framer     what turns a packet into a frame (hdlc::frame, kiss::frame) and a stream of
//              bytes back into packets (hdlc::Deframer, kiss::Deframer), in hdlc.h.
//   HW_MTU     the largest packet the medium takes in one piece (hw_mtu(); the reference's
//              HW_MTU), e.g. 8192 on TCP once optimised for its bitrate.
//   link MTU   the largest packet a link routed over the interface may use (mtu()): the HW_MTU
//              where the interface autoconfigures or fixes it, else Packet::MTU (500).
//
// An interface only turns packets into bytes on its medium and back. Its owner (Transport)
// sets the handlers, calls start(), hands packets to send() and gets every received packet
// through the inbound handler:
//
//   auto iface = std::make_shared<rns::TCPClientInterface>(io, "Peer", "127.0.0.1", 4242);
//   iface->set_inbound_handler([](std::string raw, rns::Interface& from) { ... });
//   iface->set_event_handler([](rns::Interface& i, rns::InterfaceEvent e) { ... });
//   iface->start();
//   iface->send(packet.raw);   // any thread
//   iface->detach();           // any thread; for good
//
// Properties that shape the wire follow the reference stack: bitrate (a guess per type),
// HW_MTU chosen from the bitrate when the type autoconfigures its MTU (optimise_mtu), the IFAC
// size that bounds accepted frames, the IN/OUT flags and the interface mode.
//
// Interfaces are always held in a std::shared_ptr (std::make_shared): pending I/O keeps its
// interface alive, and the io_context must outlive every interface made on it.
//
// Thread safety: send(), detach(), online(), detached() and the counters may be called from
// any thread. Everything an interface does on its medium runs on its own strand of the
// io_context given at construction (the "I/O thread"), except that a stream interface may write
// a packet on the thread that calls send() (stream_socket.h); the inbound and event handlers are
// called there, one at a time per interface (handlers shared by several interfaces, such as a
// server's connections, may run concurrently if the io_context runs on several threads). Handlers and the properties set_*() change must be set before
// start() (or, for spawned interfaces, inside the server's spawn handler); they are constant
// afterwards.
#ifndef RNS_INTERFACES_INTERFACE_H_
#define RNS_INTERFACES_INTERFACE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "rns/mutex.h"
#include "rns/packet.h"

namespace rns {

// What happened to an interface, reported through the event handler on the I/O thread.
enum class InterfaceEvent {
  // The interface has (re)connected and can carry packets. Reported after every successful
  // connection of a connecting interface (a TCP client); the owner may then send its
  // per-connection packets (the reference sends a tunnel-synthesize packet here).
  CONNECTED,
  // The connection dropped; a connecting interface retries on its own.
  DISCONNECTED,
  // The interface is gone for good (a spawned connection whose peer closed, a client that used
  // up max_reconnect_tries). The owner should forget it. Not reported for detach().
  TORN_DOWN,
};

class Interface : public std::enable_shared_from_this<Interface> {
 public:
  using InboundHandler = std::function<void(std::string raw, Interface& from)>;
  using EventHandler = std::function<void(Interface& iface, InterfaceEvent event)>;

  // Interface modes (the reference's values).
  static constexpr uint8_t MODE_FULL = 0x01;
  static constexpr uint8_t MODE_POINT_TO_POINT = 0x02;
  static constexpr uint8_t MODE_ACCESS_POINT = 0x03;
  static constexpr uint8_t MODE_ROAMING = 0x04;
  static constexpr uint8_t MODE_BOUNDARY = 0x05;
  static constexpr uint8_t MODE_GATEWAY = 0x06;
  static constexpr uint8_t MODE_INTERNAL = 0x07;

  // Bitrates below this are ignored when configured (the reference's MINIMUM_BITRATE).
  static constexpr uint64_t MINIMUM_BITRATE = 5;

  virtual ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // The configured name, e.g. "Default Interface".
  const std::string& name() const { return _name; }
  // The display form as the reference prints it, e.g. "TCPInterface[Peer/127.0.0.1:4242]".
  // Constant after construction.
  virtual std::string str() const = 0;
  // SHA-256 of str() (the reference's get_hash()), 32 bytes; the tunnel-synthesize packet
  // carries it.
  std::string get_hash() const;

  // Starts the interface's I/O (connect, bind/listen, read). Binding interfaces throw
  // std::runtime_error when the address cannot be bound; connecting ones never throw and retry
  // in the background. Call once, after setting the handlers.
  virtual void start() = 0;

  // Queues one packet for transmission; returns at once. Dropped (nothing is sent) while the
  // interface is offline or detached, as the reference does. Thread-safe.
  void send(std::string raw);

  // Stops the interface for good: no further inbound or event handler calls, sends are
  // dropped, no reconnection; sockets and timers are closed on the I/O thread (at once when
  // called there). Idempotent, thread-safe, does not block.
  void detach();
  bool detached() const { return _detached.load(); }

  // True while the interface can carry packets (connected, bound).
  bool online() const { return _online.load(); }
  // Waits up to seconds for online() (e.g. a TCP client's first connection, which the
  // reference makes before its constructor returns). Must not be called on the I/O thread.
  bool wait_online(double seconds) const EXCLUDES(_online_mutex);

  // Handlers (see the class comment for when they may be set).
  void set_inbound_handler(InboundHandler handler) { _inbound = std::move(handler); }
  void set_event_handler(EventHandler handler) { _events = std::move(handler); }
  const InboundHandler& inbound_handler() const { return _inbound; }
  const EventHandler& event_handler() const { return _events; }

  // Bitrate in bits per second; set_bitrate re-runs optimise_mtu().
  uint64_t bitrate() const { return _bitrate; }
  void set_bitrate(uint64_t bitrate);
  // The hardware MTU (the reference's HW_MTU); nullopt where the reference has None.
  std::optional<std::size_t> hw_mtu() const { return _hw_mtu; }
  void set_hw_mtu(std::optional<std::size_t> hw_mtu) { _hw_mtu = hw_mtu; }
  // Whether the HW_MTU follows the bitrate (TCP: yes, UDP: no) or was fixed by configuration.
  bool autoconfigure_mtu() const { return _autoconfigure_mtu; }
  bool fixed_mtu() const { return _fixed_mtu; }
  // The largest link MTU links routed over this interface may use: the HW_MTU when the
  // interface autoconfigures or has a fixed MTU, Packet::MTU (500) otherwise. TCP interfaces
  // give 8192.
  std::size_t mtu() const;
  // Sets the HW_MTU from the bitrate when autoconfigure_mtu() (the reference's optimise_mtu).
  void optimise_mtu();

  // IFAC size in bytes; bounds the frames a TCP interface accepts (HW_MTU + ifac_size).
  std::size_t ifac_size() const { return _ifac_size; }
  void set_ifac_size(std::size_t bytes) { _ifac_size = bytes; }
  // Direction flags (the reference's IN / OUT). OUT is true for every interface made here
  // (the reference's configured interfaces), false with "outgoing = no".
  bool in() const { return _in; }
  bool out() const { return _out; }
  void set_in(bool in) { _in = in; }
  void set_out(bool out) { _out = out; }
  uint8_t mode() const { return _mode; }
  void set_mode(uint8_t mode) { _mode = mode; }

  // The interface this one was spawned by (a TCP server for its connections), else nullptr.
  std::shared_ptr<Interface> parent() const { return _parent.lock(); }

  // Byte counters (received payload bytes, transmitted bytes on the medium).
  uint64_t rxb() const { return _rxb.load(); }
  uint64_t txb() const { return _txb.load(); }

  // The executor the interface's I/O and handlers run on.
  const asio::strand<asio::io_context::executor_type>& strand() const { return _strand; }

 protected:
  Interface(asio::io_context& io, std::string name);

  // Takes a packet send() accepted, on the caller's thread. By default posts process_outgoing()
  // to the strand; an interface that can take packets on any thread overrides it and then checks
  // online() and detached() itself.
  virtual void enqueue_outgoing(std::string raw);
  // Sends raw on the medium. Runs on the strand; called only while online and not detached.
  virtual void process_outgoing(std::string raw) = 0;
  // Closes the medium's sockets and timers. Runs on the strand, once.
  virtual void close_medium() = 0;

  // Hands a received packet to the inbound handler (on the strand), counting its bytes;
  // nothing happens once detached.
  void deliver(std::string raw);
  // Reports an event to the event handler (on the strand); nothing once detached.
  void report(InterfaceEvent event);
  void set_online(bool online) EXCLUDES(_online_mutex);
  void count_tx(std::size_t bytes) { _txb += bytes; }
  void set_parent(const std::shared_ptr<Interface>& parent) { _parent = parent; }
  void set_autoconfigure_mtu(bool on) { _autoconfigure_mtu = on; }
  void set_fixed_mtu(bool on) { _fixed_mtu = on; }
  asio::io_context& io() const { return _io; }

 private:
  // Constant after construction.
  asio::io_context& _io;
  asio::strand<asio::io_context::executor_type> _strand;
  const std::string _name;

  // Set before start(), constant afterwards.
  InboundHandler _inbound;
  EventHandler _events;
  uint64_t _bitrate = 62500;
  std::optional<std::size_t> _hw_mtu;
  bool _autoconfigure_mtu = false;
  bool _fixed_mtu = false;
  std::size_t _ifac_size = 0;
  bool _in = true;
  bool _out = true;
  uint8_t _mode = MODE_FULL;
  std::weak_ptr<Interface> _parent;

  // Shared between threads. _online is read without a lock, but changed only under
  // _online_mutex and then signalled, so wait_online() misses no change; detach() goes offline
  // after setting _detached, which signals that too.
  std::atomic<bool> _detached{false};
  std::atomic<bool> _online{false};
  std::atomic<uint64_t> _rxb{0};
  std::atomic<uint64_t> _txb{0};
  mutable Mutex _online_mutex;         // orders changes of _online with wait_online()'s waits
  mutable CondVar _online_changed;     // signalled on every change of _online
};

}  // namespace rns

#endif  // RNS_INTERFACES_INTERFACE_H_
