// Internal to rns (not installed).
//
// LocalRouter: what a Transport does for the local clients of a shared instance, and what a
// local client does differently, as the reference stack behaves even with transport disabled.
//
// On a shared instance (an instance with at least one local client interface, see
// rns/interfaces/local.h) it
//   * sends every announce that updates the path table at once to every other local client
//     (HEADER_2 with this instance's transport id, the stored hops, context NONE), and
//     rebroadcasts announces of local clients once on every interface (announce table);
//   * answers path requests of local clients from the announces it heard (HEADER_2, context
//     PATH_RESPONSE, to that client only), forwards those it cannot answer on every other
//     interface with a new tag, and forwards path requests from elsewhere to its clients;
//   * forwards packets to destinations on local clients (paths of 0 hops) and packets its
//     clients send in transport through it; link requests get a link table entry (later link
//     packets and the link proof are relayed between the two interfaces, the signalled link
//     MTU is clamped to both interfaces), other packets a reverse table entry (their proofs
//     are relayed back);
//   * repeats PLAIN broadcasts of a client on every other interface, and PLAIN broadcasts from
//     elsewhere to every client.
// On a local client it announces each new IN SINGLE destination as a path response 0.25 s
// after registration (so the shared instance learns the path without flooding the network),
// and again 10 s after the connection to the shared instance came back.
//
// Transport owns one LocalRouter and calls it from inbound(), its job timer and
// register_destination(); it is inert on a standalone instance without local clients. The
// router sees its Transport only through LocalRouter::Host, the few operations it needs, which
// Transport implements privately: this header and local_router.cc know nothing of Transport.
//
// Thread safety: all methods are thread-safe. The router's mutex is never held while calling
// the host, so the host may call in without its own lock held (it must: the host's operations
// take Transport::_mutex).
#ifndef RNS_LOCAL_ROUTER_H_
#define RNS_LOCAL_ROUTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/mutex.h"
#include "rns/packet.h"

namespace asio {
class io_context;
}  // namespace asio

namespace rns {

class Destination;
class Identity;
class Interface;

class LocalRouter {
 public:
  // What the router needs of the Transport it routes for. Every method may be called from any
  // thread, without the router's lock held.
  class Host {
   public:
    // A path table row, as far as the router reads it.
    struct Path {
      std::string next_hop;  // 16 bytes: transport id, or the destination hash if direct
      int hops = 0;
      std::weak_ptr<Interface> interface;  // where the path was learned
    };

    virtual ~Host() = default;
    // This instance's transport id (16 bytes).
    virtual const std::string& transport_id() const = 0;
    // The PLAIN destination path requests go to (rnstransport.path.request).
    virtual const std::string& path_request_hash() const = 0;
    virtual double now() const = 0;
    virtual std::vector<std::shared_ptr<Interface>> interfaces() const = 0;
    virtual std::optional<Path> path(std::string_view destination_hash) const = 0;
    virtual bool has_path(std::string_view destination_hash) const = 0;
    // Stored hops, Transport::PATHFINDER_M when unknown.
    virtual int hops_to(std::string_view destination_hash) const = 0;
    // True while an IN destination with this hash is registered.
    virtual bool has_destination(std::string_view destination_hash) const = 0;
    // The known identity of a destination (a validated announce), or nullptr.
    virtual std::shared_ptr<Identity> recall(std::string_view destination_hash) = 0;
    // As Transport::request_path.
    virtual void request_path(std::string_view destination_hash,
                              const std::shared_ptr<Interface>& on_interface,
                              std::optional<std::string> tag) = 0;
    // As Transport::send: routed by the path table, or broadcast.
    virtual void send(Packet packet) = 0;
  };

  // Constants as the reference names them (seconds unless noted).
  static constexpr int PATHFINDER_R = 1;            // announce retransmissions
  static constexpr int LOCAL_REBROADCASTS_MAX = 2;  // announce table completion
  static constexpr double PATHFINDER_G = 5;         // retransmission grace
  static constexpr double PATHFINDER_RW = 0.5;      // retransmission random window
  static constexpr double LINK_TIMEOUT = 900;       // idle relayed links
  static constexpr double REVERSE_TIMEOUT = 8 * 60; // reverse table entries
  static constexpr double PENDING_PR_TIMEOUT = 30;  // network path requests waiting on a client
  static constexpr double REGISTER_ANNOUNCE_DELAY = 0.25;  // client: path response after register
  static constexpr double REAPPEARED_ANNOUNCE_DELAY = 10;  // client: after a reconnection
  static constexpr double ESTABLISHMENT_TIMEOUT_PER_HOP = 6;
  static constexpr double ANNOUNCE_CULL_INTERVAL = 5;  // remembered announces of gone paths

  // `host` must outlive the router; its delayed announces run on `io`. `client`: this
  // instance is a local client of a shared instance.
  LocalRouter(Host& host, asio::io_context& io, bool client);
  ~LocalRouter();
  LocalRouter(const LocalRouter&) = delete;
  LocalRouter& operator=(const LocalRouter&) = delete;

