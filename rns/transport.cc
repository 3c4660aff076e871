#include "rns/transport.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "rns/announce.h"
#include "rns/atomic_file.h"
#include "rns/clock.h"
#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/local.h"
#include "rns/interfaces/tcp.h"
#include "rns/known_destinations.h"
#include "rns/local_router.h"
#include "rns/log.h"
#include "rns/msgpack.h"

namespace rns {

// Atomic, so default_instance() and set_default_instance() may be called from any thread; the
// destructor clears it only when it still points at the instance being destroyed.
std::atomic<Transport*> Transport::_default_instance{nullptr};

namespace {

// Length of a destination hash and of a path request tag; inbound_path_request() uses it to split
// the request data.
constexpr size_t HASH_LEN = 16;

// The PLAIN destination every instance answers path requests on: rnstransport.path.request.
std::string path_request_destination_hash() {
  // Computed once by the constructor into _path_request_hash; inbound() compares incoming PLAIN
  // DATA packets against it and request_path() addresses its requests to it.
  return Destination::hash_for(nullptr, "rnstransport", {"path", "request"});
}

// Contexts the duplicate filter never checks.
bool bypasses_duplicate_check(uint8_t context) {
  // Packets with these contexts pass packet_filter() before any hash lookup, and
  // duplicate_list_applies() keeps their hashes out of _packet_hashes for the same reason.
  switch (context) {
    case Packet::KEEPALIVE:
    case Packet::RESOURCE_REQ:
    case Packet::RESOURCE_PRF:
    case Packet::RESOURCE:
    case Packet::CACHE_REQUEST:
    case Packet::CHANNEL:
      return true;
    default:
      return false;
  }
}

// Reads bytes 5 to 9 of the blob as a big-endian number: bytes 05 06 07 08 09 equal to 00 00 00 01
// 02 give 0x102 = 258. A shorter blob contributes only the bytes it has, and an empty one gives 0.
uint64_t emission_of(std::string_view random_blob) {
  uint64_t t = 0;
  for (size_t i = 5; i < 10 && i < random_blob.size(); ++i) {
    t = (t << 8) | static_cast<unsigned char>(random_blob[i]);
  }
  return t;
}

// The largest emission among a path's blobs; 0 for an empty list, so any announce with a non-zero
// emission counts as newer.
uint64_t latest_emission(const std::vector<std::string>& blobs) {
  uint64_t latest = 0;
  for (const auto& blob : blobs) latest = std::max(latest, emission_of(blob));
  return latest;
}

// Turns fractional seconds into the steady clock's own duration type; the cast truncates to the
// clock's tick.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// Calls `job` every `interval` seconds on the I/O thread until it returns false (or the timer
// is cancelled).
void repeat(asio::steady_timer& timer, double interval, std::function<bool()> job) {
  // The timer is captured by reference, so it must outlive every pending wait; Io owns both
  // timers, and Transport owns Io.
  timer.expires_after(seconds(interval));
  // A cancelled or failed wait passes a non-zero error code and ends the chain, as does a job
  // returning false; each round moves the job into the next wait instead of copying it.
  timer.async_wait([&timer, interval, job = std::move(job)](const std::error_code& ec) mutable {
    if (!ec && job()) repeat(timer, interval, std::move(job));
  });
}

}  // namespace

// The two timers are bound to the caller's io_context, which must outlive this Transport; context
// is kept only as a reference.
struct Transport::Io {
  explicit Io(asio::io_context& io) : context(io), link_timer(io), job_timer(io) {}
  asio::io_context& context;
  asio::steady_timer link_timer;
  asio::steady_timer job_timer;
};

// The LocalRouter's view of this Transport: the public operations it needs, plus the two
// private pieces (the path request hash and the known destinations).
class Transport::RouterHost final : public LocalRouter::Host {
 public:
  explicit RouterHost(Transport& transport) : _transport(transport) {}

  const std::string& transport_id() const override { return _transport.transport_id(); }
  const std::string& path_request_hash() const override { return _transport._path_request_hash; }
  double now() const override { return _transport.now(); }
  std::vector<std::shared_ptr<Interface>> interfaces() const override {
    return _transport.interfaces();
  }
  // Copies the three fields while holding the Transport's mutex, so the router gets a snapshot
  // that later table changes do not touch.
  std::optional<Path> path(std::string_view destination_hash) const override {
    MutexLock lock(_transport._mutex);
    auto it = _transport._path_table.find(destination_hash);
    if (it == _transport._path_table.end()) return std::nullopt;
    return Path{it->second.next_hop, it->second.hops, it->second.interface};
  }
  bool has_path(std::string_view destination_hash) const override {
    return _transport.has_path(destination_hash);
  }
  int hops_to(std::string_view destination_hash) const override {
    return _transport.hops_to(destination_hash);
  }
  bool has_destination(std::string_view destination_hash) const override {
    return _transport.find_destination(destination_hash) != nullptr;
  }
  std::shared_ptr<Identity> recall(std::string_view destination_hash) override {
    return _transport._known->recall(destination_hash);
  }
  void request_path(std::string_view destination_hash, const std::shared_ptr<Interface>& on_interface,
                    std::optional<std::string> tag) override {
    _transport.request_path(destination_hash, on_interface, std::move(tag));
  }
  void send(Packet packet) override { _transport.send(std::move(packet)); }

