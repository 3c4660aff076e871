// Transport: the packet router of one Reticulum instance, as an endpoint.
//
// Transport owns the instance's interfaces, its registered destinations and its links, and
// decides what happens to every packet that arrives or leaves:
//
//   inbound frame -> drop rules (size, IFAC bit) -> unpack -> hops + 1 -> packet filter and
//   duplicate list -> announce (validate, remember, path table) | link request (new Link) |
//   path request (answer for our own destinations) | DATA to a destination or link |
//   link request proof / link proofs (to the Link)
//
//   outbound packet -> path known and more than one hop away: rewritten into HEADER_2 with
//   the next hop's transport id, sent on the path's interface | link packet: on the link's
//   interface | otherwise broadcast on every interface with OUT set
//
// It implements DestinationHost (destinations register and send through it) and LinkHost
// (links send, post their callbacks and learn about paths through it), and, privately, the
// narrow host its LocalRouter calls. This stack is an endpoint: it does not forward packets
// for others and does not rebroadcast announces.
//
// The path functions carry the reference's names (request_path, has_path, await_path, hops_to,
// next_hop). The reference calls them on its one Transport; here they are called on an
// instance, e.g. Transport::default_instance() (the first Reticulum's).
//
// The io_context is Asio's, but this header only names it: the timers and everything else that
// needs Asio sit in the implementation, so that code using Transport compiles without Asio.
//
//   asio::io_context io;
//   rns::Transport transport(io, std::make_shared<rns::Identity>(), &known, {});
//   transport.add_interface(pipe_side);          // sets the handlers and starts it
//   transport.start();                           // timers
//   std::thread t([&] { io.run(); });
//   transport.request_path(hash);
//   bool ok = transport.await_path(hash, 5);     // blocks this thread, not the I/O thread
//   ...
//   transport.stop(); io.stop(); t.join();
//
// Time and threads. Interfaces deliver frames on the I/O thread (the thread running the
// io_context); timers (link ticks every 50 ms, table culling every 0.25 s, known-destination
// cleaning every 5 minutes) run there too. User threads call send(), the path functions and
// the registration functions. One mutex guards the tables; it is never held while calling a
// Link, a Destination, KnownDestinations, an Interface or user code.
//
// Cryptography runs off the I/O thread when it is busy, so that one thread's share of the
// machine does not cap the links' throughput: the packets of a link (link->receive():
// decryption, proofs made and checked) go to that link's own SerialExecutor on the packet
// pool, in the order they arrived; link requests (key exchange, signed proof) go to the pool
// in no order. While handling them takes the I/O thread at most Options::inline_share of its
// time, it handles them itself (a thread switch costs more than it saves then). Received
// announces are always checked on the pool, one at a time in arrival order, and path requests
// are answered (signed announces) there too. What waits there is bounded
// (Options::link_backlog_bytes per link and for the announces, Options::backlog_bytes in
// all): past it a packet is dropped, as a congested interface drops it, and the peer's
// retransmissions take over.
//
// Link callbacks and channel delivery run on one SerialExecutor per link, and all of them on
// this Transport's ExecutorPool: Options::executor_threads threads (about one per CPU), started
// by the constructor and joined by the destructor, however many links there are. So a link
// callback must not block for long: while it waits it holds one of those threads, and once
// every one of them is held no other link's callbacks run. Packets are handled on a pool of
// their own (Options::packet_threads), so that callbacks that wait never keep a link's proofs
// from being checked. The pools are per instance rather than per process, so that instances
// in one process (tests, a client beside a server) never wait for each other's callbacks, and
// so that the destructor can wait for exactly the tasks that use this Transport.
//
// Lock order: Channel::_mutex, then Link::_mutex, then Transport::_mutex (Channel sends through
// its Link with its lock held, and the Link calls send_link_packet()).
//
// Thread safety: all public methods are thread-safe; inbound() may also be called directly
// (tests), from one thread at a time.
#ifndef RNS_TRANSPORT_H_
#define RNS_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rns/destination.h"
#include "rns/executor.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/mutex.h"
#include "rns/packet.h"
#include "rns/packet_hash_list.h"

namespace asio {
class io_context;
}  // namespace asio

