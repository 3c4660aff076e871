/*
 * Serves local clients over an abstract Unix socket or loopback TCP, using Python
 * multiprocessing.connection message framing and its two-way HMAC challenge handshake, then
 * answers one msgpack call per connection. RpcServer runs its own io_context on a dedicated
 * thread. start binds and arms the accept, serve re-arms it after every connection, and each
 * accepted socket runs session in a coroutine under a deadline timer. session authenticates in
 * both directions, decodes one map and passes it to the handler. RpcResponder answers such maps by
 * reading the Transport and KnownDestinations it references, shaping replies as the reference
 * tools expect.
 */
#include "rns/rpc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include "rns/crypto.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/local.h"
#include "rns/interfaces/pipe.h"
#include "rns/interfaces/tcp.h"
#include "rns/interfaces/udp.h"
#include "rns/known_destinations.h"
#include "rns/local_router.h"
#include "rns/log.h"
#include "rns/msgpack.h"
#include "rns/transport.h"

namespace rns {

namespace {

using Socket = asio::generic::stream_protocol::socket;

// The challenge prefix is followed by raw random bytes in the same message; welcome and failure
// are whole message bodies on their own.
constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";
constexpr size_t kMessageLength = 20;  // of our challenge, and of a legacy client's
// A challenge of this length is also treated as legacy and answered with a bare HMAC-MD5.
constexpr size_t kMd5Length = 16;
// The digests a challenge may name, as Python names them and as OpenSSL does.
constexpr std::pair<std::string_view, const char*> kDigests[] = {
    {"md5", "MD5"}, {"sha256", "SHA256"}, {"sha384", "SHA384"},
    {"sha3_256", "SHA3-256"}, {"sha3_384", "SHA3-384"}};
// 1 MiB cap on incoming bodies, checked in read_message before allocating, so a peer cannot make
// the server reserve an arbitrary amount of memory before authenticating.
constexpr size_t kMaxMessage = 1 << 20;

// Computes a one-shot HMAC in the default OpenSSL library context and returns the raw digest, e.g.
// 16 bytes for MD5 or 32 for SHA256. It throws when the named digest cannot be fetched.
std::string hmac(const char* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                sizeof(out), &length) == nullptr) {
    throw std::runtime_error(std::string("HMAC-") + digest + " is not available");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

// One message of Python's multiprocessing.connection: signed 32-bit length, or -1 and a
// 64-bit length, then the bytes.
asio::awaitable<std::string> read_message(Socket& socket) {
  unsigned char header[4];
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  // The header is big-endian and read as signed 32-bit: bytes 00 00 00 1f give 31, and ff ff ff ff
  // give -1, which selects the wide form.
  int64_t length = static_cast<int32_t>(uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                                        uint32_t{header[2]} << 8 | uint32_t{header[3]});
  if (length == -1) {
    unsigned char wide[8];
    co_await asio::async_read(socket, asio::buffer(wide), asio::use_awaitable);
    uint64_t n = 0;
    for (unsigned char b : wide) n = n << 8 | b;
    // An over-large wide length becomes -2 so the single check below rejects it, rather than a
    // cast to int64 turning it into some other value.
    length = n > kMaxMessage ? -2 : static_cast<int64_t>(n);
  }
  // This also rejects negative short headers other than -1, e.g. 80 00 00 00 gives -2147483648.
  if (length < 0 || static_cast<uint64_t>(length) > kMaxMessage) {
    throw std::runtime_error("bad RPC message length");
  }
  std::string body(static_cast<size_t>(length), '\0');
  // async_read either fills the whole body or throws, for instance on EOF or when the deadline
  // closes the socket.
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

// Header and body are built in one buffer, so a single async_write sends the whole message.
asio::awaitable<void> write_message(Socket& socket, std::string_view body) {
  std::string out;
  auto put_big_endian = [&out](uint64_t n, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(n >> shift));
    }
  };
  // 0x7fffffff is the largest positive signed 32-bit length; anything longer must use the -1
  // marker plus a 64-bit length.
  if (body.size() > 0x7fffffff) {
    put_big_endian(0xffffffff, 4);  // -1: the wide form follows
    put_big_endian(body.size(), 8);
  } else {
    put_big_endian(body.size(), 4);
  }
  out += body;
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
}

// The handler's reply; nil when there is none or it fails, so that the client still gets one.
msgpack::Value answer_call(const RpcServer::Handler& handler, const msgpack::Value& call) {
  if (!handler) return msgpack::Value::nil();
  try {
    return handler(call);
  } catch (const std::exception& e) {
    log(std::string("Could not answer an RPC call from a local client: ") + e.what(), LOG_ERROR);
    return msgpack::Value::nil();
  }
}

}  // namespace

