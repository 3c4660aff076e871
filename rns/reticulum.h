// Reticulum: one running instance of the stack, as the reference's RNS.Reticulum.
//
//   rns::Reticulum reticulum(std::nullopt, rns::LOG_VERBOSE);  // ~/.reticulum (via $HOME)
//   auto identity = std::make_shared<rns::Identity>();
//   auto server = rns::Destination::create(identity, rns::Destination::IN,
//                                          rns::Destination::SINGLE, "HTTP", {"8080"});
//   server->announce();
//   ...                                                        // the destructor shuts down
//
// Construction:
//   1. the config directory: the argument, else /etc/reticulum or ~/.config/reticulum when
//      either holds a "config" file, else ~/.reticulum;
//   2. the storage folders (storage/, storage/cache/announces, storage/resources,
//      storage/identities, interfaces/);
//   3. the config file, written from the reference's default text when missing (a file that
//      cannot be parsed: std::runtime_error "Could not parse the configuration at <path>"; one
//      that cannot be read or is not a regular file, such as a directory or a FIFO:
//      std::runtime_error "Could not read the configuration at <path>: <reason>");
//   4. the log level: the `loglevel` argument (clamped to 0..8), else [logging] loglevel,
//      else LOG_NOTICE;
//   5. the transport identity (storage/transport_identity, created when missing; a plain
//      endpoint uses a fresh identity each start unless static_transport_identity is set);
//   6. the known destinations (storage/known_destinations), which validated announces fill;
//   7. the I/O thread, Transport and the configured interfaces. Supported types:
//      TCPServerInterface, TCPClientInterface, UDPInterface (rns/interfaces/factory.h). Any
//      other type is skipped with one warning naming the interface and its type; so is an
//      interface with access codes (network_name / passphrase), which this stack does not
//      implement. An interface that cannot be created (a bad setting) or fails to start is
//      logged as an error and left out (std::runtime_error instead when
//      panic_on_interface_error is set). enable_transport = Yes gets one warning: this stack
//      is an endpoint and forwards nothing. Initiating TCP clients get up to 5 s to connect, as
//      the reference connects them before its constructor returns.
// The first instance in the process becomes the default: get_instance(), the default
// DestinationHost and LinkHost, KnownDestinations::default_instance() and
// Transport::default_instance() refer to it until it is destroyed.
//
// Shared instances (share_instance = Yes, the default): the instance that binds the local
// socket ("\0rns/<instance_name>", or 127.0.0.1:<shared_instance_port> with
// shared_instance_type = tcp) is the shared instance: it opens the configured interfaces and
// serves local clients (rns/local_router.h). When another program holds the socket, this one
// attaches as a local client: transport is off, no configured interface is opened, nothing is
// written under storage, and the connection is retried every 8 s if the shared instance goes
// away. When the socket is taken but refuses connections, the instance runs standalone.
// The shared instance also serves the RPC socket reference clients call ("\0rns/<name>/rpc"
// or 127.0.0.1:<instance_control_port>; rns/rpc.h), keyed by rpc_key or by the stored
// transport identity, which clients sharing the config folder read as well.
//
// The io_context (Asio's) and its thread sit in the implementation; this header only names the
// io_context, so that code using Reticulum compiles without Asio.
//
// Thread safety: all methods may be called from any thread. Destinations, links and readers
// created on an instance must not be used after it is destroyed.
#ifndef RNS_RETICULUM_H_
#define RNS_RETICULUM_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/config.h"
#include "rns/known_destinations.h"
#include "rns/transport.h"

namespace asio {
class io_context;
}  // namespace asio

namespace rns {

class Interface;
class RpcServer;

class Reticulum {
 public:
  // Network-wide constants, as the reference names them.
  static constexpr size_t MTU = Packet::MTU;
  static constexpr size_t HEADER_MINSIZE = Packet::HEADER_MINSIZE;
  static constexpr size_t HEADER_MAXSIZE = Packet::HEADER_MAXSIZE;
  static constexpr int ANNOUNCE_CAP = 2;  // percent
  static constexpr double INITIAL_CONNECT_WAIT = 5.0;

  // Starts an instance (see the file comment). Throws std::runtime_error when the config
  // directory cannot be created or the config cannot be read.
  explicit Reticulum(std::optional<std::string> configdir = std::nullopt,
                     std::optional<int> loglevel = std::nullopt);
  // Tears down links (their peers get LINKCLOSE), stops the timers and interfaces, joins the
  // I/O thread and saves the known destinations. Waits for link callbacks already queued.
  ~Reticulum();

  Reticulum(const Reticulum&) = delete;
  Reticulum& operator=(const Reticulum&) = delete;

  // The first instance of the process still alive, or nullptr.
  static Reticulum* get_instance();

  Transport& transport() { return *_transport; }
  KnownDestinations& known_destinations() { return _known; }
  // Runs this instance's interfaces and timers (for tests that add interfaces of their own).
  asio::io_context& io_context();

  const std::string& configdir() const { return _configdir; }
  const std::string& configpath() const { return _configpath; }
  const std::string& storagepath() const { return _storagepath; }
  const std::string& cachepath() const { return _cachepath; }
  const ReticulumConfig& settings() const { return _settings; }
  bool transport_enabled() const { return _settings.enable_transport; }

  // What this instance became (exactly one is true).
  bool is_shared_instance() const { return _role == Role::SHARED; }
  bool is_connected_to_shared_instance() const { return _role == Role::CLIENT; }
  bool is_standalone_instance() const { return _role == Role::STANDALONE; }

  // Takes an interface into use (handlers set, started). Throws what its start() throws.
  void add_interface(const std::shared_ptr<Interface>& interface);
  std::vector<std::shared_ptr<Interface>> interfaces() const;

  // The config directory used without an argument: /etc/reticulum or ~/.config/reticulum when
  // it holds a config file, else ~/.reticulum ($HOME; "." when HOME is unset).
  static std::string default_configdir();

 private:
  enum class Role { STANDALONE, SHARED, CLIENT };

  // The destructor's work; idempotent (also undoes a constructor that failed late).
  void shutdown();
  void make_folders();
  void read_config(std::optional<int> loglevel);
  std::shared_ptr<Identity> load_transport_identity();
  // Shared instance: the RPC socket the reference's local clients call (rns/rpc.h).
  void start_rpc();
  void start_io_thread();
  void start_configured_interfaces();
  // Binds the shared-instance socket (role SHARED, returns the listener, already started), or
  // finds it taken and accepting (role CLIENT, returns the unstarted connection), or neither
  // (role STANDALONE, nullptr). share_instance = No: STANDALONE.
  std::shared_ptr<Interface> open_shared_instance_socket();
  void flush_io(double max_seconds);

  std::string _configdir;
  std::string _configpath;
  std::string _storagepath;
  std::string _cachepath;
  ReticulumConfig _settings;
  std::optional<Config> _config;
  Role _role = Role::STANDALONE;

  // The io_context and the I/O thread (reticulum.cc). Declared first so that the io_context
  // outlives everything that holds handlers on it.
  struct Io;
  const std::unique_ptr<Io> _io;
  KnownDestinations _known;
  std::unique_ptr<Transport> _transport;
  std::shared_ptr<Identity> _stored_identity;  // storage/transport_identity
  std::unique_ptr<RpcServer> _rpc;             // shared instance only

  static std::atomic<Reticulum*> _instance;
};

}  // namespace rns

#endif  // RNS_RETICULUM_H_
