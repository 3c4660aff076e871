/*
 * Builds a TCP client, TCP server or UDP interface from one InterfaceDefinition. create_interface
 * refuses unsupported types with nullptr, checks that settings exist, rejects access codes, then
 * hands off to a per-type builder that reads its keys from the ConfigSection. It then applies the
 * common settings: outgoing, mode, bitrate or MTU optimisation, and IFAC size. Port values pass
 * through port_of, UDP addresses may be filled from a kernel interface's broadcast address, and
 * every configuration problem surfaces as ConfigError.
 */
#include "rns/interfaces/factory.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include "rns/interfaces/tcp.h"
#include "rns/interfaces/udp.h"

namespace rns {

namespace {

// Any value outside 0 to 65535 throws; for example 70000 under "port" gives Invalid port 70000 for
// "port".
uint16_t port_of(const ConfigSection& c, std::string_view key) {
  long long v = c.as_int(key);
  if (v < 0 || v > 65535) throw ConfigError("Invalid port " + std::to_string(v) + " for \"" + std::string(key) + "\"");
  return static_cast<uint16_t>(v);
}

// An absent key gives nullopt, while a present but out-of-range value still throws through
// port_of.
std::optional<uint16_t> optional_port(const ConfigSection& c, std::string_view key) {
  if (!c.has(key)) return std::nullopt;
  return port_of(c, key);
}

// The IPv4 broadcast address of a kernel interface.
std::string broadcast_for_device(const std::string& device) {
  // Walks the getifaddrs list and takes the first IPv4 entry with this name that has a broadcast
  // address. The list is freed on both the found and the not-found path before any throw, and the
  // first throw happens before anything has been allocated.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw ConfigError("Cannot list kernel interfaces");
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || device != a->ifa_name) continue;
    if (a->ifa_broadaddr == nullptr) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_broadaddr);
    asio::ip::address_v4::bytes_type bytes;
    // sin_addr is already in network byte order, which is the big-endian byte order address_v4's
    // bytes_type expects.
    std::memcpy(bytes.data(), &sin->sin_addr, 4);
    found = asio::ip::address_v4(bytes).to_string();
    break;
  }
  ::freeifaddrs(list);
  if (!found) throw ConfigError("No IPv4 broadcast address on kernel interface \"" + device + "\"");
  return *found;
}

// target_host and target_port are required; each optional key overrides an Options default only
// when it is present.
std::shared_ptr<Interface> make_tcp_client(asio::io_context& io, const InterfaceDefinition& def) {
  const ConfigSection& c = *def.section;
  auto host = c.get("target_host");
  if (!host || !c.has("target_port")) {
    throw ConfigError("No target host and port configured for interface \"" + def.name + "\"");
  }
  TCPClientInterface::Options options;
  if (auto v = c.bool_value("kiss_framing")) options.kiss_framing = *v;
  if (auto v = c.bool_value("i2p_tunneled")) options.i2p_tunneled = *v;
  if (auto v = c.int_value("max_reconnect_tries")) options.max_reconnect_tries = static_cast<int>(*v);
  // A fixed_mtu of 0 leaves the default, a negative one such as -1 throws "Configured MTU of -1
  // bytes is too small", and any positive value is used.
  if (auto v = c.int_value("fixed_mtu"); v && *v != 0) {
    if (*v < 0) throw ConfigError("Configured MTU of " + std::to_string(*v) + " bytes is too small");
    options.fixed_mtu = static_cast<std::size_t>(*v);
  }
  // connect_timeout is read by the reference but has no effect there; it is ignored here too.
  try {
    return std::make_shared<TCPClientInterface>(io, def.name, *host, port_of(c, "target_port"), options);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(e.what());
  }
}