// The leading NUL puts the socket in the Linux abstract namespace, so no file is created. Instance
// "default" gives "\0rns/default/rpc".
asio::generic::stream_protocol::endpoint RpcServer::unix_address(const std::string& instance_name) {
  return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(
      std::string(1, '\0') + "rns/" + instance_name + "/rpc"));
}

// Bound to loopback only, so the TCP form is reachable solely from this host.
asio::generic::stream_protocol::endpoint RpcServer::tcp_address(uint16_t port) {
  return asio::generic::stream_protocol::endpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

// Used both to check the client's answer to our challenge and to answer the client's. Example:
// "{sha256}" plus 32 random bytes is 40 bytes long, so the reply is "{sha256}" plus HMAC-SHA256
// over all 40 bytes. A 20-byte challenge gets a 16-byte HMAC-MD5. An unknown name or a missing '}'
// also falls back to MD5.
std::string RpcServer::challenge_response(std::string_view authkey, std::string_view challenge) {
  // Python's rule: a challenge of a legacy length is answered with a bare HMAC-MD5 whatever its
  // bytes (a random one may well start with '{'); a longer one names its digest as "{name}",
  // and the HMAC covers the whole challenge, prefix included.
  if (challenge.size() != kMessageLength && challenge.size() != kMd5Length &&
      !challenge.empty() && challenge.front() == '{') {
    const size_t end = challenge.find('}');
    if (end != std::string_view::npos) {
      // Takes the text between the braces; "{}" yields an empty name that matches no digest.
      const std::string_view name = challenge.substr(1, end - 1);
      for (const auto& [python_name, openssl_name] : kDigests) {
        if (name == python_name) {
          return "{" + std::string(name) + "}" + hmac(openssl_name, authkey, challenge);
        }
      }
    }
  }
  return hmac("MD5", authkey, challenge);
}

// The acceptor is only attached to _io here; nothing is opened or bound until start.
RpcServer::RpcServer(asio::generic::stream_protocol::endpoint address, std::string authkey,
                     Handler handler)
    : _address(std::move(address)),
      _authkey(std::move(authkey)),
      _handler(std::move(handler)),
      _acceptor(_io) {}

// _stopping is set first so an accept completion that still runs does not re-arm. Stopping _io
// lets the thread's run return; joining before that would block, because the pending accept keeps
// the context busy.
RpcServer::~RpcServer() {
  _stopping = true;
  _io.stop();
  _thread.reset();  // joins
}

// Any failure in open, option, bind or listen closes the acceptor and throws, and no thread is
// started. On success the first accept is armed before the thread begins running the context.
void RpcServer::start() {
  asio::error_code ec;
  _acceptor.open(_address.protocol(), ec);
  // SO_REUSEADDR applies only to the TCP form; it is skipped for AF_UNIX.
  if (!ec && _address.protocol().family() != AF_UNIX) {
    _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) _acceptor.bind(_address, ec);
  if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    _acceptor.close(ignored);
    throw std::runtime_error("Could not bind the RPC socket: " + ec.message());
  }
  serve();
  // The acceptor keeps the io_context busy; no work guard needed.
  _thread.emplace(_io, "Error on the RPC thread", false);
}

void RpcServer::serve() {
  // Each completion calls serve again, so exactly one accept is pending at a time. Accept errors
  // are dropped and the accept is re-armed unless the server is stopping.
  _acceptor.async_accept([this](const asio::error_code& ec, Socket socket) {
    if (_stopping) return;
    if (!ec) {
      // Shared ownership lets both the session coroutine and the timer handler refer to the socket
      // for as long as either needs it.
      auto client = std::make_shared<Socket>(std::move(socket));
      asio::co_spawn(
          _io,
          [this, client]() -> asio::awaitable<void> {
            // A client that stalls is cut off.
            asio::steady_timer deadline(_io, std::chrono::seconds(CLIENT_TIMEOUT_SECONDS));
            // On expiry, closing the socket makes the pending read or write fail, so session
            // throws and the error is logged below.
            deadline.async_wait([client](const asio::error_code& e) {
              // Cancelling the timer delivers operation_aborted, so the socket is closed here only
              // when the deadline really expires.
              if (!e) {
                asio::error_code ignored;
                client->close(ignored);
              }
            });
            try {
              co_await session(*client);
            } catch (const std::exception& e) {
              log(std::string("An error occurred while handling RPC call from local client: ") +
                      e.what(),
                  LOG_DEBUG);
            }
            // Cancelling keeps a later expiry from touching the socket; the socket is closed on
            // every path, success or failure.
            deadline.cancel();
            asio::error_code ignored;
            client->close(ignored);
          },
          asio::detached);
    }
    serve();
  });
}

