/*
 * Relays packets between a shared instance and its local client interfaces, and announces a
 * client's own destinations to the shared instance. On a shared instance, inbound() sorts each
 * packet and does one or more of these: floods PLAIN broadcasts, takes packets into transport,
 * relays link traffic and link proofs, or sends proofs back. Forwarding fills _link_table (keyed
 * by link id) and _reverse_table (keyed by truncated packet hash), and announce_accepted() and
 * path_request() fill _announce_table. run_jobs() must be called periodically to send queued
 * announces and to expire entries. Every table is guarded by _mutex, and each send in this code
 * happens with the lock released; in client mode only the scheduling path does anything.
 */
#include "rns/local_router.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/local.h"
#include "rns/link.h"
#include "rns/log.h"

namespace rns {

namespace {

// Length of a truncated hash: a HEADER_2 packet carries a transport id of this many bytes after
// its flags and hops bytes.
constexpr size_t HASH_LEN = 16;

// raw with the hop byte replaced.
std::string with_hops(std::string_view raw, uint8_t hops) {
  std::string out(raw);
  // Byte 1 is the hop count, so raw must hold at least two bytes.
  out[1] = static_cast<char>(hops);
  return out;
}

// True only while weak is still alive and points at iface; an expired pointer never matches, not
// even a null iface.
bool same(const std::weak_ptr<Interface>& weak, const std::shared_ptr<Interface>& iface) {
  auto locked = weak.lock();
  return locked && locked == iface;
}

}  // namespace

// Both special hashes are computed once so inbound() can leave path requests and tunnel synthesis
// out of PLAIN broadcast flooding.
LocalRouter::LocalRouter(Host& host, asio::io_context& io, bool client)
    : _host(host),
      _io(io),
      _client(client),
      _path_request_hash(host.path_request_hash()),
      _tunnel_synthesize_hash(Destination::hash_for(nullptr, "rnstransport", {"tunnel", "synthesize"})) {}

// Clearing the shared alive flag stops timer callbacks from schedule() running their task after
// this object is gone.
LocalRouter::~LocalRouter() { stop(); }

void LocalRouter::stop() { _alive->store(false); }

std::vector<std::shared_ptr<Interface>> LocalRouter::local_clients() const {
  std::vector<std::shared_ptr<Interface>> out;
  // A client has no local clients of its own, so inbound() and path_request() return early in
  // client mode.
  if (_client) return out;
  for (auto& iface : _host.interfaces()) {
    if (is_local_client_interface(*iface)) out.push_back(iface);
  }
  return out;
}

// Rebuilds an announce as HEADER_2 carrying this instance's transport id, with the given hops and
// context. It keeps the destination and data, and packs it for the local interface MTU; pack can
// throw, and both callers catch the exception.
Packet LocalRouter::transport_announce(const Packet& original, int hops, uint8_t context) const {
  Packet packet;
  packet.header_type = Packet::HEADER_2;
  packet.transport_type = Packet::TRANSPORT;
  packet.transport_id = _host.transport_id();
  packet.context_flag = original.context_flag;
  packet.destination_type = original.destination_type;
  packet.packet_type = Packet::ANNOUNCE;
  packet.hops = static_cast<uint8_t>(hops);
  packet.destination_hash = original.destination_hash;
  packet.context = context;
  packet.data = original.data;
  packet.pack(LocalClientInterface::HW_MTU);
  return packet;
}

// ---------------------------------------------------------------------------------------------
// Inbound

bool LocalRouter::relays_link(std::string_view destination_hash) const {
  MutexLock lock(_mutex);
  return _link_table.find(destination_hash) != _link_table.end();
}

// Returns true only when the packet was consumed here: a link request taken into transport or
// dropped, or a link request proof that matched a link entry.
bool LocalRouter::inbound(const Packet& packet, const std::shared_ptr<Interface>& from) {
  if (_client || !from) return false;
  const std::vector<std::shared_ptr<Interface>> clients = local_clients();
  if (clients.empty()) return false;

  // The flags below decide which relays apply; only packets that touch a local client are handled.
  const bool from_local = is_local_client_interface(*from);
  // Only destinations on local clients are 0 hops away.
  const bool for_local_client =
      packet.packet_type != Packet::ANNOUNCE && _host.hops_to(packet.destination_hash) == 0;
  bool for_local_client_link = false;
  bool proof_for_local_client = false;
  {
    // Both tables are read under one lock; the decisions below use the copied flags.
    MutexLock lock(_mutex);
    if (packet.packet_type != Packet::ANNOUNCE) {
      auto it = _link_table.find(packet.destination_hash);
      if (it != _link_table.end()) {
        auto nh = it->second.next_hop_interface.lock();
        auto rh = it->second.received_interface.lock();
        // A link belongs to a client if either of its ends is a local client interface.
        for_local_client_link = (nh && is_local_client_interface(*nh)) || (rh && is_local_client_interface(*rh));
      }
    }
    // A proof's destination hash is the truncated hash of the proved packet, which is the key
    // forward_in_transport() stored.
    auto rev = _reverse_table.find(packet.destination_hash);
    if (rev != _reverse_table.end()) {
      auto rh = rev->second.received_interface.lock();
      proof_for_local_client = rh && is_local_client_interface(*rh);
    }
  }

  // PLAIN broadcasts are never in transport: a client's go everywhere else, others to every
  // client.
  if (packet.destination_type == DEST_PLAIN && packet.transport_type == Packet::BROADCAST &&
      packet.destination_hash != _path_request_hash && packet.destination_hash != _tunnel_synthesize_hash) {
    // The sender is skipped so a client's broadcast is not echoed back to it.
    if (from_local) {
      for (auto& iface : _host.interfaces()) {
        if (iface != from) iface->send(packet.raw);
      }
    } else {
      for (auto& iface : clients) iface->send(packet.raw);
    }
  }

  bool consumed = false;
  // Only packets from a client, or addressed to a client or to a client's link, are routed here.
  if (from_local || for_local_client || for_local_client_link) {
    consumed = forward_in_transport(packet, from, from_local, for_local_client);
    // Announces, link requests and link request proofs have their own handling, so only other
    // packets go through the link table.
    if (packet.packet_type != Packet::ANNOUNCE && packet.packet_type != Packet::LINKREQUEST &&
        packet.context != Packet::LRPROOF) {
      relay_link_packet(packet, from, from_local);
    }
  }
  if (packet.packet_type == Packet::PROOF) {
    if (packet.context == Packet::LRPROOF) {
      // relay_link_proof() returns false only when no link entry matches, and then the packet is
      // left unconsumed.
      if ((from_local || for_local_client_link) && relay_link_proof(packet, from)) consumed = true;
    } else if (from_local || proof_for_local_client) {
      relay_proof(packet, from);
    }
  }
  return consumed;
}

// Forwards a packet addressed to this instance's transport id along the known path. It records
// either a link entry or a reverse entry so replies can come back. It returns true only for link
// requests, so other forwarded packets still count as unconsumed.
bool LocalRouter::forward_in_transport(const Packet& packet, const std::shared_ptr<Interface>& from, bool from_local,
                                       bool for_local_client) {
  std::string transport_id = packet.transport_id;
  // Clients of a shared instance see its destinations of 0 hops as direct neighbours and send
  // them HEADER_1: such packets are taken into transport here.
  if (transport_id.empty() && for_local_client) transport_id = _host.transport_id();
  // Announces are never forwarded here; announce_accepted() and run_jobs() send them.
  if (transport_id.empty() || packet.packet_type == Packet::ANNOUNCE) return false;
  if (transport_id != _host.transport_id()) return false;

  auto path = _host.path(packet.destination_hash);
  if (!path) {
    log("Got packet in transport, but no known path to final destination " + prettyhexrep(packet.destination_hash) +
            ". Dropping packet.",
        LOG_EXTREME);
    return false;
  }
  // The path's interface is weak, so a removed interface drops the packet.
  std::shared_ptr<Interface> outbound = path->interface.lock();
  if (!outbound) return false;

  const std::string& raw = packet.raw;
  // Offset of the payload in a HEADER_2 packet: one flags byte, one hops byte and the 16-byte
  // transport id, 18 in all.
  const size_t header2_rest = 2 + HASH_LEN;
  std::string new_raw;
  // Further than one hop: the packet stays HEADER_2 and its transport id is replaced by the path's
  // next hop, with the payload copied from offset 18.
  if (path->hops > 1) {
    // A HEADER_1 packet has no transport id to replace, so it is not forwarded.
    if (packet.header_type != Packet::HEADER_2) return false;
    new_raw = raw.substr(0, 1) + std::string(1, static_cast<char>(packet.hops)) + path->next_hop + raw.substr(header2_rest);
  } else if (path->hops == 1) {
    if (packet.header_type == Packet::HEADER_2) {
      // One hop left: the upper flag bits and the 18-byte prefix's transport id are dropped, so
      // the last hop gets the packet with a plain two-byte header.
      const uint8_t flags = static_cast<uint8_t>(raw[0]) & 0x0F;  // HEADER_1, BROADCAST
      new_raw = std::string(1, static_cast<char>(flags)) + std::string(1, static_cast<char>(packet.hops)) +
                raw.substr(header2_rest);
    } else {
      new_raw = with_hops(raw, packet.hops);
    }
  } else {
    // A zero-hop destination sits directly on the outbound interface; only the hop byte changes.
    new_raw = with_hops(raw, packet.hops);
  }

  const double now = _host.now();
  bool link_request_handled = false;
  if (packet.packet_type == Packet::LINKREQUEST) {
    // Clamp (or strip) the signalled link MTU to what both interfaces carry.
    constexpr size_t kSignalled = Link::ECPUBSIZE + Link::LINK_MTU_SIZE;
    // Only link requests that carry signalling bytes after the public key are adjusted.
    if (packet.data.size() == kSignalled) {
      std::string_view signalling = std::string_view(packet.data).substr(Link::ECPUBSIZE);
      size_t path_mtu = Link::mtu_from_signalling(signalling);
      uint8_t mode = Link::mode_from_signalling(signalling);
      std::optional<size_t> ph_mtu = from->hw_mtu();
      std::optional<size_t> nh_mtu = outbound->hw_mtu();
      if (path_mtu != 0) {
        // If the outbound interface cannot report or adapt its MTU, the signalling bytes at the
        // end of the packet are cut off instead.
        if (!nh_mtu || (!outbound->autoconfigure_mtu() && !outbound->fixed_mtu())) {
          new_raw.resize(new_raw.size() - Link::LINK_MTU_SIZE);
        } else if (*nh_mtu < path_mtu || (ph_mtu && *ph_mtu < path_mtu)) {
          size_t clamped = ph_mtu ? std::min(*nh_mtu, *ph_mtu) : *nh_mtu;
          try {
            std::string bytes = Link::signalling_bytes(clamped, mode);
            new_raw.replace(new_raw.size() - Link::LINK_MTU_SIZE, Link::LINK_MTU_SIZE, bytes);
          } catch (const std::exception& e) {
            log(std::string("Dropping link request packet. The contained exception was: ") + e.what(), LOG_DEBUG);
            // Returning true marks the request consumed, so nothing else forwards it.
            return true;
          }
        }
      }
    }
    LinkEntry entry;
    entry.timestamp = now;
    entry.next_hop = path->next_hop;
    entry.next_hop_interface = outbound;
    entry.remaining_hops = path->hops;
    entry.received_interface = from;
    entry.hops = packet.hops;
    entry.destination_hash = packet.destination_hash;
    // A path of zero hops still gets one hop's timeout: for 0 or 1 hops the deadline is now plus
    // one ESTABLISHMENT_TIMEOUT_PER_HOP.
    entry.proof_timeout = now + ESTABLISHMENT_TIMEOUT_PER_HOP * std::max(1, path->hops);
    // The link id is the key that later link packets and the link proof carry as their destination
    // hash.
    const std::string link_id = Link::link_id_from_lr_packet(packet);
    {
      MutexLock lock(_mutex);
      _link_table[link_id] = std::move(entry);
    }
    link_request_handled = true;
  } else {
    // Any other packet leaves a reverse entry so its proof can be sent back to the interface it
    // came from.
    ReverseEntry entry{from, outbound, now};
    MutexLock lock(_mutex);
    _reverse_table[packet.truncated_hash()] = std::move(entry);
  }
  log("Forwarding " + prettyhexrep(packet.destination_hash) + " from " + from->str() + " to " + outbound->str() +
          (from_local ? " for a local client" : ""),
      LOG_EXTREME);
  outbound->send(std::move(new_raw));
  return link_request_handled;
}

// Relays link traffic between the two ends recorded for the link id. The direction is chosen by
// the arrival interface, and the packet must carry the hop count expected from that side.
void LocalRouter::relay_link_packet(const Packet& packet, const std::shared_ptr<Interface>& from, bool from_local) {
  std::shared_ptr<Interface> outbound;
  {
    MutexLock lock(_mutex);
    auto it = _link_table.find(packet.destination_hash);
    if (it == _link_table.end()) return;
    LinkEntry& entry = it->second;
    auto nh = entry.next_hop_interface.lock();
    auto rh = entry.received_interface.lock();
    if (!nh || !rh) return;
    // When both ends share an interface, direction cannot be told apart, so a hop count matching
    // either side sends it back out there.
    if (nh == rh) {
      if (packet.hops == entry.remaining_hops || packet.hops == entry.hops) outbound = nh;
    } else if (from == nh) {
      // From the destination side the packet has crossed remaining_hops; from the requester side
      // it has crossed the hops seen on the link request.
      if (packet.hops == entry.remaining_hops) outbound = rh;
    } else if (from == rh) {
      if (packet.hops == entry.hops) outbound = nh;
    }
    if (!outbound) return;
    // Refreshing the timestamp keeps a validated link from expiring in run_jobs().
    entry.timestamp = _host.now();
  }
  (void)from_local;
  outbound->send(with_hops(packet.raw, packet.hops));
}

// Checks a link request proof against the destination's identity before sending it toward the
// requester. It returns true for every outcome except a missing link entry, so invalid proofs are
// consumed and dropped.
bool LocalRouter::relay_link_proof(const Packet& packet, const std::shared_ptr<Interface>& from) {
  LinkEntry entry;
  {
    MutexLock lock(_mutex);
    auto it = _link_table.find(packet.destination_hash);
    if (it == _link_table.end()) return false;
    // The entry is copied so the signature check below runs without holding the lock.
    entry = it->second;
  }
  if (packet.hops != entry.remaining_hops) {
    log("Received link request proof with hop mismatch, not transporting it", LOG_DEBUG);
    return true;
  }
  if (!same(entry.next_hop_interface, from)) {
    log("Link request proof received on wrong interface, not transporting it.", LOG_DEBUG);
    return true;
  }
  const size_t plain = Link::SIGLENGTH + Link::KEYSIZE;
  // Valid proof data is a signature plus a key, optionally followed by signalling bytes; any other
  // length is consumed silently.
  if (packet.data.size() != plain && packet.data.size() != plain + Link::LINK_MTU_SIZE) return true;
  std::string signalling;
  try {
    if (packet.data.size() == plain + Link::LINK_MTU_SIZE) {
      std::string_view s = std::string_view(packet.data).substr(plain);
      // The signalling is decoded and encoded again, and those bytes are what the signature must
      // cover.
      signalling = Link::signalling_bytes(Link::mtu_from_signalling(s), Link::mode_from_signalling(s));
    }
  } catch (const std::exception& e) {
    log(std::string("Could not transport link request proof. The contained exception was: ") + e.what(), LOG_DEBUG);
    return true;
  }
  // Without the destination's identity the proof cannot be checked, so it is dropped.
  std::shared_ptr<Identity> peer = _host.recall(entry.destination_hash);
  if (!peer) return true;
  const std::string public_key = peer->get_public_key();
  const std::string peer_pub = packet.data.substr(Link::SIGLENGTH, Link::KEYSIZE);
  // Signed data: link id, then the key from the proof, then the second KEYSIZE bytes of the
  // destination's public key, then the signalling.
  const std::string signed_data =
      packet.destination_hash + peer_pub + public_key.substr(Link::KEYSIZE, Link::KEYSIZE) + signalling;
  if (!peer->validate(packet.data.substr(0, Link::SIGLENGTH), signed_data)) {
    log("Invalid link request proof in transport for link " + prettyhexrep(packet.destination_hash) +
            ", dropping proof.",
        LOG_DEBUG);
    return true;
  }
  std::shared_ptr<Interface> back = entry.received_interface.lock();
  {
    MutexLock lock(_mutex);
    auto it = _link_table.find(packet.destination_hash);
    // The entry is looked up again because run_jobs() may have removed it meanwhile; once
    // validated, it expires by LINK_TIMEOUT instead of proof_timeout.
    if (it != _link_table.end()) it->second.validated = true;
  }
  if (back) back->send(with_hops(packet.raw, packet.hops));
  return true;
}

// The reverse entry is removed before the interface check, so each proved packet is relayed back
// at most once, and a proof arriving on the wrong interface still uses it up.
void LocalRouter::relay_proof(const Packet& packet, const std::shared_ptr<Interface>& from) {
  ReverseEntry entry;
  {
    MutexLock lock(_mutex);
    auto it = _reverse_table.find(packet.destination_hash);
    if (it == _reverse_table.end()) return;
    entry = it->second;
    _reverse_table.erase(it);
  }
  if (!same(entry.outbound_interface, from)) {
    log("Proof received on wrong interface, not transporting it.", LOG_DEBUG);
    return;
  }
  if (auto back = entry.received_interface.lock()) back->send(with_hops(packet.raw, packet.hops));
}

// ---------------------------------------------------------------------------------------------
// Announces and path requests

void LocalRouter::announce_accepted(const Packet& packet, const std::shared_ptr<Interface>& from) {
  if (_client || !from) return;
  const std::vector<std::shared_ptr<Interface>> clients = local_clients();
  const bool from_local = is_local_client_interface(*from);
  const double now = _host.now();
  {
    MutexLock lock(_mutex);
    // The latest announce per destination is cached so path_request() can answer from it.
    _announces[packet.destination_hash] = packet;
    bool insert = false;
    // A client's own announce is queued; its path responses are queued only when a network path
    // request is waiting for them.
    if (from_local && packet.context != Packet::PATH_RESPONSE) {
      insert = true;  // a client's announce goes out once, at the next job run
    } else if (from_local && packet.context == Packet::PATH_RESPONSE) {
      // Answers a network path request that was waiting for this client.
      auto it = _pending_local_path_requests.find(packet.destination_hash);
      if (it != _pending_local_path_requests.end()) {
        _pending_local_path_requests.erase(it);
        insert = true;
      }
    }
    if (insert) {
      AnnounceEntry entry;
      entry.timestamp = now;
      // A retransmit timeout of now makes the entry due at the first run_jobs() call after this
      // moment.
      entry.retransmit_timeout = now;
      entry.retries = PATHFINDER_R;
      entry.hops = packet.hops;
      entry.packet = packet;
      _announce_table[packet.destination_hash] = std::move(entry);
    }
  }
  // Other clients get the announce at once, with hops unchanged and context NONE; the sending
  // client is skipped.
  if (clients.empty()) return;
  Packet forwarded;
  try {
    forwarded = transport_announce(packet, packet.hops, Packet::NONE);
  } catch (const std::exception& e) {
    log(std::string("Could not forward an announce to local clients: ") + e.what(), LOG_ERROR);
    return;
  }
  for (auto& iface : clients) {
    if (iface != from) iface->send(forwarded.raw);
  }
}

// Answers or forwards path requests on a shared instance with local clients: cached answers for
// clients, floods to the network for clients, and requests to the clients for the network.
void LocalRouter::path_request(const std::string& destination_hash, const std::shared_ptr<Interface>& from) {
  if (_client || !from) return;
  const std::vector<std::shared_ptr<Interface>> clients = local_clients();
  if (clients.empty()) return;
  const bool from_local = is_local_client_interface(*from);
  const double now = _host.now();
  auto path = _host.path(destination_hash);
  if (path) {
    auto path_iface = path->interface.lock();
    // When the known path leads through a client, the requester is remembered so that client's
    // path response is queued by announce_accepted().
    if (path_iface && is_local_client_interface(*path_iface)) {
      MutexLock lock(_mutex);
      _pending_local_path_requests[destination_hash] = {from, now};
    }
  }

  // A client asking for a known path is answered from the announce cache rather than forwarded.
  if (from_local && path) {
    MutexLock lock(_mutex);
    auto cached = _announces.find(destination_hash);
    if (cached == _announces.end()) {
      log("Could not retrieve announce packet from cache while answering path request for " +
              prettyhexrep(destination_hash) + ", ignoring path request",
          LOG_DEBUG);
      return;
    }
    log("Answering path request for " + prettyhexrep(destination_hash) + " on " + from->str() + ", path is known",
        LOG_PATHING);
    auto current = _announce_table.find(destination_hash);
    // An announce already queued is set aside; run_jobs() puts it back after this path response is
    // sent.
    if (current != _announce_table.end()) _held_announces[destination_hash] = current->second;
    AnnounceEntry entry;
    entry.timestamp = now;
    entry.retransmit_timeout = now;
    entry.retries = PATHFINDER_R;
    entry.hops = path->hops;
    entry.packet = cached->second;
    // block_rebroadcasts makes run_jobs() send the announce with context PATH_RESPONSE, and only
    // on the attached interface.
    entry.block_rebroadcasts = true;
    entry.attached_interface = from;
    entry.has_attached_interface = true;
    _announce_table[destination_hash] = std::move(entry);
    return;
  }
  if (from_local) {
    log("Forwarding path request from local client for " + prettyhexrep(destination_hash) + " on " + from->str() +
            " to all other interfaces",
        LOG_PATHING);
    // One random tag is shared by every copy of the forwarded request.
    const std::string tag = crypto::truncated_hash(crypto::random_bytes(16));
    for (auto& iface : _host.interfaces()) {
      if (iface != from) _host.request_path(destination_hash, iface, tag);
    }
    return;
  }
  log("Forwarding path request for " + prettyhexrep(destination_hash) + " on " + from->str() + " to local clients",
      LOG_PATHING);
  // A request from the network is passed to every client, without a tag.
  for (auto& iface : clients) _host.request_path(destination_hash, iface, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Jobs

void LocalRouter::run_jobs(double now) {
  if (_client) return;
  // Sends are collected here and made after the lock is released.
  std::vector<std::pair<Packet, std::shared_ptr<Interface>>> broadcast;  // interface nullptr: all
  std::vector<std::string> culled_paths;
  {
    MutexLock lock(_mutex);
    for (auto it = _announce_table.begin(); it != _announce_table.end();) {
      AnnounceEntry& entry = it->second;
      // An entry is finished once its retries reach LOCAL_REBROADCASTS_MAX (when nonzero) or
      // exceed PATHFINDER_R.
      bool completed = (entry.retries > 0 && entry.retries >= LOCAL_REBROADCASTS_MAX) || entry.retries > PATHFINDER_R;
      if (!completed && now > entry.retransmit_timeout) {
        entry.retransmit_timeout = now + PATHFINDER_G + PATHFINDER_RW;
        entry.retries += 1;
        std::shared_ptr<Interface> attached = entry.attached_interface.lock();
        // A path response whose requesting interface has gone away is dropped unsent.
        if (entry.has_attached_interface && !attached) {
          completed = true;
        } else {
          try {
            Packet packet = transport_announce(entry.packet, entry.hops,
                                               entry.block_rebroadcasts ? Packet::PATH_RESPONSE : Packet::NONE);
            log(std::string(entry.block_rebroadcasts ? "Rebroadcasting announce as path response for "
                                                     : "Rebroadcasting announce for ") +
                    prettyhexrep(it->first) + " with hop count " + std::to_string(entry.hops),
                LOG_PATHING);
            broadcast.emplace_back(std::move(packet), std::move(attached));
          } catch (const std::exception& e) {
            log(std::string("Could not rebroadcast an announce: ") + e.what(), LOG_ERROR);
            completed = true;
          }
          // A held announce replaces the path response just sent and stays queued, keeping its own
          // timeout and retries.
          auto held = _held_announces.find(it->first);
          if (held != _held_announces.end()) {
            entry = std::move(held->second);
            _held_announces.erase(held);
            completed = false;
          }
        }
      }
      it = completed ? _announce_table.erase(it) : std::next(it);
    }
    for (auto it = _link_table.begin(); it != _link_table.end();) {
      const LinkEntry& e = it->second;
      bool gone = e.next_hop_interface.expired() || e.received_interface.expired();
      // Validated links expire LINK_TIMEOUT after their last relayed packet; unvalidated ones
      // expire at their proof timeout.
      bool expired = e.validated ? now > e.timestamp + LINK_TIMEOUT : now > e.proof_timeout;
      it = (gone || expired) ? _link_table.erase(it) : std::next(it);
    }
    for (auto it = _reverse_table.begin(); it != _reverse_table.end();) {
      const ReverseEntry& e = it->second;
      bool gone = e.outbound_interface.expired() || e.received_interface.expired();
      it = (gone || now > e.timestamp + REVERSE_TIMEOUT) ? _reverse_table.erase(it) : std::next(it);
    }
    for (auto it = _pending_local_path_requests.begin(); it != _pending_local_path_requests.end();) {
      // A pending path request lapses PENDING_PR_TIMEOUT after it was recorded.
      it = now > it->second.second + PENDING_PR_TIMEOUT ? _pending_local_path_requests.erase(it) : std::next(it);
    }
    if (now >= _next_announce_cull) {
      _next_announce_cull = now + ANNOUNCE_CULL_INTERVAL;
      // At each cull interval every cached announce becomes a candidate; the ones whose path the
      // host still knows are kept below.
      for (auto& [hash, packet] : _announces) culled_paths.push_back(hash);
    }
  }
  for (auto& [packet, attached] : broadcast) {
    if (attached) {
      attached->send(packet.raw);
    } else {
      // An entry with no attached interface is handed to the host to send.
      _host.send(std::move(packet));
    }
  }
  // Forget cached announces of paths the table no longer has.
  std::erase_if(culled_paths, [this](const std::string& hash) { return _host.has_path(hash); });
  // has_path() is queried outside the lock, and only then are the remaining hashes erased.
  if (!culled_paths.empty()) {
    MutexLock lock(_mutex);
    for (const auto& hash : culled_paths) _announces.erase(hash);
  }
}

// ---------------------------------------------------------------------------------------------
// Local client

void LocalRouter::schedule(double seconds, std::function<void()> task) {
  // After stop() nothing new is scheduled, and the captured alive flag stops timers already
  // waiting.
  if (!_alive->load()) return;
  auto timer = std::make_shared<asio::steady_timer>(
      _io,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  // The timer captures itself so it stays alive until it fires or is cancelled.
  timer->async_wait([timer, alive = _alive, task = std::move(task)](const asio::error_code& ec) {
    if (!ec && alive->load()) task();
  });
}

void LocalRouter::destination_registered(const std::shared_ptr<Destination>& destination) {
  // Only a client announces, and only SINGLE destinations.
  if (!_client || !destination || destination->type() != Destination::SINGLE) return;
  std::weak_ptr<Destination> weak = destination;
  // A weak pointer lets a destination destroyed during the delay be skipped.
  schedule(REGISTER_ANNOUNCE_DELAY, [this, weak] {
    if (auto d = weak.lock()) announce_local_destinations({d});
  });
}

void LocalRouter::connection_reappeared(const std::vector<std::shared_ptr<Destination>>& destinations) {
  if (!_client) return;
  {
    // Only a connection that was lost and came back counts (not the first one).
    MutexLock lock(_mutex);
    // _connection_lost is set only by clear(), so nothing is announced unless the tables were
    // cleared since the last reappearance.
    if (!_connection_lost) return;
    _connection_lost = false;
  }
  std::vector<std::weak_ptr<Destination>> weak(destinations.begin(), destinations.end());
  schedule(REAPPEARED_ANNOUNCE_DELAY, [this, weak] {
    std::vector<std::shared_ptr<Destination>> alive;
    for (const auto& w : weak) {
      if (auto d = w.lock()) alive.push_back(std::move(d));
    }
    announce_local_destinations(alive);
  });
}

void LocalRouter::announce_local_destinations(const std::vector<std::shared_ptr<Destination>>& destinations) {
  for (const auto& destination : destinations) {
    // Only inbound SINGLE destinations are announced.
    if (!destination || destination->type() != Destination::SINGLE || destination->direction() != Destination::IN) {
      continue;
    }
    if (!_host.has_destination(destination->hash())) continue;  // deregistered meanwhile
    try {
      _host.send(destination->make_announce(std::nullopt, true));
    } catch (const std::exception& e) {
      log("Could not announce " + destination->str() + " to the shared instance: " + e.what(), LOG_ERROR);
    }
  }
}

// Empties every table and marks the connection lost, so the next connection_reappeared() announces
// the destinations again.
void LocalRouter::clear() {
  MutexLock lock(_mutex);
  _link_table.clear();
  _reverse_table.clear();
  _announce_table.clear();
  _held_announces.clear();
  _announces.clear();
  _pending_local_path_requests.clear();
  _connection_lost = true;
}

// Sizes are read under the lock because run_jobs() and inbound() change the tables.
std::size_t LocalRouter::link_table_size() const {
  MutexLock lock(_mutex);
  return _link_table.size();
}

std::size_t LocalRouter::reverse_table_size() const {
  MutexLock lock(_mutex);
  return _reverse_table.size();
}

std::size_t LocalRouter::announce_table_size() const {
  MutexLock lock(_mutex);
  return _announce_table.size();
}

}  // namespace rns