namespace rns {

class Interface;
class KnownDestinations;
class LocalRouter;

class Transport final : public DestinationHost, public LinkHost {
 public:
  // Timing and size constants, as the reference names them (seconds unless noted).
  static constexpr double PATH_REQUEST_TIMEOUT = 15;   // await_path default
  static constexpr double PATH_REQUEST_MI = 20;        // min interval of automatic requests
  static constexpr double PATHFINDER_E = 60.0 * 60 * 24 * 7;  // path lifetime
  static constexpr double AP_PATH_TIME = 60.0 * 60 * 24;      // ... on access-point interfaces
  static constexpr double ROAMING_PATH_TIME = 60.0 * 60 * 6;  // ... on roaming interfaces
  static constexpr int PATHFINDER_M = Packet::MAX_HOPS;  // hops_to() when no path is known
  static constexpr size_t MAX_RANDOM_BLOBS = 64;       // announce random blobs kept per path
  static constexpr size_t HASHLIST_MAXSIZE = PacketHashList::GENERATION_SIZE;  // duplicate list rotation size
  static constexpr size_t MAX_PR_TAGS = 32000;         // path request tags remembered
  static constexpr double JOB_INTERVAL = 0.25;         // table culling
  static constexpr double LINK_TICK_INTERVAL = 0.05;   // link timers
  static constexpr double KNOWN_DESTINATIONS_CLEAN_INTERVAL = 300;
  static constexpr double DEFAULT_PER_HOP_TIMEOUT = 6;
  static constexpr double PATH_REREQUEST_FIRST = 1.5;  // await_path asks again after this
  // Destinations whose own path requests are remembered until answered, for the log.
  static constexpr size_t MAX_AWAITED_PATHS = 1024;
  // Received bytes waiting for the packet pool, per link and in all. A link's fastest sender
  // keeps at most a channel window (48 packets of up to 8 KiB) and their proofs in flight: a
  // link gets room for twice that; 32 links' worth in all.
  static constexpr size_t LINK_BACKLOG_DEFAULT = size_t{1} << 20;
  static constexpr size_t BACKLOG_DEFAULT = size_t{32} << 20;
  // The I/O thread handles link packets and link requests itself while that keeps it busy for
  // at most Options::inline_share of its time, in bursts of up to INLINE_BURST; the rest goes
  // to the packet pool (see offload()).
  static constexpr double INLINE_SHARE_DEFAULT = 0.25;
  static constexpr std::chrono::microseconds INLINE_BURST{300};

  struct Options {
    // Path requests carry our transport id (the wire form of a transport node). This stack
    // only implements endpoint behaviour; the flag changes nothing else.
    bool transport_enabled = false;
    // <configdir>/storage: where the announce cache is written. Empty: no files.
    std::string storage_path;
    // False for a client of a shared instance (it writes nothing under storage).
    bool write_storage = true;
    // This instance is a local client of a shared instance (rns/local_router.h): no packet
    // filtering, paths of one hop go in transport through the shared instance, registered
    // SINGLE destinations are announced to it as path responses.
    bool connected_to_shared_instance = false;
    // Threads that run the links' callbacks (see the file comment). REQUIRES: >= 1.
    size_t executor_threads = ExecutorPool::default_thread_count();
    // Threads that handle received link packets, link requests and path requests (see the
    // file comment). REQUIRES: >= 1.
    size_t packet_threads = ExecutorPool::default_thread_count();
    // Bytes of received packets that may wait for those threads, per link (and for the
    // announces, which wait in one queue of their own) and in all.
    size_t link_backlog_bytes = LINK_BACKLOG_DEFAULT;
    size_t backlog_bytes = BACKLOG_DEFAULT;
    // The share of its time the I/O thread may spend handling packets itself (0: none, all go
    // to the packet threads).
    double inline_share = INLINE_SHARE_DEFAULT;
  };

  // A path table row, as path_entry() reports it.
  struct PathEntry {
    double timestamp = 0;       // last update or use
    std::string next_hop;       // 16 bytes: transport id, or the destination hash if direct
    int hops = 0;
    double expires = 0;
    std::vector<std::string> random_blobs;  // announce random hashes seen, oldest first
    std::string packet_hash;    // of the announce that set the path
    std::weak_ptr<Interface> interface;     // where the path was learned
  };

  // `io` runs the interfaces and timers; `identity` is the transport identity (its hash is
  // this node's transport id); `known` receives every validated announce (must outlive this).
  // REQUIRES: identity and known are not nullptr. Throws std::system_error when the executor
  // threads cannot be started.
  Transport(asio::io_context& io, std::shared_ptr<Identity> identity, KnownDestinations* known,
            Options options);
  // Calls stop(), which tears down every link, then runs every link task still queued (the
  // closed callbacks among them) and waits for those running, by joining the executor pool:
  // no link task outlives the Transport.
  // REQUIRES: the io_context no longer runs handlers of this Transport (stopped or joined);
  // not called from a link callback of this Transport.
  ~Transport() override;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // --- Default instance (the first Reticulum instance of the process) ---

