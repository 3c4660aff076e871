#include "rns/reticulum.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "rns/atomic_file.h"
#include "rns/clock.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/factory.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/local.h"
#include "rns/interfaces/tcp.h"
#include "rns/io_thread.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/rpc.h"

namespace rns {

std::atomic<Reticulum*> Reticulum::_instance{nullptr};

struct Reticulum::Io {
  asio::io_context context;
  std::optional<IoThread> thread;  // from start_io_thread() until shutdown()
};

namespace {

namespace fs = std::filesystem;

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) : std::string(".");
}

bool has_config(const std::string& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir + "/config", ec);
}

// Starts crypto::warm_up() on a thread of its own, so that OpenSSL's one-time set-up overlaps
// the rest of the start (files, the transport identity, the interfaces connecting) instead of
// delaying the first link. The returned future's destructor waits for it, so it never outlives
// the constructor. Without a thread to spare, the warm-up runs here and now.
std::future<void> start_crypto_warm_up() {
  try {
    return std::async(std::launch::async, crypto::warm_up);
  } catch (const std::system_error&) {
    crypto::warm_up();
    return {};
  }
}

}  // namespace

std::string Reticulum::default_configdir() {
  if (has_config("/etc/reticulum")) return "/etc/reticulum";
  const std::string home = home_dir();
  if (has_config(home + "/.config/reticulum")) return home + "/.config/reticulum";
  return home + "/.reticulum";
}

Reticulum* Reticulum::get_instance() { return _instance.load(); }

Reticulum::Reticulum(std::optional<std::string> configdir, std::optional<int> loglevel)
    : _io(std::make_unique<Io>()) {
  std::future<void> warm_up = start_crypto_warm_up();
  _configdir = configdir ? *configdir : default_configdir();
  _configpath = _configdir + "/config";
  _storagepath = _configdir + "/storage";
  _cachepath = _storagepath + "/cache";
  make_folders();
  read_config(loglevel);

  // The shared instance's listener, or the connection to the shared instance; sets _role.
  std::shared_ptr<Interface> local = open_shared_instance_socket();
  const bool client = _role == Role::CLIENT;
  _known.set_storage(_storagepath, !client);
  _known.load(_storagepath);
  _known.clean_ratchets(now());

  Transport::Options options;
  options.transport_enabled = _settings.enable_transport && !client;
  options.storage_path = _storagepath;
  options.write_storage = !client;
  options.connected_to_shared_instance = client;
  _transport = std::make_unique<Transport>(_io->context, load_transport_identity(), &_known, options);
  // The listener takes its handlers before the I/O thread may accept a client.
  if (_role == Role::SHARED) _transport->add_interface(local, false);

  Reticulum* expected = nullptr;
  if (_instance.compare_exchange_strong(expected, this)) {
    KnownDestinations::set_default_instance(&_known);
    Transport::set_default_instance(_transport.get());
    DestinationHost::set_default_host(_transport.get());
    LinkHost::set_default_host(_transport.get());
  }

  start_io_thread();
  _transport->start();
  if (_role == Role::SHARED) start_rpc();
  try {
    if (client) {
      // A local client opens no configured interface: the shared instance carries its traffic.
      _transport->add_interface(local);
      if (local->wait_online(INITIAL_CONNECT_WAIT)) {
        log("Connected to locally available Reticulum instance via: " + local->str(), LOG_VERBOSE);
      } else {
        log("Could not connect to the shared instance via " + local->str() +
                " yet; it keeps trying in the background",
            LOG_WARNING);
      }
    } else {
      start_configured_interfaces();
    }
  } catch (...) {
    shutdown();
    throw;
  }
  crypto::warm_up_random();  // this thread is likely to make the first link
  if (warm_up.valid()) warm_up.wait();
}

Reticulum::~Reticulum() { shutdown(); }

asio::io_context& Reticulum::io_context() { return _io->context; }

void Reticulum::shutdown() {
  if (_instance.load() == this) {
    LinkHost::set_default_host(nullptr);
    DestinationHost::set_default_host(nullptr);
    Transport::set_default_instance(nullptr);
    KnownDestinations::set_default_instance(nullptr);
    _instance.store(nullptr);
  }
  _rpc.reset();  // its handlers use the transport and the known destinations
  if (_transport) {
    // Closing links sends LINKCLOSE; give the I/O thread a moment to write them out.
    for (auto& link : _transport->links()) link->teardown();
    flush_io(1.0);
    _transport->stop();
    flush_io(1.0);
  }
  if (_io->thread) _io->thread->stop();
  _io->context.stop();
  if (_transport && _role != Role::CLIENT) _known.save(_storagepath);
  _transport.reset();
}

