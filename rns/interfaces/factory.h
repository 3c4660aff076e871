// Creates interfaces from the [interfaces] entries of a configuration, as the reference stack
// does when it starts.
//
//   for (const auto& def : rns::interface_definitions(config)) {
//     if (!def.enabled) continue;
//     auto iface = rns::create_interface(io, def);     // not started
//     if (!iface) { rns::log("... " + def.type + " ...", rns::LOG_WARNING); continue; }
//     iface->set_inbound_handler(...);
//     iface->start();
//   }
//
// Supported types: TCPClientInterface, TCPServerInterface, UDPInterface. The settings common
// to all types are applied as the reference applies them after construction: OUT from
// "outgoing", the mode, a configured bitrate (then the HW_MTU is optimised again) and the IFAC
// size (the type's default when not configured).
//
// Thread safety: the functions are safe to call from any thread; the interfaces they return
// are as Interface describes.
#ifndef RNS_INTERFACES_FACTORY_H_
#define RNS_INTERFACES_FACTORY_H_

#include <memory>
#include <string_view>

#include <asio.hpp>

#include "rns/config.h"
#include "rns/interfaces/interface.h"

namespace rns {

// True for the interface types create_interface() builds.
bool interface_type_supported(std::string_view type);

// The interface def describes, not started, or nullptr when its type is not supported (the
// caller warns). Throws ConfigError when a setting is missing or malformed (e.g. "No TCP port
// configured for interface \"Srv\"") and when IFAC (network_name / passphrase) is configured,
// which this stack does not implement: such an interface could not talk to its network.
std::shared_ptr<Interface> create_interface(asio::io_context& io, const InterfaceDefinition& def);

}  // namespace rns

#endif  // RNS_INTERFACES_FACTORY_H_