// Handles exactly one call per connection. Any protocol or authentication failure throws, and the
// caller in serve logs it and closes the socket.
asio::awaitable<void> RpcServer::session(Socket& socket) {
  // Our challenge first, then the client's, as Python's Listener.accept does.
  const std::string challenge = crypto::random_bytes(kMessageLength);
  // Our 20-byte challenge has a legacy length, so the client must answer with a bare 16-byte
  // HMAC-MD5.
  co_await write_message(socket, std::string(kChallenge) + challenge);
  const std::string answer = co_await read_message(socket);
  const std::string expected = challenge_response(_authkey, challenge);
  // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; the
  // compare itself runs in constant time.
  if (answer.size() != expected.size() ||
      CRYPTO_memcmp(answer.data(), expected.data(), expected.size()) != 0) {
    co_await write_message(socket, kFailure);
    throw std::runtime_error("RPC client failed authentication");
  }
  co_await write_message(socket, kWelcome);

  const std::string theirs = co_await read_message(socket);
  // A reply shorter than the prefix also compares unequal and is refused.
  if (theirs.compare(0, kChallenge.size(), kChallenge) != 0) {
    throw std::runtime_error("RPC client sent no challenge");
  }
  co_await write_message(socket,
                         challenge_response(_authkey, std::string_view(theirs).substr(kChallenge.size())));
  if (co_await read_message(socket) != kWelcome) throw std::runtime_error("RPC client refused us");

  // After the handshake, exactly one message is read and treated as the call.
  std::optional<msgpack::Value> call = msgpack::unpack(co_await read_message(socket));
  if (!call || !call->is_map()) throw std::runtime_error("RPC call is not a map");
  // A reference client waits for a reply to every call: an unknown one gets nil rather than a
  // closed connection, which the tools would report as a traceback.
  const msgpack::Value reply = answer_call(_handler, *call);
  co_await write_message(socket, msgpack::pack(reply));
}

namespace {

using msgpack::Value;

Value text(std::string s) { return Value::str(std::move(s)); }
Value count(uint64_t n) { return Value::integer(static_cast<int64_t>(n)); }

// The class name the reference gives each kind of interface.
std::string type_name(const Interface& iface) {
  // The first matching cast wins; any other kind is reported as plain "Interface".
  if (dynamic_cast<const LocalServerInterface*>(&iface)) return "LocalServerInterface";
  if (dynamic_cast<const LocalClientInterface*>(&iface)) return "LocalClientInterface";
  if (dynamic_cast<const TCPServerInterface*>(&iface)) return "TCPServerInterface";
  if (dynamic_cast<const TCPClientInterface*>(&iface)) return "TCPClientInterface";
  if (dynamic_cast<const UDPInterface*>(&iface)) return "UDPInterface";
  if (dynamic_cast<const PipeInterface*>(&iface)) return "PipeInterface";
  return "Interface";
}

// Connected clients of a server interface; nil for interfaces that serve none.
Value clients_of(const Interface& iface) {
  // A local server's client count is its clients() list size; a TCP server's clients() is already
  // a count.
  if (auto* local = dynamic_cast<const LocalServerInterface*>(&iface)) {
    return count(local->clients().size());
  }
  if (auto* tcp = dynamic_cast<const TCPServerInterface*>(&iface)) return count(tcp->clients());
  return Value::nil();
}

struct Traffic {
  uint64_t rxb = 0;
  uint64_t txb = 0;
};

// One interface's entry. `traffic` includes what its spawned connections carried, as the
// reference counts a connection's bytes on its server too.
Value interface_entry(const Interface& iface, Traffic traffic) {
  Value::Map m;
  auto put = [&m](const char* key, Value value) { m.emplace_back(text(key), std::move(value)); };
  put("clients", clients_of(iface));
  if (auto parent = iface.parent()) {
    put("parent_interface_name", text(parent->str()));
    put("parent_interface_hash", Value::bin(parent->get_hash()));
  }
  put("bitrate", count(iface.bitrate()));
  // No per-interface speed is measured here; the reference reports 0 where it has none.
  put("rxs", count(0));
  put("txs", count(0));
  put("ifac_signature", Value::nil());
  put("ifac_size", Value::nil());
  put("ifac_netname", Value::nil());
  put("autoconnect_source", Value::nil());
  put("name", text(iface.str()));
  put("short_name", text(iface.name()));
  put("hash", Value::bin(iface.get_hash()));
  put("type", text(type_name(iface)));
  put("rxb", count(traffic.rxb));
  put("txb", count(traffic.txb));
  // Announce and path request rates are not sampled: the reference's value without samples.
  for (const char* key : {"incoming_announce_frequency", "outgoing_announce_frequency",
                          "incoming_pr_frequency", "outgoing_pr_frequency"}) {
    put(key, count(0));
  }
  // Announce rate control belongs to transport nodes; an endpoint has none.
  put("announce_rate_target", Value::nil());
  put("announce_rate_penalty", Value::nil());
  put("announce_rate_grace", Value::nil());
  put("held_announces", count(0));
  put("burst_active", Value::boolean(false));
  put("burst_activated", count(0));
  put("pr_burst_active", Value::boolean(false));
  put("pr_burst_activated", count(0));
  put("status", Value::boolean(iface.online()));
  put("mode", count(iface.mode()));
  put("gravity", count(0));
  put("announces_to_internal", Value::nil());
  return Value::map(std::move(m));
}

// Returns a pointer into call, valid only as long as call lives. It is null when the key is
// missing or not binary.
const std::string* hash_field(const Value& call, std::string_view key) {
  const Value* value = call.find(key);
  return value != nullptr && value->is_bin() ? &value->as_bin() : nullptr;
}

}  // namespace