  static Transport* default_instance();
  static void set_default_instance(Transport* transport);

  // --- Life cycle ---

  // Starts the timers on the io_context. Call once.
  void start();
  // Tears down every link (LINKCLOSE sent, closed callbacks posted), cancels the timers,
  // detaches every interface. Idempotent. Does not wait for the I/O thread.
  void stop() EXCLUDES(_mutex);

  // The instance's transport identity and its hash (the transport id).
  const std::shared_ptr<Identity>& identity() const { return _identity; }
  const std::string& transport_id() const { return _identity->hash(); }
  asio::io_context& io_context() const;

  // --- Interfaces ---

  // Takes the interface into use: sets its inbound and event handlers and starts it (a
  // binding interface may throw std::runtime_error from start(); it is then not added).
  // Interfaces it spawns (TCP server connections) must be added with add_interface too
  // (inside the server's spawn handler, before they start).
  void add_interface(const std::shared_ptr<Interface>& interface, bool start = true) EXCLUDES(_mutex);
  // Forgets the interface and the paths learned on it. Does not detach it.
  void remove_interface(const Interface& interface) EXCLUDES(_mutex);
  std::vector<std::shared_ptr<Interface>> interfaces() const EXCLUDES(_mutex);

  // Processes one received frame (the interfaces' inbound handler). Malformed or unwanted
  // frames are dropped and logged at LOG_EXTREME/LOG_DEBUG; nothing throws.
  void inbound(std::string raw, Interface& from) EXCLUDES(_mutex);

  // --- DestinationHost ---

  // Registers an IN destination (kept alive until deregistered or this Transport ends).
  // Throws std::invalid_argument("Attempt to register an already registered destination.")
  // for a second destination with the same hash, and for OUT destinations
  // ("Attempt to register an outbound destination.").
  void register_destination(const std::shared_ptr<Destination>& destination) override EXCLUDES(_mutex);
  void deregister_destination(const Destination& destination) override EXCLUDES(_mutex);
  // Transmits a packet (packed here if raw is empty). Returns at once.
  void send(Packet packet) override EXCLUDES(_mutex);
  // The registered IN destination with this hash, or nullptr.
  std::shared_ptr<Destination> find_destination(std::string_view hash) const EXCLUDES(_mutex);

  // --- LinkHost ---

  void send_link_packet(const std::shared_ptr<Link>& link, Packet packet) override EXCLUDES(_mutex);
  void post(const std::shared_ptr<Link>& link, std::function<void()> task) override EXCLUDES(_mutex);
  void register_link(const std::shared_ptr<Link>& link) override EXCLUDES(_mutex);
  void deregister_link(const std::shared_ptr<Link>& link) override EXCLUDES(_mutex);
  double now() const override;
  LinkPathInfo path_info(std::string_view destination_hash) const override EXCLUDES(_mutex);
  // Bytes each new link holds for readers that do not read (Link::receive_limit()); the
  // default is Link::RECEIVE_LIMIT_DEFAULT. Links made earlier keep theirs.
  size_t link_receive_limit() const override { return _link_receive_limit.load(); }
  void set_link_receive_limit(size_t bytes) { _link_receive_limit.store(bytes); }
  std::string random_bytes(size_t n) override;
  // The registered links (pending and active).
  std::vector<std::shared_ptr<Link>> links() const EXCLUDES(_mutex);

  // The table of known destinations this instance fills from validated announces.
  KnownDestinations* known_destinations() const { return _known; }

  // --- Shared instance ---

  // What this Transport does for its local clients (or as a local client).
  LocalRouter& local_router() { return *_local_router; }
  // Local client: the connection to the shared instance closed. Tears down every link and
  // forgets all paths.
  void shared_connection_disappeared() EXCLUDES(_mutex);
  // Local client: the connection came back; the registered SINGLE destinations are announced
  // to the shared instance as path responses 10 s later.
  void shared_connection_reappeared() EXCLUDES(_mutex);

  // --- Paths ---