// "port" overrides "listen_port" when both are set: listen_port=4242 with port=4343 binds 4343. A
// device may stand in for listen_ip, in which case an empty IP string is passed.
std::shared_ptr<Interface> make_tcp_server(asio::io_context& io, const InterfaceDefinition& def) {
  const ConfigSection& c = *def.section;
  std::optional<uint16_t> port = optional_port(c, "listen_port");
  if (auto p = optional_port(c, "port")) port = p;
  if (!port) throw ConfigError("No TCP port configured for interface \"" + def.name + "\"");
  TCPServerInterface::Options options;
  if (auto v = c.get("device")) options.device = *v;
  if (auto v = c.bool_value("prefer_ipv6")) options.prefer_ipv6 = *v;
  if (auto v = c.bool_value("i2p_tunneled")) options.i2p_tunneled = *v;
  auto ip = c.get("listen_ip");
  if (!ip && !options.device) throw ConfigError("No TCP bind IP configured for interface \"" + def.name + "\"");
  return std::make_shared<TCPServerInterface>(io, def.name, ip.value_or(""), *port, options);
}

// "port" fills whichever of listen_port and forward_port is missing, and "device" fills both
// missing IPs with its broadcast address. At least one complete IP and port pair is required, and
// a partial listen pair is dropped, so with only forward_ip and forward_port both listen fields
// reach UDPInterface empty.
std::shared_ptr<Interface> make_udp(asio::io_context& io, const InterfaceDefinition& def) {
  const ConfigSection& c = *def.section;
  std::optional<uint16_t> listen_port = optional_port(c, "listen_port");
  std::optional<uint16_t> forward_port = optional_port(c, "forward_port");
  if (auto port = optional_port(c, "port")) {
    if (!listen_port) listen_port = port;
    if (!forward_port) forward_port = port;
  }
  std::optional<std::string> listen_ip = c.get("listen_ip");
  std::optional<std::string> forward_ip = c.get("forward_ip");
  if (auto device = c.get("device")) {
    // When both IPs are missing the interface list is read twice, and each read throws if the
    // device has no IPv4 broadcast address.
    if (!listen_ip) listen_ip = broadcast_for_device(*device);
    if (!forward_ip) forward_ip = broadcast_for_device(*device);
  }
  if (!(listen_ip && listen_port) && !(forward_ip && forward_port)) {
    throw ConfigError("No UDP listen or forward address configured for interface \"" + def.name + "\"");
  }
  if (!(listen_ip && listen_port)) {
    listen_ip.reset();
    listen_port.reset();
  }
  return std::make_shared<UDPInterface>(io, def.name, listen_ip, listen_port, forward_ip, forward_port);
}

}  // namespace

// Exact, case-sensitive comparison.
bool interface_type_supported(std::string_view type) {
  return type == "TCPClientInterface" || type == "TCPServerInterface" || type == "UDPInterface";
}

std::shared_ptr<Interface> create_interface(asio::io_context& io, const InterfaceDefinition& def) {
  // The type is checked before the section, so an unsupported type without settings returns
  // nullptr instead of throwing.
  if (!interface_type_supported(def.type)) return nullptr;
  if (def.section == nullptr) throw ConfigError("No settings for interface \"" + def.name + "\"");
  if (def.network_name || def.passphrase) {
    throw ConfigError("Interface access codes (network_name / passphrase) are not supported; cannot create interface \"" +
                      def.name + "\"");
  }
  std::shared_ptr<Interface> iface;
  // 16 is only an initial value: every branch below replaces it with its type's default.
  std::size_t default_ifac_size = 16;
  if (def.type == "TCPClientInterface") {
    iface = make_tcp_client(io, def);
    default_ifac_size = TCPClientInterface::DEFAULT_IFAC_SIZE;
  } else if (def.type == "TCPServerInterface") {
    iface = make_tcp_server(io, def);
    default_ifac_size = TCPServerInterface::DEFAULT_IFAC_SIZE;
  } else {
    iface = make_udp(io, def);
    default_ifac_size = UDPInterface::DEFAULT_IFAC_SIZE;
  }
  iface->set_out(def.outgoing);
  iface->set_mode(def.mode);
  // Without a configured bitrate, optimise_mtu is called directly.
  if (def.bitrate) iface->set_bitrate(*def.bitrate);
  else iface->optimise_mtu();
  // A configured IFAC size wins over the type's default.
  iface->set_ifac_size(def.ifac_size.value_or(default_ifac_size));
  return iface;
}

}  // namespace rns
