/*
 * Implements the base Interface behaviour: send() gates packets on the detached and online flags
 * and runs them on the strand, detach() takes effect once, wait_online() blocks for the online
 * flag, the MTU is chosen from the bitrate, and received packets and events are handed to their
 * handlers. Exceptions thrown while transmitting, closing or inside a handler are logged, not
 * propagated.
 */
#include "rns/interfaces/interface.h"

#include <chrono>
#include <exception>
#include <utility>

#include "rns/crypto.h"
#include "rns/log.h"

namespace rns {

Interface::Interface(asio::io_context& io, std::string name)
    : _io(io), _strand(asio::make_strand(io)), _name(std::move(name)) {}

Interface::~Interface() = default;

std::string Interface::get_hash() const { return crypto::full_hash(str()); }

void Interface::send(std::string raw) {
  // The detached check here is repeated on the strand, because detach() may run between queueing
  // and sending.
  if (_detached.load()) return;
  enqueue_outgoing(std::move(raw));
}

void Interface::enqueue_outgoing(std::string raw) {
  // The lock fails when no shared_ptr owns the interface, and then nothing is queued; the captured
  // owner keeps the interface alive until the posted send has run.
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::post(_strand, [self = std::move(self), raw = std::move(raw)]() mutable {
    // Rechecked on the strand, so a packet queued before the interface went offline or detached is
    // dropped rather than sent.
    if (self->_detached.load() || !self->_online.load()) return;
    try {
      self->process_outgoing(std::move(raw));
    } catch (const std::exception& e) {
      log("Exception occurred while transmitting via " + self->str() + ": " + e.what(), LOG_ERROR);
    }
  });
}

void Interface::detach() {
  // exchange() lets only the first caller go on; every later call returns at once.
  if (_detached.exchange(true)) return;
  // Going offline also wakes any wait_online() caller, which then returns false.
  set_online(false);
  auto self = weak_from_this().lock();
  if (!self) return;
  // dispatch() closes at once when already on the strand, and posts otherwise.
  asio::dispatch(_strand, [self = std::move(self)] {
    try {
      self->close_medium();
    } catch (const std::exception& e) {
      log("Error while detaching " + self->str() + ": " + e.what(), LOG_ERROR);
    }
  });
}

bool Interface::wait_online(double seconds) const {
  MutexLock lock(_online_mutex);
  // Stops waiting on online or detached, but returns true only when online, so a detach during the
  // wait gives false.
  return _online_changed.wait_for(_online_mutex, std::chrono::duration<double>(seconds),
                                  [this] { return _online.load() || _detached.load(); }) &&
         _online.load();
}

void Interface::set_online(bool online) {
  {
    // Storing under the mutex the waiter holds while it tests its predicate means the notify
    // cannot fall between that test and its sleep.
    MutexLock lock(_online_mutex);
    _online.store(online);
  }
  _online_changed.notify_all();
}

void Interface::set_bitrate(uint64_t bitrate) {
  _bitrate = bitrate;
  optimise_mtu();
}

void Interface::optimise_mtu() {
  if (!_autoconfigure_mtu) return;
  const uint64_t b = _bitrate;
  // A bitrate of exactly 10,000,000 fails the "> 10M" test and gets 8192; the default of 62,500
  // fails every test and leaves no HW_MTU.
  if (b >= 1'000'000'000) _hw_mtu = 524288;
  else if (b > 750'000'000) _hw_mtu = 262144;
  else if (b > 400'000'000) _hw_mtu = 131072;
  else if (b > 200'000'000) _hw_mtu = 65536;
  else if (b > 100'000'000) _hw_mtu = 32768;
  else if (b > 10'000'000) _hw_mtu = 16384;
  else if (b > 5'000'000) _hw_mtu = 8192;
  else if (b > 2'000'000) _hw_mtu = 4096;
  else if (b > 1'000'000) _hw_mtu = 2048;
  else if (b > 62'500) _hw_mtu = 1024;
  else _hw_mtu = std::nullopt;
}

std::size_t Interface::mtu() const {
  // Packet::MTU applies when neither flag is set, and also when a flag is set but no HW_MTU was
  // chosen.
  if ((_autoconfigure_mtu || _fixed_mtu) && _hw_mtu) return *_hw_mtu;
  return Packet::MTU;
}

void Interface::deliver(std::string raw) {
  if (_detached.load()) return;
  // Bytes are counted before the handler check, so they count even when no inbound handler is set.
  _rxb += raw.size();
  if (!_inbound) return;
  try {
    _inbound(std::move(raw), *this);
  } catch (const std::exception& e) {
    log("Exception in the inbound handler of " + str() + ": " + e.what(), LOG_ERROR);
  }
}

void Interface::report(InterfaceEvent event) {
  if (_detached.load() || !_events) return;
  try {
    _events(*this, event);
  } catch (const std::exception& e) {
    log("Exception in the event handler of " + str() + ": " + e.what(), LOG_ERROR);
  }
}

}  // namespace rns