  // Sends a path request for destination_hash (16 bytes) on every interface with OUT set, or
  // only on `on_interface`. tag: 16 bytes; a fresh random one when not given. A request on
  // every interface counts as this instance's own: it is logged at LOG_VERBOSE, and so is the
  // first announce that answers it (requests on one interface are made for local clients).
  void request_path(std::string_view destination_hash,
                    const std::shared_ptr<Interface>& on_interface = nullptr,
                    std::optional<std::string> tag = {}) EXCLUDES(_mutex);
  // True when the path table holds destination_hash.
  bool has_path(std::string_view destination_hash) const EXCLUDES(_mutex);
  // True at once when a path is known; otherwise sends a path request and blocks the calling
  // thread until a path arrives or `timeout_seconds` pass. Unlike the reference, which asks
  // once, the request is repeated after PATH_REREQUEST_FIRST seconds and then at doubling
  // intervals (1.5, 4.5, 10.5 s, ...), so that one lost request or answer does not cost the
  // whole wait. Called on the I/O thread it cannot wait and returns has_path() after sending
  // the request.
  bool await_path(std::string_view destination_hash,
                  double timeout_seconds = PATH_REQUEST_TIMEOUT) EXCLUDES(_mutex);
  // Stored hops to the destination, PATHFINDER_M when unknown.
  int hops_to(std::string_view destination_hash) const EXCLUDES(_mutex);
  // The next hop (transport id or destination hash), nullopt when unknown.
  std::optional<std::string> next_hop(std::string_view destination_hash) const EXCLUDES(_mutex);
  std::optional<PathEntry> path_entry(std::string_view destination_hash) const EXCLUDES(_mutex);
  // A copy of the whole path table (destination hash, entry), in hash order.
  std::vector<std::pair<std::string, PathEntry>> path_table() const EXCLUDES(_mutex);
  // Marks the path expired (removed by the next culling pass). False if there is none.
  bool expire_path(std::string_view destination_hash) EXCLUDES(_mutex);

  // --- Test hooks (set before start(), not thread-safe) ---

  // Replaces the wall clock.
  void TEST_set_clock(std::function<double()> clock) { _clock = std::move(clock); }
  // Replaces the OS random source (path request tags, link keys and IVs).
  void TEST_set_random(std::function<std::string(size_t)> random) { _random = std::move(random); }
  // Gives the 10-byte random hash of path-response announces (which then carry no ratchet
  // and no app_data).
  void TEST_set_announce_random_hash(std::function<std::string()> f) {
    _announce_random_hash = std::move(f);
  }
  // Empties the duplicate list.
  void TEST_clear_packet_hashes() EXCLUDES(_mutex);
  // Hashes the duplicate list holds.
  size_t TEST_packet_hash_count() const EXCLUDES(_mutex);
  // Blocks until the packet pool has handled every packet given to inbound() so far, and
  // what that queued on the link executors has run.
  void TEST_wait_idle();
  // Runs `task` on a packet thread (a test holds one up to make packets wait).
  void TEST_post_packet_task(std::function<void()> task) { _packet_pool.post(std::move(task)); }

 private:
  // A link's received packets on their way to link->receive(), in order, and the bytes they
  // hold meanwhile. Each task holds it, so that the last owner usually lets go on the pool.
  struct PacketQueue {
    PacketQueue(ExecutorPool& pool, size_t limit) : executor(pool), held(limit) {}
    SerialExecutor executor;
    HeldBytes held;
  };
  struct LinkSlot {
    std::shared_ptr<Link> link;
    std::shared_ptr<SerialExecutor> executor;
    std::shared_ptr<PacketQueue> packets;
  };

  // Inbound steps. `hash` is the packet hash.
  bool packet_filter(const Packet& packet, const std::string& hash) const REQUIRES(_mutex);
  // Keeps the hash if packet_filter() can ever look it up (see duplicate_list_applies).
  void add_packet_hash(const Packet& packet, const std::string& hash) REQUIRES(_mutex);
  bool duplicate_list_applies(const Packet& packet) const;
  bool has_packet_hash(const std::string& hash) const REQUIRES(_mutex);
  void inbound_announce(const Packet& packet, const std::string& hash,
                        const std::shared_ptr<Interface>& from);
  void cache_announce(const Packet& packet, const std::string& packet_hash, const Interface& from,
                      const std::optional<std::string>& replaced);
  void inbound_link_request(Packet packet, const std::shared_ptr<Interface>& from);
  void inbound_data(const Packet& packet, const std::shared_ptr<Interface>& from);
  void inbound_path_request(const Packet& packet, const std::shared_ptr<Interface>& from);
  void inbound_link_packet(Packet packet, const std::string& hash,
                           const std::shared_ptr<Interface>& from);
  // How offload() may run a task.
  struct Handling {
    // Counts the task's bytes against this queue's bound too, when set.
    std::shared_ptr<PacketQueue> queue;
    // Runs it after the queue's earlier tasks, one at a time (else on any packet thread).
    bool in_order = false;
    // Runs it on the I/O thread itself while that has time to spare (Options::inline_share)
    // and, if in_order, nothing of the queue waits.
    bool may_run_here = false;
  };
  // Runs `task` as `how` says if `bytes` more fit the backlog (and the queue's); logs and runs
  // nothing otherwise. I/O thread.
  void offload(size_t bytes, const Handling& how, std::function<void()> task);
  void answer_path_request(const std::shared_ptr<Destination>& destination,
                           const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);