std::shared_ptr<Interface> Reticulum::open_shared_instance_socket() {
  _role = Role::STANDALONE;
  if (!_settings.share_instance) return nullptr;
  const LocalEndpoint where = _settings.shared_instance_type == "tcp"
                                  ? LocalEndpoint::tcp(_settings.shared_instance_port)
                                  : LocalEndpoint::unix_socket(_settings.instance_name);
  // Whoever binds the socket first is the shared instance ...
  auto server = std::make_shared<LocalServerInterface>(_io->context, where);
  try {
    server->start();
    _role = Role::SHARED;
    log("Started shared instance interface: " + server->str(), LOG_VERBOSE);
    return server;
  } catch (const std::exception& e) {
    log(std::string("The shared instance socket is taken: ") + e.what(), LOG_EXTREME);
  }
  // ... the others attach to it.
  if (LocalClientInterface::probe(where)) {
    _role = Role::CLIENT;
    return std::make_shared<LocalClientInterface>(_io->context, where);
  }
  log("Local shared instance appears to be running, but it could not be connected", LOG_ERROR);
  return nullptr;
}

void Reticulum::make_folders() {
  std::error_code ec;
  for (const std::string& dir :
       {_configdir, _storagepath, _cachepath, _cachepath + "/announces", _storagepath + "/resources",
        _storagepath + "/identities", _configdir + "/interfaces"}) {
    fs::create_directories(dir, ec);
    if (ec) {
      throw std::runtime_error("Could not create the folder " + dir + ": " + ec.message());
    }
  }
}

void Reticulum::read_config(std::optional<int> loglevel) {
  if (!fs::exists(_configpath)) {
    log("Could not load config file, creating default configuration file...", LOG_NOTICE);
    if (!write_file_atomically(_configpath, default_config_text())) {
      throw std::runtime_error("Could not write the default configuration to " + _configpath);
    }
    log("Default config file created. Make any necessary changes in " + _configpath +
            " and restart Reticulum if needed.",
        LOG_NOTICE);
  }
  std::string why;
  std::optional<std::string> text = read_file(_configpath, std::numeric_limits<size_t>::max(), &why);
  if (!text) {
    // Running on defaults instead would silently ignore the user's configuration.
    throw std::runtime_error("Could not read the configuration at " + _configpath + ": " + why);
  }
  try {
    _config = Config::parse(*text);
    _settings = reticulum_config(*_config);
  } catch (const ConfigError& e) {
    log("Could not parse the configuration at " + _configpath, LOG_ERROR);
    log(e.what(), LOG_ERROR);
    throw std::runtime_error("Could not parse the configuration at " + _configpath);
  }
  if (loglevel) {
    set_loglevel(std::clamp(*loglevel, LOG_CRITICAL, LOG_EXTREME));
  } else {
    set_loglevel(_settings.loglevel.value_or(LOG_NOTICE));
  }
  set_logtimestamps(_settings.logtimestamps);
  if (_settings.enable_transport) {
    log("Transport mode (enable_transport = Yes) is not supported by this stack; it runs as "
        "an endpoint and forwards nothing for other nodes",
        LOG_WARNING);
  }
}

void Reticulum::start_rpc() {
  // The reference's key: the configured one, else a hash of the stored transport identity.
  std::string key = _settings.rpc_key ? *_settings.rpc_key
                                      : crypto::full_hash(_stored_identity->get_private_key());
  auto address = _settings.shared_instance_type == "tcp"
                     ? RpcServer::tcp_address(_settings.instance_control_port)
                     : RpcServer::unix_address(_settings.instance_name);
  auto responder = std::make_shared<RpcResponder>(*_transport, _known);
  auto rpc = std::make_unique<RpcServer>(
      address, std::move(key),
      [responder](const msgpack::Value& call) { return responder->answer(call); });
  try {
    rpc->start();
    _rpc = std::move(rpc);
  } catch (const std::exception& e) {
    log(std::string("Could not start the shared instance's RPC socket: ") + e.what(), LOG_ERROR);
  }
}