  bool client() const { return _client; }

  // --- Called by Transport::inbound (without Transport's lock) ---

  // True when packets to this hash are relayed links: Transport then leaves their hashes out
  // of the duplicate list.
  bool relays_link(std::string_view destination_hash) const EXCLUDES(_mutex);
  // Shared-instance forwarding of one inbound packet (hops already counted), before Transport
  // dispatches it locally. True when the packet was consumed (a forwarded link request or a
  // relayed link proof): Transport must not handle it locally.
  bool inbound(const Packet& packet, const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);
  // An announce that updated the path table (validated, hops counted).
  void announce_accepted(const Packet& packet, const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);
  // A path request (after duplicate suppression) for a destination not registered here.
  void path_request(const std::string& destination_hash, const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);

  // --- Other Transport events ---

  // Announce table retransmissions and culling; called from Transport's job timer.
  void run_jobs(double now) EXCLUDES(_mutex);
  // Client: an IN destination was registered (SINGLE ones are announced as a path response
  // after REGISTER_ANNOUNCE_DELAY). Nothing on other instances.
  void destination_registered(const std::shared_ptr<Destination>& destination);
  // Client: the connection to the shared instance closed; forgets all routing state.
  void clear() EXCLUDES(_mutex);
  // Client: the connection to the shared instance came back after clear(); `destinations`
  // (the registered ones) are announced as path responses REAPPEARED_ANNOUNCE_DELAY later.
  // Nothing happens for the first connection.
  void connection_reappeared(const std::vector<std::shared_ptr<Destination>>& destinations);
  // Announces each registered IN SINGLE destination as a path response, now.
  void announce_local_destinations(const std::vector<std::shared_ptr<Destination>>& destinations);
  // Delayed announces scheduled earlier do nothing after this. Called by Transport::stop().
  void stop();

  // --- Introspection (tests) ---
  std::size_t link_table_size() const EXCLUDES(_mutex);
  std::size_t reverse_table_size() const EXCLUDES(_mutex);
  std::size_t announce_table_size() const EXCLUDES(_mutex);

 private:
  struct LinkEntry {
    double timestamp = 0;
    std::string next_hop;
    std::weak_ptr<Interface> next_hop_interface;
    int remaining_hops = 0;
    std::weak_ptr<Interface> received_interface;
    int hops = 0;
    std::string destination_hash;
    bool validated = false;
    double proof_timeout = 0;
  };
  struct ReverseEntry {
    std::weak_ptr<Interface> received_interface;
    std::weak_ptr<Interface> outbound_interface;
    double timestamp = 0;
  };
  struct AnnounceEntry {
    double timestamp = 0;
    double retransmit_timeout = 0;
    int retries = 0;
    int hops = 0;
    Packet packet;                                 // as received
    bool block_rebroadcasts = false;               // sent as a path response
    std::weak_ptr<Interface> attached_interface;   // only there; empty: everywhere
    bool has_attached_interface = false;
  };

  std::vector<std::shared_ptr<Interface>> local_clients() const;
  // HEADER_2 announce from this instance carrying `original`'s data.
  Packet transport_announce(const Packet& original, int hops, uint8_t context) const;
  bool forward_in_transport(const Packet& packet, const std::shared_ptr<Interface>& from, bool from_local,
                            bool for_local_client) EXCLUDES(_mutex);
  bool relay_link_proof(const Packet& packet, const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);
  void relay_link_packet(const Packet& packet, const std::shared_ptr<Interface>& from,
                         bool from_local) EXCLUDES(_mutex);
  void relay_proof(const Packet& packet, const std::shared_ptr<Interface>& from) EXCLUDES(_mutex);
  void schedule(double seconds, std::function<void()> task);

  // Constant after construction.
  Host& _host;
  asio::io_context& _io;
  const bool _client;
  const std::string _path_request_hash;
  const std::string _tunnel_synthesize_hash;
  // Cleared by stop(): delayed announces scheduled earlier do nothing.
  const std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);

  mutable Mutex _mutex;  // guards the tables below
  std::map<std::string, LinkEntry, std::less<>> _link_table GUARDED_BY(_mutex);
  std::map<std::string, ReverseEntry, std::less<>> _reverse_table GUARDED_BY(_mutex);
  std::map<std::string, AnnounceEntry, std::less<>> _announce_table GUARDED_BY(_mutex);
  std::map<std::string, AnnounceEntry, std::less<>> _held_announces GUARDED_BY(_mutex);
  // The last announce that set each path, to answer path requests of local clients.
  std::map<std::string, Packet, std::less<>> _announces GUARDED_BY(_mutex);
  // Network path requests waiting for a path response from a local client.
  std::map<std::string, std::pair<std::weak_ptr<Interface>, double>, std::less<>>
      _pending_local_path_requests GUARDED_BY(_mutex);
  double _next_announce_cull GUARDED_BY(_mutex) = 0;
  bool _connection_lost GUARDED_BY(_mutex) = false;  // client: set by clear()
};

}  // namespace rns

#endif  // RNS_LOCAL_ROUTER_H_