// Holds references only, so the transport and the store must outlive the responder.
RpcResponder::RpcResponder(Transport& transport, KnownDestinations& known)
    : _transport(transport), _known(known) {}

// Keys are tested in a fixed order and the first present wins. A "get" or "drop" whose value is
// not a string answers nil without trying later keys.
Value RpcResponder::answer(const Value& call) {
  if (!call.is_map()) return Value::nil();
  const Value* verb = nullptr;
  if ((verb = call.find("get")) != nullptr) {
    return verb->is_str() ? get(verb->as_str(), call) : Value::nil();
  }
  if ((verb = call.find("drop")) != nullptr) {
    return verb->is_str() ? drop(verb->as_str(), call) : Value::nil();
  }
  // Blackholing is not implemented: nothing can be added, so nothing is ever blackholed.
  if (call.find("blackhole_identity") != nullptr) return Value::boolean(false);
  if (call.find("unblackhole_identity") != nullptr) return Value::nil();
  if (const Value* op = call.find("destination_data"); op != nullptr && op->is_str()) {
    const std::string* hash = hash_field(call, "destination_hash");
    if (hash == nullptr) return Value::nil();
    // "used" only reports whether recall finds a stored entry.
    if (op->as_str() == "used") return Value::boolean(_known.recall(*hash) != nullptr);
    if (op->as_str() == "retain") return Value::boolean(_known.retain(*hash));
    if (op->as_str() == "unretain") return Value::boolean(false);
    return Value::nil();
  }
  if (const Value* op = call.find("identity_data"); op != nullptr && op->is_str()) {
    const std::string* hash = hash_field(call, "identity_hash");
    // "retain" is the only identity operation handled; anything else is nil.
    if (hash == nullptr || op->as_str() != "retain") return Value::nil();
    return Value::boolean(_known.retain_identity(*hash));
  }
  return Value::nil();
}

// Verbs that need no hash are answered first; the remaining ones need a binary destination_hash,
// and return nil without it.
Value RpcResponder::get(std::string_view what, const Value& call) {
  if (what == "interface_stats") return interface_stats();
  // max_hops is passed as found and may be null.
  if (what == "path_table") return path_table(call.find("max_hops"));
  if (what == "rate_table") return Value::array({});
  if (what == "link_count") return count(_transport.local_router().link_table_size());
  if (what == "blackholed_identities") return Value::map({});
  if (what == "is_blackholed") return Value::boolean(false);
  // Signal quality is known only for packets received over radio interfaces.
  if (what == "packet_rssi" || what == "packet_snr" || what == "packet_q") return Value::nil();
  const std::string* hash = hash_field(call, "destination_hash");
  if (hash == nullptr) return Value::nil();
  if (what == "next_hop") return next_hop(*hash);
  if (what == "next_hop_if_name") return next_hop_if_name(*hash);
  if (what == "first_hop_timeout") {
    return Value::float64(_transport.path_info(*hash).first_hop_timeout);
  }
  return Value::nil();
}