std::shared_ptr<Identity> Reticulum::load_transport_identity() {
  const std::string path = _storagepath + "/transport_identity";
  std::shared_ptr<Identity> stored = Identity::from_file(path);
  if (!stored) {
    log("No valid Transport Identity in storage, creating...", LOG_VERBOSE);
    stored = std::make_shared<Identity>();
    if (!stored->to_file(path)) log("Could not save the transport identity to " + path, LOG_ERROR);
  }
  _stored_identity = stored;
  // A plain endpoint shows a fresh transport id at every start, as the reference does.
  if (_settings.enable_transport || _settings.static_transport_identity) return stored;
  return std::make_shared<Identity>();
}

void Reticulum::start_io_thread() {
  _io->thread.emplace(_io->context, "Unhandled error on the I/O thread");
  // The I/O thread encrypts link packets (a random IV each); its first should not wait for
  // its random generator to be set up.
  asio::post(_io->context, [] { crypto::warm_up_random(); });
}

void Reticulum::flush_io(double max_seconds) {
  if (!_io->thread || !_io->thread->running() || _io->context.stopped()) return;
  if (_io->context.get_executor().running_in_this_thread()) return;
  // Two rounds: sends posted to interface strands, then the writes those start.
  for (int round = 0; round < 2; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    asio::post(_io->context, [done] { done->set_value(); });
    if (future.wait_for(std::chrono::duration<double>(max_seconds / 2)) !=
        std::future_status::ready) {
      return;
    }
  }
}

void Reticulum::add_interface(const std::shared_ptr<Interface>& interface) {
  _transport->add_interface(interface);
  log("Started interface " + interface->str(), LOG_VERBOSE);
}

std::vector<std::shared_ptr<Interface>> Reticulum::interfaces() const {
  return _transport->interfaces();
}

void Reticulum::start_configured_interfaces() {
  std::vector<InterfaceDefinition> definitions;
  try {
    definitions = interface_definitions(*_config);
  } catch (const ConfigError& e) {
    log("Could not parse the configuration at " + _configpath, LOG_ERROR);
    log(e.what(), LOG_ERROR);
    throw std::runtime_error("Could not parse the configuration at " + _configpath);
  }
  std::vector<std::shared_ptr<TCPClientInterface>> connecting;
  for (const InterfaceDefinition& def : definitions) {
    if (!def.enabled) {
      log("Skipping disabled interface \"" + def.name + "\"", LOG_DEBUG);
      continue;
    }
    if (!interface_type_supported(def.type)) {
      log("Interface \"" + def.name + "\" of type " +
              (def.type.empty() ? std::string("(none)") : def.type) +
              " is not supported by this stack; skipping it",
          LOG_WARNING);
      continue;
    }
    if (def.network_name || def.passphrase) {
      // Without its access code the interface would neither reach the peers that use one nor
      // keep out those that do not: it is left out, as an unsupported type is.
      log("Interface \"" + def.name +
              "\" uses interface access codes (network_name / passphrase), which this stack "
              "does not support; skipping it",
          LOG_WARNING);
      continue;
    }
    std::shared_ptr<Interface> iface;
    try {
      iface = create_interface(_io->context, def);
    } catch (const std::exception& e) {
      log("The interface \"" + def.name + "\" could not be created: " + e.what(), LOG_ERROR);
      if (_settings.panic_on_interface_error) throw std::runtime_error(e.what());
      continue;
    }
    try {
      _transport->add_interface(iface);
    } catch (const std::exception& e) {
      log("The interface \"" + def.name + "\" could not be started: " + e.what(), LOG_ERROR);
      if (_settings.panic_on_interface_error) throw std::runtime_error(e.what());
      continue;
    }
    log("Started interface " + iface->str(), LOG_VERBOSE);
    if (auto tcp = std::dynamic_pointer_cast<TCPClientInterface>(iface)) connecting.push_back(tcp);
  }
  // The reference connects its TCP clients before the constructor returns.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(INITIAL_CONNECT_WAIT));
  for (const auto& tcp : connecting) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !tcp->wait_online(left)) {
      log("Could not connect " + tcp->str() + " yet; it keeps trying in the background",
          LOG_WARNING);
    }
  }
}

}  // namespace rns