  // Logs an own path request and remembers it as awaited (at most MAX_AWAITED_PATHS, the
  // oldest forgotten first).
  void note_own_path_request(std::string_view destination_hash) EXCLUDES(_mutex);
  // Sends on the path's interface, or on `attached` only, or on every interface with OUT set.
  void outbound(Packet packet, const std::shared_ptr<Interface>& attached) EXCLUDES(_mutex);
  std::shared_ptr<Interface> find_interface(const Interface* iface) const REQUIRES(_mutex);
  std::shared_ptr<SerialExecutor> executor_for(const std::string& link_id) REQUIRES(_mutex);

  // Timers (I/O thread). Runs `job` unless stop() was called; false then.
  bool run_unless_stopped(void (Transport::*job)()) EXCLUDES(_mutex);
  void tick_links() EXCLUDES(_mutex);
  void run_jobs() EXCLUDES(_mutex);

  // The io_context and the two timers (transport.cc): the part of Transport that needs Asio.
  struct Io;
  // What the LocalRouter may call (transport.cc).
  class RouterHost;

  // Constant after construction.
  const std::shared_ptr<Identity> _identity;
  KnownDestinations* const _known;
  const Options _options;
  const std::string _path_request_hash;  // rnstransport.path.request
  // Test hooks; set before start(), constant afterwards.
  std::function<double()> _clock;
  std::function<std::string(size_t)> _random;
  std::function<std::string()> _announce_random_hash;
  // The timers in it are touched on the I/O thread, and by stop() through a posted handler.
  const std::unique_ptr<Io> _io;
  // Shared-instance routing and the narrow view of this Transport it gets; constant after
  // construction (thread-safe themselves).
  const std::unique_ptr<RouterHost> _router_host;
  const std::unique_ptr<LocalRouter> _local_router;
  // Runs the link executors; thread-safe itself. Joined by the destructor before anything else
  // goes away.
  ExecutorPool _pool;
  // Handles received packets (see the file comment); thread-safe itself. Joined by the
  // destructor first: its tasks post to _pool.
  ExecutorPool _packet_pool;
  HeldBytes _backlog;  // bytes waiting for _packet_pool, in all
  // Announces are checked off the I/O thread too, one at a time and in the order received, as
  // the path table's rules assume.
  const std::shared_ptr<PacketQueue> _announces;
  bool _backlog_full_logged = false;  // I/O thread only: one log line per episode of drops
  // I/O thread only: the time the I/O thread spent on packets itself, less inline_share of
  // the time that passed, as of _inline_checked (see offload()).
  std::chrono::duration<double, std::micro> _inline_debt{0};
  std::chrono::steady_clock::time_point _inline_checked{};
  std::atomic<size_t> _link_receive_limit{Link::RECEIVE_LIMIT_DEFAULT};

  double _last_known_clean = 0;  // I/O thread only

  // Guards the tables below; never held while calling a Link, a Destination,
  // KnownDestinations, an Interface, the LocalRouter or user code.
  mutable Mutex _mutex;
  CondVar _path_changed;  // signalled when the path table gains an entry, and by stop()
  bool _stopped GUARDED_BY(_mutex) = false;
  std::vector<std::shared_ptr<Interface>> _interfaces GUARDED_BY(_mutex);
  std::map<std::string, std::shared_ptr<Destination>, std::less<>> _destinations GUARDED_BY(_mutex);
  std::map<std::string, PathEntry, std::less<>> _path_table GUARDED_BY(_mutex);
  std::map<std::string, double, std::less<>> _path_requests GUARDED_BY(_mutex);
  // Own path requests not yet answered by an announce: destination -> time of the last one.
  std::map<std::string, double, std::less<>> _awaited_paths GUARDED_BY(_mutex);
  PacketHashList _packet_hashes GUARDED_BY(_mutex){HASHLIST_MAXSIZE};
  std::set<std::string, std::less<>> _pr_tags GUARDED_BY(_mutex);
  std::deque<std::string> _pr_tag_order GUARDED_BY(_mutex);
  std::map<std::string, LinkSlot, std::less<>> _links GUARDED_BY(_mutex);
  // Executors of deregistered links that still have tasks queued (ordering for late posts).
  std::map<std::string, std::weak_ptr<SerialExecutor>> _retired_executors GUARDED_BY(_mutex);

  static std::atomic<Transport*> _default_instance;
};

}  // namespace rns

#endif  // RNS_TRANSPORT_H_