// Apart from announce_queues, each verb needs a binary destination_hash.
Value RpcResponder::drop(std::string_view what, const Value& call) {
  // The reference returns nothing here; this stack keeps no announce queues to drop anyway.
  if (what == "announce_queues") return Value::nil();
  const std::string* hash = hash_field(call, "destination_hash");
  if (hash == nullptr) return Value::nil();
  if (what == "path") return Value::boolean(_transport.expire_path(*hash));
  if (what == "all_via") return Value::integer(drop_all_via(*hash));
  return Value::nil();
}

// Works in two passes: first it accumulates traffic, then it builds the entries. Example: a server
// with 100 rxb and its spawned connection with 40 rxb show 140 and 40, while the total shows 140.
Value RpcResponder::interface_stats() const {
  const auto interfaces = _transport.interfaces();
  // Each server also counts the bytes of its connections; the totals count each byte once.
  std::map<const Interface*, Traffic> traffic;
  Traffic total;
  for (const auto& iface : interfaces) {
    const Traffic own{iface->rxb(), iface->txb()};
    traffic[iface.get()].rxb += own.rxb;
    traffic[iface.get()].txb += own.txb;
    if (auto parent = iface->parent()) {
      traffic[parent.get()].rxb += own.rxb;
      traffic[parent.get()].txb += own.txb;
    }
    total.rxb += own.rxb;
    total.txb += own.txb;
  }
  Value::Array entries;
  entries.reserve(interfaces.size());
  for (const auto& iface : interfaces) entries.push_back(interface_entry(*iface, traffic[iface.get()]));
  return Value::map({{text("interfaces"), Value::array(std::move(entries))},
                     {text("rxb"), count(total.rxb)},
                     {text("txb"), count(total.txb)},
                     {text("rxs"), count(0)},
                     {text("txs"), count(0)},
                     {text("rss"), Value::nil()}});
}

// Filters only when max_hops is a number, compared as a double: max_hops 2 keeps rows of 0, 1 and
// 2 hops.
Value RpcResponder::path_table(const Value* max_hops) const {
  const bool filtered = max_hops != nullptr && max_hops->is_number();
  const double limit = filtered ? max_hops->as_double() : 0;
  Value::Array rows;
  for (const auto& [hash, entry] : _transport.path_table()) {
    if (filtered && entry.hops > limit) continue;
    // The interface is held weakly; if it has gone, the row names it "None".
    const auto iface = entry.interface.lock();
    rows.push_back(Value::map({{text("hash"), Value::bin(hash)},
                               {text("timestamp"), Value::float64(entry.timestamp)},
                               {text("via"), Value::bin(entry.next_hop)},
                               {text("hops"), Value::integer(entry.hops)},
                               {text("expires"), Value::float64(entry.expires)},
                               {text("interface"), text(iface ? iface->str() : "None")}}));
  }
  return Value::array(std::move(rows));
}

// The path table is checked first; a destination registered locally then answers with this
// instance's transport id.
Value RpcResponder::next_hop(std::string_view destination_hash) const {
  if (auto hop = _transport.next_hop(destination_hash)) return Value::bin(*hop);
  // A destination registered here is reached through this instance itself.
  if (_transport.find_destination(destination_hash)) return Value::bin(_transport.transport_id());
  return Value::nil();
}

Value RpcResponder::next_hop_if_name(std::string_view destination_hash) const {
  // A known path whose interface has gone still answers "None" and does not fall through.
  if (auto entry = _transport.path_entry(destination_hash)) {
    if (auto iface = entry->interface.lock()) return text(iface->str());
    return text("None");
  }
  if (_transport.find_destination(destination_hash)) {
    // A local destination is reported through the first local server interface in the list.
    for (const auto& iface : _transport.interfaces()) {
      if (dynamic_cast<const LocalServerInterface*>(iface.get())) return text(iface->str());
    }
  }
  return text("None");  // the reference prints the name of no interface as "None"
}

// Counts only the paths whose next hop equals these bytes exactly and that expire_path reports as
// dropped.
int64_t RpcResponder::drop_all_via(std::string_view next_hop) {
  int64_t dropped = 0;
  for (const auto& [hash, entry] : _transport.path_table()) {
    if (entry.next_hop == next_hop && _transport.expire_path(hash)) ++dropped;
  }
  return dropped;
}

}  // namespace rns