 private:
  Transport& _transport;
};

// _local_router is built with a reference to *_router_host, so _router_host must already exist
// when it is constructed. Link packets each get a PacketQueue of their own later, while every
// announce shares the single _announces queue and so is checked in arrival order.
Transport::Transport(asio::io_context& io, std::shared_ptr<Identity> identity,
                     KnownDestinations* known, Options options)
    : _identity(std::move(identity)),
      _known(known),
      _options(std::move(options)),
      _path_request_hash(path_request_destination_hash()),
      _io(std::make_unique<Io>(io)),
      _router_host(std::make_unique<RouterHost>(*this)),
      _local_router(std::make_unique<LocalRouter>(*_router_host, io,
                                                  _options.connected_to_shared_instance)),
      _pool(_options.executor_threads),
      _packet_pool(_options.packet_threads),
      _backlog(_options.backlog_bytes),
      _announces(std::make_shared<PacketQueue>(_packet_pool, _options.link_backlog_bytes)) {
  // Runs after every member is built; throwing here destroys them again, and the local lookup
  // below is never installed.
  if (!_identity || _known == nullptr) {
    throw std::invalid_argument("Transport needs an identity and a known-destinations table");
  }
  // Lets the known-destinations table resolve hashes of this instance's own destinations; the
  // lambda holds this, so the destructor removes it before the Transport goes.
  _known->set_local_lookup([this](std::string_view hash) -> std::shared_ptr<Identity> {
    auto destination = find_destination(hash);
    return destination ? destination->identity() : nullptr;
  });
}

// Order matters: stop() posts link teardown work, the lookup into this object is removed, and only
// then are the pools joined, packets first because handling a packet can post to the link pool.
Transport::~Transport() {
  stop();
  _known->set_local_lookup(nullptr);
  if (default_instance() == this) set_default_instance(nullptr);
  // The closed callbacks stop() posted, and whatever else is queued, run now; a task still
  // running is waited for. After this no task can reach this Transport through a link.
  // Packets first: handling them posts link callbacks.
  _packet_pool.join();
  _pool.join();
  // The maps are declared before the lock, so they are destroyed after it is released: links,
  // executors and destinations are freed without _mutex held, in case their destructors call back
  // into methods that take it.
  std::map<std::string, LinkSlot, std::less<>> links;  // released after the lock
  std::map<std::string, std::weak_ptr<SerialExecutor>> retired;
  std::map<std::string, std::shared_ptr<Destination>, std::less<>> destinations;
  MutexLock lock(_mutex);
  links.swap(_links);
  retired.swap(_retired_executors);
  destinations.swap(_destinations);
}

// May be null when no instance was made the default or the default was destroyed.
Transport* Transport::default_instance() { return _default_instance.load(); }
asio::io_context& Transport::io_context() const { return _io->context; }
void Transport::set_default_instance(Transport* transport) { _default_instance.store(transport); }

// ---------------------------------------------------------------------------------------------
// Life cycle

void Transport::start() {
  // Both chains stop by themselves once stop() sets _stopped, because run_unless_stopped() then
  // returns false and repeat() does not re-arm.
  repeat(_io->link_timer, LINK_TICK_INTERVAL,
         [this] { return run_unless_stopped(&Transport::tick_links); });
  repeat(_io->job_timer, JOB_INTERVAL,
         [this] { return run_unless_stopped(&Transport::run_jobs); });
}

// A second call returns at the _stopped check; the link list is a snapshot, so links added after
// it are not torn down here.
void Transport::stop() {
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::shared_ptr<Interface>> interfaces;
  {
    MutexLock lock(_mutex);
    if (_stopped) return;
    for (auto& [id, slot] : _links) links.push_back(slot.link);
  }
  // The lock is released here, so teardown() may call methods of this Transport that take _mutex,
  // such as deregister_link().
  for (auto& link : links) link->teardown();
  {
    MutexLock lock(_mutex);
    // Set only after every link has been torn down; inbound() and outbound() drop packets from
    // here on.
    _stopped = true;
    interfaces = _interfaces;
  }
  _local_router->stop();
  // Wakes every await_path() waiter, whose predicate also tests _stopped, so none waits out its
  // full timeout.
  _path_changed.notify_all();
  for (auto& iface : interfaces) iface->detach();
}

// A test clock, when set, replaces the process clock for every path and link time computed here.
double Transport::now() const { return _clock ? _clock() : rns::now(); }

std::string Transport::random_bytes(size_t n) {
  return _random ? _random(n) : crypto::random_bytes(n);
}

// Returns false, which ends the repeat() chain, once stopped; the flag is tested under the lock
// but the job itself runs without it.
bool Transport::run_unless_stopped(void (Transport::*job)()) {
  {
    MutexLock lock(_mutex);
    if (_stopped) return false;
  }
  (this->*job)();
  return true;
}

// Links are ticked outside the lock from a snapshot; an exception from one link is logged and the
// rest are still ticked with the same time.
void Transport::tick_links() {
  std::vector<std::shared_ptr<Link>> links;
  {
    MutexLock lock(_mutex);
    links.reserve(_links.size());
    for (auto& [id, slot] : _links) links.push_back(slot.link);
  }
  double t = now();
  for (auto& link : links) {
    try {
      link->tick(t);
    } catch (const std::exception& e) {
      log(std::string("Error while ticking link ") + link->str() + ": " + e.what(), LOG_ERROR);
    }
  }
}

// Housekeeping on the I/O thread every JOB_INTERVAL: culls stale paths, drops retired executors no
// task holds any more, removes cached announces of culled paths, runs the router's jobs and, at a
// slower interval, cleans and saves the known destinations.
void Transport::run_jobs() {
  double t = now();
  std::vector<std::string> culled_announces;
  {
    MutexLock lock(_mutex);
    for (auto it = _path_table.begin(); it != _path_table.end();) {
      auto iface = it->second.interface.lock();
      bool attached = iface && std::find(_interfaces.begin(), _interfaces.end(), iface) !=
                                   _interfaces.end();
      // A path goes once it has expired, once expire_path() has zeroed its timestamp, or once its
      // interface is gone or no longer in _interfaces.
      if (t >= it->second.expires || it->second.timestamp == 0 || !attached) {
        log("Path to " + prettyhexrep(it->first) + " was removed", LOG_DEBUG);
        culled_announces.push_back(it->second.packet_hash);
        it = _path_table.erase(it);
      } else {
        ++it;
      }
    }
    // An executor whose last shared_ptr has been released has finished its tasks, so nothing needs
    // to queue behind it any more.
    for (auto it = _retired_executors.begin(); it != _retired_executors.end();) {
      it = it->second.expired() ? _retired_executors.erase(it) : std::next(it);
    }
  }
  // Done after the lock is released, as file removal may be slow; removal errors are ignored
  // through ec.
  if (_options.write_storage && !_options.storage_path.empty()) {
    for (const auto& hash : culled_announces) {
      std::error_code ec;
      std::filesystem::remove(_options.storage_path + "/cache/announces/" + hex(hash), ec);
    }
  }
  _local_router->run_jobs(t);
  // The first call only sets the baseline, so the first clean happens one
  // KNOWN_DESTINATIONS_CLEAN_INTERVAL after the first job run; run_jobs() is the only code here
  // that reads or writes _last_known_clean.
  if (_last_known_clean == 0) _last_known_clean = t;
  if (t - _last_known_clean >= KNOWN_DESTINATIONS_CLEAN_INTERVAL) {
    _last_known_clean = t;
    _known->clean(t, [this](std::string_view hash) { return has_path(hash); });
    if (_options.write_storage && !_options.storage_path.empty()) {
      _known->save(_options.storage_path);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Interfaces

void Transport::add_interface(const std::shared_ptr<Interface>& interface, bool start) {
  interface->set_inbound_handler(
      [this](std::string raw, Interface& from) { inbound(std::move(raw), from); });
  // A torn-down interface is removed with its paths; connect and disconnect events matter only for
  // the connection to a shared instance, where they reset or restore the local router's state.
  interface->set_event_handler([this](Interface& iface, InterfaceEvent event) {
    if (event == InterfaceEvent::TORN_DOWN) remove_interface(iface);
    if (is_shared_instance_connection(iface)) {
      if (event == InterfaceEvent::DISCONNECTED) shared_connection_disappeared();
      if (event == InterfaceEvent::CONNECTED) shared_connection_reappeared();
    }
  });
  // Local clients of a shared instance, like TCP connections, become interfaces of their own.
  if (auto server = std::dynamic_pointer_cast<LocalServerInterface>(interface)) {
    // Spawned client interfaces are added with start set to false, so this call does not start
    // them.
    server->set_spawn_handler([this](const std::shared_ptr<LocalClientInterface>& spawned) {
      add_interface(spawned, false);
    });
  }
  // Connections a server accepts become interfaces of their own; the server starts them.
  if (auto server = std::dynamic_pointer_cast<TCPServerInterface>(interface)) {
    server->set_spawn_handler([this](const std::shared_ptr<TCPClientInterface>& spawned) {
      add_interface(spawned, false);
    });
  }
  {
    MutexLock lock(_mutex);
    _interfaces.push_back(interface);
  }
  // The interface is registered before it starts, so frames arriving during start() are already
  // accepted by inbound(); if start() throws, it is removed again and the exception is passed on.
  if (!start) return;
  try {
    interface->start();
  } catch (...) {
    remove_interface(*interface);
    throw;
  }
}

// Also drops every path through this interface, and every path whose interface has already been
// destroyed.
void Transport::remove_interface(const Interface& interface) {
  MutexLock lock(_mutex);
  std::erase_if(_interfaces, [&](const auto& i) { return i.get() == &interface; });
  for (auto it = _path_table.begin(); it != _path_table.end();) {
    auto iface = it->second.interface.lock();
    it = (!iface || iface.get() == &interface) ? _path_table.erase(it) : std::next(it);
  }
}

std::vector<std::shared_ptr<Interface>> Transport::interfaces() const {
  MutexLock lock(_mutex);
  return _interfaces;
}

// Does not lock: callers hold _mutex. Matches by address only, so an interface that was removed
// from _interfaces gives null.
std::shared_ptr<Interface> Transport::find_interface(const Interface* iface) const {
  if (iface == nullptr) return nullptr;
  for (const auto& i : _interfaces) {
    if (i.get() == iface) return i;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Inbound

namespace {

// What a received packet holds while it waits for the packet pool.
size_t backlog_bytes_of(const Packet& packet) {
  // An estimate of the memory a queued packet holds: raw of 100 bytes and data of 60 count as
  // sizeof(Packet) + 160.
  return sizeof(Packet) + packet.raw.size() + packet.data.size();
}

}  // namespace

void Transport::inbound(std::string raw, Interface& from) {
  // Interfaces here carry no access codes: a frame with the IFAC bit set is not for us.
  if (raw.size() <= 2) return;
  // Frames of two bytes or less are dropped above before this check; a set IFAC bit is tested on
  // the first byte without unpacking.
  if (static_cast<uint8_t>(raw[0]) & Packet::IFAC_FLAG_MASK) {
    log("Dropped a frame with the IFAC flag set on " + from.str(), LOG_EXTREME);
    return;
  }
  std::optional<Packet> unpacked = Packet::unpack(std::move(raw));
  if (!unpacked) {
    log("Dropped a malformed packet received on " + from.str(), LOG_DEBUG);
    return;
  }
  Packet packet = std::move(*unpacked);
  // The received hop count is raised by one for the hop just taken, and lowered again on the link
  // between a shared instance and its clients, so 2 stays 2 there.
  packet.hops += 1;
  // The hop between a shared instance and its local clients is not counted.
  if (is_local_client_interface(from) || is_shared_instance_connection(from)) packet.hops -= 1;
  // Computed before the lock; relays_link() below also runs without _mutex.
  const std::string hash = packet.packet_hash();
  // Packets of links relayed for local clients are not in the duplicate list.
  const bool relayed_link = _local_router->relays_link(packet.destination_hash);

  std::shared_ptr<Interface> iface;
  {
    // The interface may have been removed between the frame being read and this point, in which
    // case find_interface() fails and the packet is dropped.
    MutexLock lock(_mutex);
    if (_stopped) return;
    iface = find_interface(&from);
    if (!iface) return;
    if (!packet_filter(packet, hash)) {
      log("Filtered packet with hash " + prettyhexrep(hash), LOG_EXTREME);
      return;
    }
    // A link request proof is remembered only once a pending link has taken it.
    bool lrproof = packet.packet_type == Packet::PROOF && packet.context == Packet::LRPROOF;
    // Remembering a hash here makes later copies of the same packet fail packet_filter(); link
    // request proofs are remembered in inbound_link_packet() instead, and only when a link with
    // that id exists.
    if (!lrproof && !relayed_link) add_packet_hash(packet, hash);
  }

  try {
    // The local router gets the first look at every packet that passed the filter; when it takes
    // the packet, nothing else here sees it.
    if (_local_router->inbound(packet, iface)) return;
    switch (packet.packet_type) {
      case Packet::ANNOUNCE: {
        const size_t bytes = backlog_bytes_of(packet);
        // Announces share one ordered queue, so they are validated one after another in arrival
        // order, never inline on this thread, since may_run_here is not set.
        offload(bytes, {.queue = _announces, .in_order = true},
                [this, packet = std::move(packet), hash, iface] {
                  inbound_announce(packet, hash, iface);
                });
        break;
      }
      case Packet::LINKREQUEST:
        inbound_link_request(std::move(packet), iface);
        break;
      case Packet::DATA:
        if (packet.destination_type == DEST_LINK) {
          inbound_link_packet(std::move(packet), hash, iface);
        } else if (packet.destination_type == DEST_PLAIN &&
                   packet.destination_hash == _path_request_hash) {
          inbound_path_request(packet, iface);
        } else {
          inbound_data(packet, iface);
        }
        break;
      case Packet::PROOF:
        // Link request proofs and proofs of link packets go to the link; proofs of packets to
        // SINGLE destinations are not tracked by this stack.
        if (packet.destination_type == DEST_LINK) {
          inbound_link_packet(std::move(packet), hash, iface);
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    log(std::string("Error while processing an inbound packet: ") + e.what(), LOG_ERROR);
  }
}

// Called with _mutex held (has_packet_hash() reads the list unlocked). Returns true to keep the
// packet; the tests run in order, so a bypassing context skips the hash lookup entirely.
bool Transport::packet_filter(const Packet& packet, const std::string& hash) const {
  // A local client leaves filtering to its shared instance.
  if (_options.connected_to_shared_instance) return true;
  // A packet addressed in transport to another instance is dropped; announces are exempt because
  // their transport id names the sender, which becomes the next hop in inbound_announce().
  if (!packet.transport_id.empty() && packet.packet_type != Packet::ANNOUNCE &&
      packet.transport_id != transport_id()) {
    return false;
  }
  if (bypasses_duplicate_check(packet.context)) return true;
  // PLAIN and GROUP traffic is never relayed: an announce to them is dropped, and a DATA packet
  // with hops 2 or more after the increment in inbound() is dropped.
  if (packet.destination_type == DEST_PLAIN || packet.destination_type == DEST_GROUP) {
    if (packet.packet_type == Packet::ANNOUNCE) return false;
    return packet.hops <= 1;
  }
  // A repeated SINGLE announce still passes, so inbound_announce() can compare its hops and
  // emission with the stored path.
  if (!has_packet_hash(hash)) return true;
  return packet.packet_type == Packet::ANNOUNCE && packet.destination_type == DEST_SINGLE;
}

// REQUIRES _mutex, which every caller here holds.
bool Transport::has_packet_hash(const std::string& hash) const { return _packet_hashes.contains(hash); }

// A packet with the same hash has the same context, destination type and packet type (the
// hash covers them), so packet_filter() lets it through before any lookup exactly when it
// lets this one through: the list need not keep the hashes of such packets, which are most of
// a link's traffic (channel packets and keepalives).
bool Transport::duplicate_list_applies(const Packet& packet) const {
  if (_options.connected_to_shared_instance) return false;
  if (bypasses_duplicate_check(packet.context)) return false;
  // The types as the hash covers them: the wire's flags byte once the packet is packed.
  const uint8_t flags = packet.raw.empty() ? packet.flags() : static_cast<uint8_t>(packet.raw[0]);
  // Flags byte 5 (binary 101) gives destination type (5 >> 2) & 3 = 1 and packet type 5 & 3 = 1,
  // the same fields Packet::unpack() fills in.
  const uint8_t destination_type = (flags >> 2) & 0x03;
  const uint8_t packet_type = flags & 0x03;
  if (destination_type == DEST_PLAIN || destination_type == DEST_GROUP) return false;
  return !(packet_type == Packet::ANNOUNCE && destination_type == DEST_SINGLE);
}

// REQUIRES _mutex; hashes of packets that packet_filter() would pass without a lookup are never
// stored.
void Transport::add_packet_hash(const Packet& packet, const std::string& hash) {
  if (duplicate_list_applies(packet)) _packet_hashes.add(hash);
}

void Transport::TEST_clear_packet_hashes() {
  MutexLock lock(_mutex);
  _packet_hashes.clear();
}

size_t Transport::TEST_packet_hash_count() const {
  MutexLock lock(_mutex);
  return _packet_hashes.size();
}

// Packet pool first: packets it handles may post link tasks to the other pool, which then still
// counts as busy.
void Transport::TEST_wait_idle() {
  _packet_pool.wait_idle();
  _pool.wait_idle();
}

// Charges bytes to the queue's budget and to the global _backlog before accepting the task; when
// either is full the task is dropped and nothing stays charged.
void Transport::offload(size_t bytes, const Handling& how, std::function<void()> task) {
  const std::shared_ptr<PacketQueue>& queue = how.queue;
  // Without a queue only the global budget applies; if the queue fits but the global budget does
  // not, the queue's hold is returned on the next line.
  const bool fits = !queue || queue->held.try_hold(bytes);
  if (!fits || !_backlog.try_hold(bytes)) {
    if (fits) queue->held.release(bytes);
    if (!_backlog_full_logged) {
      _backlog_full_logged = true;
      log("Packets arrive faster than they can be handled: dropping them until the " +
              std::to_string(_backlog.held()) + " bytes waiting are handled",
          LOG_NOTICE);
    }
    return;
  }
  // Cleared on every accepted task, so the next overflow after a recovery is logged again.
  _backlog_full_logged = false;
  // Exceptions from the task are logged here so that the bytes are always released afterwards.
  auto run = [this, bytes, queue, task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      log(std::string("Error while processing an inbound packet: ") + e.what(), LOG_ERROR);
    }
    // The task, and the packet it captured, is destroyed before the bytes are released, so the
    // budgets never count memory as free while it is still held.
    task = nullptr;
    if (queue) queue->held.release(bytes);
    _backlog.release(bytes);
  };
  // Handing work to another thread costs both threads a trip through the kernel, which on a
  // quiet instance is more than running it here saves (and adds to each exchange's latency):
  // the pool pays off when packets come faster than this thread would handle them besides
  // reading and writing. Nothing of the queue may wait, or this packet would overtake the
  // link's earlier ones.
  if (how.may_run_here && _options.inline_share > 0 &&
      (!how.in_order || queue->held.held() == bytes)) {
    // _inline_debt is run time spent here, paid back at inline_share of the elapsed time: with
    // inline_share 0.25 and 400 µs since the last check, the debt drops by 100 µs, never below
    // zero.
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::duration<double, std::micro> elapsed = start - _inline_checked;
    _inline_debt =
        std::max(decltype(_inline_debt){0}, _inline_debt - elapsed * _options.inline_share);
    _inline_checked = start;
    // Below INLINE_BURST the task runs on this thread and its measured run time is added to the
    // debt; above it, work goes to the pools until enough time passes.
    if (_inline_debt < INLINE_BURST) {
      run();
      _inline_debt += std::chrono::steady_clock::now() - start;
      return;
    }
  }
  // Ordered tasks go to the queue's serial executor, which keeps a link's packets in arrival
  // order; the rest go to the packet pool and may run side by side.
  if (how.in_order) {
    queue->executor.post(std::move(run));
  } else {
    _packet_pool.post(std::move(run));
  }
}

// Runs on the announce queue's executor. The destination must not be one of ours, and the
// announced key must match any key already known, before the path table is touched.
void Transport::inbound_announce(const Packet& packet, const std::string& hash,
                                 const std::shared_ptr<Interface>& from) {
  std::optional<AnnounceInfo> info = validate_announce(packet);
  if (!info) {
    log("Received invalid announce for " + prettyhexrep(packet.destination_hash) +
            ": Signature validation failed or destination mismatch",
        LOG_DEBUG);
    return;
  }
  if (find_destination(packet.destination_hash)) return;  // one of ours

  double t = now();
  const std::string& packet_hash = hash;
  // remember() returns false when the destination hash is already bound to a different public key;
  // the announce is then dropped without changing any path.
  if (!_known->remember(packet_hash, info->destination_hash, info->public_key, info->app_data,
                        t)) {
    log("Received announce with valid signature and destination hash, but announced public key "
        "does not match already known public key for " +
            prettyhexrep(packet.destination_hash) + ". Dropping announce.",
        LOG_CRITICAL);
    return;
  }
  if (info->ratchet) _known->remember_ratchet(info->destination_hash, *info->ratchet, t);

  // With HEADER_2 the packet came through a transport node whose id is the next hop; otherwise the
  // destination itself is one hop away and its hash is stored as the next hop.
  const std::string received_from =
      packet.header_type == Packet::HEADER_2 ? packet.transport_id : packet.destination_hash;
  const std::string& random_blob = info->random_hash;
  const uint64_t emitted = info->emission_time();

  std::optional<std::string> replaced_announce;
  // The answer to a path request of ours is worth a verbose line; any other announce a peer
  // sends is not (peers may send many).
  bool awaited = false;
  {
    MutexLock lock(_mutex);
    awaited = _awaited_paths.erase(packet.destination_hash) > 0;
    auto it = _path_table.find(packet.destination_hash);
    bool should_add = false;
    std::vector<std::string> blobs;
    if (it == _path_table.end()) {
      should_add = true;
    } else {
      const PathEntry& entry = it->second;
      blobs = entry.random_blobs;
      bool blob_known = std::find(blobs.begin(), blobs.end(), random_blob) != blobs.end();
      uint64_t path_emitted = latest_emission(blobs);
      // The first and third branches test the same condition. With blobs whose latest emission is
      // 1000: an announce emitted at 1200 is taken whatever its hops, one emitted at 900 is
      // rejected while the path is fresh, and once the path has expired any announce with an
      // unseen blob is taken.
      if (packet.hops <= entry.hops) {
        should_add = !blob_known && emitted > path_emitted;
      } else if (t >= entry.expires) {
        should_add = !blob_known;
      } else {
        should_add = !blob_known && emitted > path_emitted;
      }
    }
    if (!should_add) {
      // it is valid here: a missing path always sets should_add, so this branch is reached only
      // with an existing entry.
      if (awaited) {
        log("Received announce for " + prettyhexrep(packet.destination_hash) + " on " +
                from->str() + ", the known path of " + std::to_string(it->second.hops) +
                " hops is kept",
            LOG_VERBOSE);
      }
      return;
    }

    // Keeps at most MAX_RANDOM_BLOBS, dropping the oldest from the front; these blobs are what
    // later announces are checked against.
    if (std::find(blobs.begin(), blobs.end(), random_blob) == blobs.end()) {
      blobs.push_back(random_blob);
      if (blobs.size() > MAX_RANDOM_BLOBS) {
        blobs.erase(blobs.begin(), blobs.end() - MAX_RANDOM_BLOBS);
      }
    }
    // An access point or roaming interface gives its own path lifetime in place of PATHFINDER_E.
    double lifetime = PATHFINDER_E;
    if (from->mode() == Interface::MODE_ACCESS_POINT) lifetime = AP_PATH_TIME;
    if (from->mode() == Interface::MODE_ROAMING) lifetime = ROAMING_PATH_TIME;

    // The previous announce's cache file is deleted once this one is written, so the cache holds
    // one announce per path.
    if (it != _path_table.end() && it->second.packet_hash != packet_hash) {
      replaced_announce = it->second.packet_hash;
    }
    PathEntry& entry = _path_table[packet.destination_hash];
    entry.timestamp = t;
    entry.next_hop = received_from;
    entry.hops = packet.hops;
    entry.expires = t + lifetime;
    entry.random_blobs = std::move(blobs);
    entry.packet_hash = packet_hash;
    entry.interface = from;
  }
  // Notified after the lock is released; await_path() waiters re-check the table under the lock.
  _path_changed.notify_all();
  log("Destination " + prettyhexrep(packet.destination_hash) + " is now " +
          std::to_string(packet.hops) + " hops away via " + prettyhexrep(received_from) + " on " +
          from->str(),
      awaited ? LOG_VERBOSE : LOG_DEBUG);
  cache_announce(packet, packet_hash, *from, replaced_announce);
  _local_router->announce_accepted(packet, from);
}

void Transport::cache_announce(const Packet& packet, const std::string& packet_hash,
                               const Interface& from,
                               const std::optional<std::string>& replaced) {
  // Does nothing unless storage is both enabled and given a path; directory and removal errors are
  // ignored through ec.
  if (!_options.write_storage || _options.storage_path.empty()) return;
  const std::string folder = _options.storage_path + "/cache/announces";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Files are named by the hex of the packet hash, which is how run_jobs() finds and removes them.
  if (replaced) std::filesystem::remove(folder + "/" + hex(*replaced), ec);
  // The reference's format: msgpack [raw as received (hop byte not counted), interface name].
  std::string bytes = msgpack::pack(
      msgpack::Value::array({msgpack::Value::bin(packet.raw), msgpack::Value::str(from.str())}));
  // A cache: written on every accepted announce, and worth nothing after a crash.
  if (!write_file_atomically(folder + "/" + hex(packet_hash), bytes, /*flush_to_disk=*/false)) {
    log("Could not write the announce cache entry " + hex(packet_hash), LOG_DEBUG);
  }
}

void Transport::inbound_link_request(Packet packet, const std::shared_ptr<Interface>& from) {
  // A link request sent in transport to another instance, or to a destination not registered here
  // with the same type, is ignored.
  if (!packet.transport_id.empty() && packet.transport_id != transport_id()) return;
  std::shared_ptr<Destination> destination = find_destination(packet.destination_hash);
  if (!destination || destination->type() != packet.destination_type) return;

  // Only requests carrying the extra signalling bytes are clamped; when the interface reports a
  // hardware MTU it becomes the ceiling, otherwise no ceiling is given.
  if (packet.data.size() == Link::ECPUBSIZE + Link::LINK_MTU_SIZE) {
    std::optional<size_t> ceiling;
    if (from->hw_mtu()) ceiling = from->mtu();
    try {
      packet.data = packet.data.substr(0, Link::ECPUBSIZE) +
                    Link::clamp_signalling(
                        std::string_view(packet.data).substr(Link::ECPUBSIZE), ceiling);
    } catch (const std::exception& e) {
      log(std::string("Dropping link request packet to local destination. The contained "
                      "exception was: ") +
              e.what(),
          LOG_WARNING);
      return;
    }
  }
  const size_t bytes = backlog_bytes_of(packet);
  // at is captured when the packet arrives, so time spent waiting in the backlog is not counted by
  // validation.
  offload(bytes, {.may_run_here = true},
          [this, destination, packet = std::move(packet), at = now(), from] {
            Link::validate_request(destination, packet, at, from.get(), this);
          });
}

void Transport::inbound_data(const Packet& packet, const std::shared_ptr<Interface>& from) {
  // A proof is sent only back on the interface the packet came from, and only when the destination
  // accepted the packet and wants it proven.
  std::shared_ptr<Destination> destination = find_destination(packet.destination_hash);
  if (!destination || destination->type() != packet.destination_type) return;
  if (!destination->receive(packet)) return;
  std::optional<Packet> proof = destination->proof_for(packet);
  if (proof) outbound(std::move(*proof), from);
}

void Transport::inbound_path_request(const Packet& packet,
                                     const std::shared_ptr<Interface>& from) {
  const std::string& data = packet.data;
  // Data is the destination hash, optionally a 16-byte transport id, then the tag: 32 bytes are
  // read as hash + tag, 40 bytes give a tag of bytes 32 to 39, and 16 bytes give no tag.
  if (data.size() < HASH_LEN) return;
  std::string destination_hash = data.substr(0, HASH_LEN);
  std::string tag;
  if (data.size() > 2 * HASH_LEN) {
    tag = data.substr(2 * HASH_LEN);
  } else if (data.size() > HASH_LEN) {
    tag = data.substr(HASH_LEN);
  }
  if (tag.empty()) {
    log("Ignoring tagless path request for " + prettyhexrep(destination_hash), LOG_DEBUG);
    return;
  }
  // Tags longer than HASH_LEN are cut to 16 bytes: data of 60 bytes gives a 28-byte tag, of which
  // bytes 32 to 47 are kept.
  if (tag.size() > HASH_LEN) tag.resize(HASH_LEN);
  {
    MutexLock lock(_mutex);
    std::string unique = destination_hash + tag;
    // The same destination and tag is answered once; the set is bounded by a FIFO of MAX_PR_TAGS
    // entries, so a pair evicted from it is answered again.
    if (!_pr_tags.insert(unique).second) {
      log("Ignoring duplicate path request for " + prettyhexrep(destination_hash) +
              " with tag " + prettyhexrep(tag),
          LOG_DEBUG);
      return;
    }
    _pr_tag_order.push_back(std::move(unique));
    while (_pr_tag_order.size() > MAX_PR_TAGS) {
      _pr_tags.erase(_pr_tag_order.front());
      _pr_tag_order.pop_front();
    }
  }
  // A request for a registered destination that is not SINGLE is dropped; one for an unknown
  // destination goes to the local router.
  std::shared_ptr<Destination> destination = find_destination(destination_hash);
  if (!destination || destination->type() != Destination::SINGLE) {
    // An endpoint answers only for its own destinations; a shared instance also answers and
    // forwards for its local clients.
    if (!destination) _local_router->path_request(destination_hash, from);
    return;
  }
  // The answer's announce is signed off this thread; the Handling is all defaults, so there is no
  // per-link queue and no order.
  offload(backlog_bytes_of(packet), {},
          [this, destination, from] { answer_path_request(destination, from); });
}

void Transport::answer_path_request(const std::shared_ptr<Destination>& destination,
                                    const std::shared_ptr<Interface>& from) {
  const std::string& destination_hash = destination->hash();
  try {
    // _announce_random_hash, when set, supplies the announce's random part, so tests get
    // byte-exact announces.
    Packet announce = _announce_random_hash
                          ? destination->make_announce(_announce_random_hash(), std::nullopt,
                                                       std::nullopt, true)
                          : destination->make_announce(std::nullopt, true);
    log("Answering path request for " + prettyhexrep(destination_hash) + " on " + from->str(),
        LOG_DEBUG);
    // The answer goes only on the interface the request came in on.
    outbound(std::move(announce), from);
  } catch (const std::exception& e) {
    log(std::string("Could not answer path request: ") + e.what(), LOG_ERROR);
  }
}

void Transport::inbound_link_packet(Packet packet, const std::string& hash,
                                    const std::shared_ptr<Interface>& from) {
  std::shared_ptr<Link> link;
  std::shared_ptr<PacketQueue> queue;
  {
    MutexLock lock(_mutex);
    // Link packets are addressed to the link id, which is the key of _links; packets for unknown
    // links are dropped.
    auto it = _links.find(packet.destination_hash);
    if (it == _links.end()) return;
    LinkSlot& slot = it->second;
    link = slot.link;
    // The per-link queue is created on the first packet and lives in the slot until
    // deregister_link() removes it.
    if (!slot.packets) {
      slot.packets = std::make_shared<PacketQueue>(_packet_pool, _options.link_backlog_bytes);
    }
    queue = slot.packets;
    // A link request proof is remembered only once a link with its id exists; copies arriving
    // before that are not in the list and stay free to reach it.
    if (packet.packet_type == Packet::PROOF && packet.context == Packet::LRPROOF) {
      add_packet_hash(packet, hash);
    }
  }
  // A proof of a packet we sent stands on its own: proofs are checked side by side, which is
  // what lets one link's stream run faster than one thread checks signatures. Everything
  // else of a link (its link request proof first of all) keeps its order.
  const bool proof = packet.packet_type == Packet::PROOF && packet.context != Packet::LRPROOF;
  const size_t bytes = backlog_bytes_of(packet);
  // The link and packet are moved into the task; a proof of a sent packet still charges the link's
  // byte budget but does not wait behind the link's other packets.
  offload(bytes, {.queue = std::move(queue), .in_order = !proof, .may_run_here = true},
          [link = std::move(link), packet = std::move(packet), at = now(), from] {
            link->receive(packet, at, from.get());
          });
}

// ---------------------------------------------------------------------------------------------
// Outbound

void Transport::send(Packet packet) { outbound(std::move(packet), nullptr); }

void Transport::outbound(Packet packet, const std::shared_ptr<Interface>& attached) {
  // Packets that arrive already packed keep their raw bytes; a pack failure is logged and the
  // packet is dropped.
  if (packet.raw.empty()) {
    try {
      packet.pack();
    } catch (const std::exception& e) {
      log(std::string("Could not pack an outbound packet: ") + e.what(), LOG_ERROR);
      return;
    }
  }
  std::vector<std::pair<std::shared_ptr<Interface>, std::string>> sends;
  {
    MutexLock lock(_mutex);
    if (_stopped) return;
    bool routed = false;
    // Only SINGLE or LINK packets that are not announces follow a known path; a path whose
    // interface was destroyed falls through to the unrouted branch.
    if (packet.packet_type != Packet::ANNOUNCE && packet.destination_type != DEST_PLAIN &&
        packet.destination_type != DEST_GROUP) {
      auto it = _path_table.find(packet.destination_hash);
      if (it != _path_table.end()) {
        std::shared_ptr<Interface> iface = it->second.interface.lock();
        if (iface) {
          PathEntry& entry = it->second;
          std::string raw = packet.raw;
          // A local client sends paths of one hop in transport through its shared instance.
          const bool in_transport =
              entry.hops > 1 || (entry.hops == 1 && _options.connected_to_shared_instance);
          // The new first byte keeps the low four bits of the old one, and next_hop is inserted
          // after the hop byte, so the frame grows by next_hop's length; packets already with
          // HEADER_2 go out unchanged.
          if (in_transport && packet.header_type == Packet::HEADER_1) {
            uint8_t flags = static_cast<uint8_t>(0x40 | 0x10 | (packet.raw[0] & 0x0F));
            raw = std::string(1, static_cast<char>(flags)) + packet.raw.substr(1, 1) +
                  entry.next_hop + packet.raw.substr(2);
          }
          // The timestamp records when the path was last used to send.
          entry.timestamp = now();
          sends.emplace_back(std::move(iface), std::move(raw));
          routed = true;
        }
      }
    }
    // Unrouted packets go on every outgoing interface, or only on attached when one is given;
    // announces without an attached interface skip access point interfaces.
    if (!routed) {
      for (const auto& iface : _interfaces) {
        if (!iface->out()) continue;
        if (attached && iface != attached) continue;
        if (!attached && packet.packet_type == Packet::ANNOUNCE &&
            iface->mode() == Interface::MODE_ACCESS_POINT) {
          continue;
        }
        sends.emplace_back(iface, packet.raw);
      }
      // Only unrouted sends are remembered in the duplicate list, so a copy coming back is
      // filtered; nothing is remembered when no interface took the packet.
      if (!sends.empty()) add_packet_hash(packet, packet.packet_hash());
    }
  }
  if (sends.empty()) {
    log("No interface to send packet for " + prettyhexrep(packet.destination_hash), LOG_EXTREME);
  }
  // Sent after the lock is released, each interface with its own copy of the raw bytes.
  for (auto& [iface, raw] : sends) iface->send(std::move(raw));
}

// ---------------------------------------------------------------------------------------------
// Destinations

void Transport::register_destination(const std::shared_ptr<Destination>& destination) {
  // Only IN destinations may be registered, and a hash may be registered once; both failures throw
  // before anything changes.
  if (destination->direction() != Destination::IN) {
    throw std::invalid_argument("Attempt to register an outbound destination.");
  }
  {
    MutexLock lock(_mutex);
    if (_destinations.count(destination->hash()) > 0) {
      throw std::invalid_argument("Attempt to register an already registered destination.");
    }
    _destinations.emplace(destination->hash(), destination);
  }
  // The router hears of the destination after the lock is released.
  _local_router->destination_registered(destination);
}

void Transport::deregister_destination(const Destination& destination) {
  // keep is declared before the lock, so the destination is freed after _mutex is released.
  std::shared_ptr<Destination> keep;  // released after the lock
  MutexLock lock(_mutex);
  auto it = _destinations.find(destination.hash());
  // Removed only when the registered object is this very one; another destination with the same
  // hash stays registered.
  if (it != _destinations.end() && it->second.get() == &destination) {
    keep = std::move(it->second);
    _destinations.erase(it);
  }
}

std::shared_ptr<Destination> Transport::find_destination(std::string_view hash) const {
  // Takes _mutex itself, so callers must not hold it; inbound() and the handlers call it outside
  // their locked blocks.
  MutexLock lock(_mutex);
  auto it = _destinations.find(hash);
  return it == _destinations.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Shared instance (local client side)

void Transport::shared_connection_disappeared() {
  // The connection to the shared instance went away: every link is torn down and every path
  // dropped, since all of them went through it, and the router forgets its state.
  std::vector<std::shared_ptr<Link>> links;
  {
    MutexLock lock(_mutex);
    for (auto& [id, slot] : _links) links.push_back(slot.link);
    _path_table.clear();
  }
  for (auto& link : links) link->teardown();
  _local_router->clear();
}

void Transport::shared_connection_reappeared() {
  // A snapshot of the destinations is handed to the router outside the lock, so it can announce or
  // register them again.
  std::vector<std::shared_ptr<Destination>> destinations;
  {
    MutexLock lock(_mutex);
    for (auto& [hash, destination] : _destinations) destinations.push_back(destination);
  }
  _local_router->connection_reappeared(destinations);
}

// ---------------------------------------------------------------------------------------------
// Links

void Transport::send_link_packet(const std::shared_ptr<Link>& link, Packet packet) {
  // A link request has no interface yet and goes out by path or broadcast; other link packets go
  // on the link's interface.
  if (packet.packet_type == Packet::LINKREQUEST) {
    outbound(std::move(packet), nullptr);
    return;
  }
  std::shared_ptr<Interface> attached;
  {
    // Read before taking _mutex; find_interface() gives null when that interface is no longer
    // registered, and outbound() then routes or sends on every interface.
    const Interface* iface = link->attached_interface();
    MutexLock lock(_mutex);
    attached = find_interface(iface);
  }
  outbound(std::move(packet), attached);
}

std::shared_ptr<SerialExecutor> Transport::executor_for(const std::string& link_id) {
  // REQUIRES _mutex. A live link gets its executor on first use, kept in its slot.
  auto it = _links.find(link_id);
  if (it != _links.end()) {
    if (!it->second.executor) it->second.executor = std::make_shared<SerialExecutor>(_pool);
    return it->second.executor;
  }
  // A closed link's executor is reused while tasks still hold it, so new tasks for that id run
  // after the old ones.
  auto retired = _retired_executors.find(link_id);
  if (retired != _retired_executors.end()) {
    if (auto executor = retired->second.lock()) return executor;
  }
  // A closed link whose earlier tasks have all run: nothing to keep in order with.
  auto executor = std::make_shared<SerialExecutor>(_pool);
  // Stored weakly: it lives only as long as queued tasks hold it, and run_jobs() removes the entry
  // once it has expired.
  _retired_executors[link_id] = executor;
  return executor;
}

void Transport::post(const std::shared_ptr<Link>& link, std::function<void()> task) {
  std::shared_ptr<SerialExecutor> executor;
  {
    MutexLock lock(_mutex);
    executor = executor_for(link->link_id());
  }
  // The task holds the executor, so that the last reference to it may be dropped by its own
  // thread (which then detaches) rather than by a thread that would have to join it.
  executor->post([executor, task = std::move(task)]() mutable {
    // The task is destroyed here, so what it captured is released on the executor's thread before
    // the executor reference held by this wrapper goes.
    task();
    task = nullptr;
  });
}

void Transport::register_link(const std::shared_ptr<Link>& link) {
  // A second registration with the same id replaces the link but keeps the slot's queue and
  // executor.
  MutexLock lock(_mutex);
  LinkSlot& slot = _links[link->link_id()];
  slot.link = link;
}

void Transport::deregister_link(const std::shared_ptr<Link>& link) {
  // The slot is moved out under the lock and released after it, so the link and its queue are
  // freed without _mutex held.
  LinkSlot slot;  // released after the lock
  {
    MutexLock lock(_mutex);
    auto it = _links.find(link->link_id());
    // Nothing happens when the id now belongs to a different link.
    if (it == _links.end() || it->second.link != link) return;
    slot = std::move(it->second);
    _links.erase(it);
    // Moving the executor to the retired map means tasks posted later for this id still wait
    // behind the ones queued.
    if (slot.executor) _retired_executors[link->link_id()] = slot.executor;
  }
  // A link we asked for that never came up: the path may be stale. Expire it and, unless the
  // shared instance does it for us, ask for a fresh one (not more often than PATH_REQUEST_MI).
  if (!link->initiator() || link->activated_at() || _options.transport_enabled ||
      !link->destination()) {
    // Only an unactivated link this instance initiated, on an instance without transport, with a
    // known destination, leads to a new path request.
    return;
  }
  const std::string destination_hash = link->destination()->hash();
  // The path is marked with timestamp 0 here; run_jobs() culls it.
  expire_path(destination_hash);
  if (_options.connected_to_shared_instance) return;
  bool due = true;
  {
    MutexLock lock(_mutex);
    if (_stopped) return;
    auto it = _path_requests.find(destination_hash);
    // Asked again only if no request for this destination was sent in the last PATH_REQUEST_MI
    // seconds; _path_requests is written by request_path().
    due = it == _path_requests.end() || now() - it->second > PATH_REQUEST_MI;
  }
  if (due) {
    log("Trying to rediscover path for " + prettyhexrep(destination_hash) +
            " since an attempted link was never established",
        LOG_PATHING);
    request_path(destination_hash);
  }
}

// A snapshot; links may be added or removed as soon as the lock is released.
std::vector<std::shared_ptr<Link>> Transport::links() const {
  MutexLock lock(_mutex);
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& [id, slot] : _links) out.push_back(slot.link);
  return out;
}

// Without a path, the default LinkPathInfo is returned.
LinkPathInfo Transport::path_info(std::string_view destination_hash) const {
  LinkPathInfo info;
  MutexLock lock(_mutex);
  auto it = _path_table.find(destination_hash);
  if (it == _path_table.end()) return info;
  info.hops = it->second.hops;
  if (auto iface = it->second.interface.lock()) {
    if (iface->bitrate() > 0) {
      // The time to send one MTU at the interface's bitrate plus a per-hop margin: an MTU of 500
      // bytes at 1000 bit/s gives 4 s plus DEFAULT_PER_HOP_TIMEOUT. A bitrate of 0 leaves the
      // default.
      info.first_hop_timeout = static_cast<double>(Packet::MTU) * 8.0 /
                                   static_cast<double>(iface->bitrate()) +
                               DEFAULT_PER_HOP_TIMEOUT;
    }
    // The hardware MTU is passed on only for interfaces that configure or fix their MTU.
    if (iface->autoconfigure_mtu() || iface->fixed_mtu()) info.next_hop_hw_mtu = iface->hw_mtu();
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Paths

void Transport::request_path(std::string_view destination_hash,
                             const std::shared_ptr<Interface>& on_interface,
                             std::optional<std::string> tag) {
  // Without a given tag, a fresh one is the truncated hash of 16 random bytes, so each call makes
  // a request that inbound_path_request() elsewhere will not treat as a duplicate.
  std::string request_tag = tag ? *tag : crypto::truncated_hash(random_bytes(16));
  Packet packet;
  packet.destination_type = DEST_PLAIN;
  packet.destination_hash = _path_request_hash;
  packet.data = std::string(destination_hash);
  // The data is laid out as inbound_path_request() parses it: hash, then this instance's transport
  // id when transport is enabled, then the tag.
  if (_options.transport_enabled) packet.data += transport_id();
  packet.data += request_tag;
  try {
    packet.pack();
  } catch (const std::exception& e) {
    log(std::string("Could not build a path request: ") + e.what(), LOG_ERROR);
    return;
  }
  // A request on every interface is one of this instance's own (a user waiting for a path, a
  // link that never came up); one on a single interface is sent on behalf of someone else.
  if (!on_interface) note_own_path_request(destination_hash);
  // Without an interface, the request goes on every outgoing interface.
  outbound(std::move(packet), on_interface);
  MutexLock lock(_mutex);
  // The send time is recorded after sending; deregister_link() uses it to limit requests to one
  // per PATH_REQUEST_MI.
  _path_requests[std::string(destination_hash)] = now();
}

void Transport::note_own_path_request(std::string_view destination_hash) {
  // Records the destination as awaited, so inbound_announce() logs the answer at verbose level,
  // and logs the request itself.
  size_t interfaces = 0;
  bool own_destination = false;
  {
    MutexLock lock(_mutex);
    for (const auto& iface : _interfaces) interfaces += iface->out() ? 1 : 0;
    own_destination = _destinations.count(destination_hash) > 0;
    auto it = _awaited_paths.find(destination_hash);
    // At MAX_AWAITED_PATHS entries, the entry with the earliest time is evicted to make room for a
    // new destination.
    if (it == _awaited_paths.end() && _awaited_paths.size() >= MAX_AWAITED_PATHS) {
      auto oldest = std::min_element(_awaited_paths.begin(), _awaited_paths.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      _awaited_paths.erase(oldest);
    }
    _awaited_paths[std::string(destination_hash)] = now();
  }
  // Without verbose logging, the messages below are not even built.
  if (!log_enabled(LOG_VERBOSE)) return;
  log("Sending path request for " + prettyhexrep(destination_hash) + " on " +
          std::to_string(interfaces) + (interfaces == 1 ? " interface" : " interfaces"),
      LOG_VERBOSE);
  // As in the reference, no path is ever known to a destination of this instance itself.
  if (own_destination) {
    log("The destination " + prettyhexrep(destination_hash) +
            " is registered on this instance, which never learns a path to its own destinations",
        LOG_VERBOSE);
  }
}

bool Transport::has_path(std::string_view destination_hash) const {
  // A path expired by expire_path() or past its expiry time still counts until run_jobs() culls
  // it.
  MutexLock lock(_mutex);
  return _path_table.find(destination_hash) != _path_table.end();
}

bool Transport::await_path(std::string_view destination_hash, double timeout_seconds) {
  // A request is sent even when the caller will not wait, so a path may still arrive later.
  if (has_path(destination_hash)) return true;
  request_path(destination_hash);
  // Waiting on the I/O thread would stall the timers and handlers running there, so the call
  // returns at once with the current answer.
  if (_io->context.get_executor().running_in_this_thread()) {
    log("await_path called on the I/O thread; not waiting", LOG_WARNING);
    return has_path(destination_hash);
  }
  // A request can be lost (a lossy medium, a connection still coming up): ask again after
  // 1.5 s, 4.5 s, 10.5 s, ... while the wait lasts. Each request carries a new tag.
  const auto start = std::chrono::steady_clock::now();
  // A negative timeout counts as zero: the first wait then ends at once and found() gives the
  // answer.
  const auto deadline = start + seconds(std::max(0.0, timeout_seconds));
  auto next_request = start + seconds(PATH_REREQUEST_FIRST);
  auto interval = seconds(2 * PATH_REREQUEST_FIRST);
  MutexLock lock(_mutex);
  auto found = [&]() REQUIRES(_mutex) {
    return _path_table.find(destination_hash) != _path_table.end();
  };
  for (;;) {
    const auto until = std::min(deadline, next_request);
    // The predicate ends the wait when the path appears or the Transport stops; after a stop
    // without a path, found() returns false.
    if (_path_changed.wait_until(_mutex, until, [&]() REQUIRES(_mutex) { return _stopped || found(); })) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // request_path() takes _mutex itself, so the lock is released around it; the next request time
    // then advances by the doubled interval.
    lock.unlock();
    request_path(destination_hash);
    lock.lock();
    next_request += interval;
    interval *= 2;
  }
  return found();
}

int Transport::hops_to(std::string_view destination_hash) const {
  MutexLock lock(_mutex);
  auto it = _path_table.find(destination_hash);
  // PATHFINDER_M stands for an unknown path.
  return it == _path_table.end() ? PATHFINDER_M : it->second.hops;
}

std::optional<std::string> Transport::next_hop(std::string_view destination_hash) const {
  MutexLock lock(_mutex);
  auto it = _path_table.find(destination_hash);
  // A copy of the next hop, which stays valid after the table changes.
  if (it == _path_table.end()) return std::nullopt;
  return it->second.next_hop;
}

std::optional<Transport::PathEntry> Transport::path_entry(
    std::string_view destination_hash) const {
  MutexLock lock(_mutex);
  auto it = _path_table.find(destination_hash);
  if (it == _path_table.end()) return std::nullopt;
  // Returns a copy of the whole entry, taken under the lock.
  return it->second;
}

std::vector<std::pair<std::string, Transport::PathEntry>> Transport::path_table() const {
  MutexLock lock(_mutex);
  // A copy ordered by destination hash, as the map keeps it.
  return {_path_table.begin(), _path_table.end()};
}

bool Transport::expire_path(std::string_view destination_hash) {
  MutexLock lock(_mutex);
  auto it = _path_table.find(destination_hash);
  if (it == _path_table.end()) return false;
  // The entry stays until the next run_jobs() culls timestamp 0; until then has_path() and
  // outbound() still use it.
  it->second.timestamp = 0;
  return true;
}

}  // namespace rns
