/*
 * Keeps an in-memory table of announced destinations and a separate map of ratchet keys, both
 * under _mutex, and persists them as msgpack files. save() writes the whole table through
 * snapshot() and encode(), and load() reads it back through decode(). remember_ratchet writes one
 * file per destination, get_ratchet reads it on a memory miss, and clean_ratchets and clean prune
 * the files. Each Slot carries an insertion counter, so save() writes entries in first-seen order
 * although the map is sorted by hash. File work and callbacks run outside _mutex, and _file_mutex
 * serialises file writers and is always taken before _mutex, never while holding it.
 */
#include "rns/known_destinations.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "rns/atomic_file.h"
#include "rns/clock.h"
#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/msgpack.h"

namespace rns {
namespace {

namespace fs = std::filesystem;
using msgpack::Value;

// Sizes checked on input and on decode: destination and identity hashes, Identity public keys and
// ratchet public keys.
constexpr size_t kHashBytes = 16;
constexpr size_t kPublicKeyBytes = 64;
constexpr size_t kRatchetBytes = 32;
// Limits passed to read_file: 1 << 30 bytes for the table file and 4096 bytes for a ratchet file,
// which holds only one 32-byte key and a time.
constexpr size_t kMaxKnownDestinationsFile = size_t{1} << 30;
constexpr size_t kMaxRatchetFile = 4096;
// Appended to the storage folder, which must therefore have no trailing slash; e.g. "/s" gives
// "/s/known_destinations" and "/s/ratchets/<hex>".
constexpr char kKnownDestinationsFile[] = "/known_destinations";
constexpr char kRatchetDir[] = "/ratchets";

// Atomic so that Identity's static functions on any thread see the pointer another thread set or
// cleared; it owns nothing.
std::atomic<KnownDestinations*> g_default_instance{nullptr};

// last_used is written as the reference writes it: the ints 0 and -1, else a float64 time.
Value last_used_value(double last_used) {
  // Exact compares against the sentinels: last_used 0 is written as int 0, -1 as int -1, and
  // 1700000000.5 as a float64, so a loaded file saves back to the same bytes.
  if (last_used == KnownDestinations::NEVER_USED) return Value::integer(0);
  if (last_used == KnownDestinations::RETAINED) return Value::integer(-1);
  return Value::float64(last_used);
}

// Returns nullopt for any element of the wrong type, so decode() skips just that entry; the time
// may be an integer or a float, and app_data may be bin or nil.
std::optional<KnownDestinations::Entry> decode_entry(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  const Value::Array& a = value.as_array();
  if (a.size() < 4) return std::nullopt;
  // Only the public key's size is checked; the packet hash may be any length of bin.
  if (!a[0].is_number() || !a[1].is_bin() || !a[2].is_bin() ||
      a[2].as_bin().size() != kPublicKeyBytes || !(a[3].is_bin() || a[3].is_nil())) {
    return std::nullopt;
  }
  KnownDestinations::Entry entry;
  entry.time = a[0].as_double();
  entry.packet_hash = a[1].as_bin();
  entry.public_key = a[2].as_bin();
  if (a[3].is_bin()) entry.app_data = a[3].as_bin();
  // A fifth element that is not a number rejects the whole entry rather than defaulting it;
  // elements past the fifth are ignored.
  if (a.size() >= 5) {  // older files have 4 elements: never used
    if (!a[4].is_number()) return std::nullopt;
    entry.last_used = a[4].as_double();
  }
  return entry;
}

// Marks a slot used at now, unless it is retained.
void mark_used(KnownDestinations::Entry& entry, double now) {
  // RETAINED is -1, so the >= 0 test leaves retained entries alone while updating NEVER_USED (0)
  // and earlier times alike; any other negative value loaded from a file is also left alone.
  if (entry.last_used >= 0) entry.last_used = now;
}

}  // namespace

KnownDestinations* KnownDestinations::default_instance() { return g_default_instance.load(); }

void KnownDestinations::set_default_instance(KnownDestinations* instance) {
  g_default_instance.store(instance);
}

// Identity's recall functions read the default table. They are defined here, with the table,
// so that Identity stays below it and knows nothing of it.

std::shared_ptr<Identity> Identity::recall(std::string_view destination_hash) {
  KnownDestinations* known = KnownDestinations::default_instance();
  // With no default table set, the result is the same as for an unknown hash; this one-argument
  // recall stamps the use with rns::now().
  return known ? known->recall(destination_hash) : nullptr;
}

std::optional<std::string> Identity::recall_app_data(std::string_view destination_hash) {
  KnownDestinations* known = KnownDestinations::default_instance();
  return known ? known->recall_app_data(destination_hash) : std::nullopt;
}

std::optional<std::string> Identity::get_ratchet(std::string_view destination_hash) {
  KnownDestinations* known = KnownDestinations::default_instance();
  return known ? known->get_ratchet(destination_hash) : std::nullopt;
}

std::optional<std::string> Identity::current_ratchet_id(std::string_view destination_hash) {
  // Goes through get_ratchet, so a ratchet found only on disk is loaded and cached first; nullopt
  // when no ratchet is known.
  std::optional<std::string> ratchet = get_ratchet(destination_hash);
  if (!ratchet) return std::nullopt;
  return get_ratchet_id(*ratchet);
}

bool KnownDestinations::remember(std::string_view packet_hash, std::string_view destination_hash,
                                 std::string_view public_key, std::optional<std::string> app_data,
                                 double now) {
  // Checked before locking; packet_hash is stored whatever its size.
  if (destination_hash.size() != kHashBytes || public_key.size() != kPublicKeyBytes) return false;
  MutexLock lock(_mutex);
  auto it = _entries.find(destination_hash);
  if (it == _entries.end()) {
    // A new hash gets the next order number, which save() uses to keep first-seen order; a known
    // hash keeps both its number and its last_used, so a re-announce neither reorders nor
    // un-retains it.
    it = _entries.emplace(std::string(destination_hash), Slot{{}, _next_order++}).first;
  } else if (it->second.entry.public_key != public_key) {
    return false;
  }
  Entry& entry = it->second.entry;
  entry.time = now;
  entry.packet_hash = std::string(packet_hash);
  entry.public_key = std::string(public_key);
  entry.app_data = std::move(app_data);
  return true;
}

std::shared_ptr<Identity> KnownDestinations::recall(std::string_view destination_hash,
                                                    double now) {
  // Copied out under the lock so that Identity construction runs unlocked; an empty key means not
  // found, since every stored key passed a 64-byte check in remember() or decode_entry().
  std::string public_key;
  {
    MutexLock lock(_mutex);
    auto it = _entries.find(destination_hash);
    if (it != _entries.end()) {
      mark_used(it->second.entry, now);
      public_key = it->second.entry.public_key;
    }
  }
  // Builds a new public-only Identity on each call rather than sharing one.
  if (!public_key.empty()) return Identity::from_public_key(public_key);
  std::shared_ptr<Identity> local;
  {
    // Held during the call: the lookup's owner may be clearing it to go away.
    MutexLock lock(_lookup_mutex);
    // _mutex is already released here, keeping the rule that _lookup_mutex is never held with the
    // other locks; a hash found this way is neither added to the table nor marked used.
    if (!_local_lookup) return nullptr;
    local = _local_lookup(destination_hash);
  }
  // Hand out a public-only copy, as for remembered destinations.
  return local ? Identity::from_public_key(local->get_public_key()) : nullptr;
}

std::shared_ptr<Identity> KnownDestinations::recall(std::string_view destination_hash) {
  return recall(destination_hash, rns::now());
}

std::shared_ptr<Identity> KnownDestinations::recall_by_identity_hash(
    std::string_view identity_hash, double now) {
  MutexLock lock(_mutex);
  for (auto& [hash, slot] : _entries) {
    // Linear scan that hashes every stored key under the lock; the first match in map order
    // (sorted by destination hash, not insertion order) wins.
    if (crypto::truncated_hash(slot.entry.public_key) == identity_hash) {
      mark_used(slot.entry, now);
      return Identity::from_public_key(slot.entry.public_key);
    }
  }
  return nullptr;
}

std::optional<std::string> KnownDestinations::recall_app_data(std::string_view destination_hash,
                                                              double now) {
  MutexLock lock(_mutex);
  auto it = _entries.find(destination_hash);
  if (it == _entries.end()) return std::nullopt;
  mark_used(it->second.entry, now);
  // app_data may itself be nullopt, so nullopt means either unknown or no app_data; a known entry
  // is marked used in both cases.
  return it->second.entry.app_data;
}

std::optional<std::string> KnownDestinations::recall_app_data(std::string_view destination_hash) {
  return recall_app_data(destination_hash, rns::now());
}

std::optional<KnownDestinations::Entry> KnownDestinations::entry(
    std::string_view destination_hash) const {
  MutexLock lock(_mutex);
  auto it = _entries.find(destination_hash);
  if (it == _entries.end()) return std::nullopt;
  return it->second.entry;
}

size_t KnownDestinations::size() const {
  MutexLock lock(_mutex);
  return _entries.size();
}

bool KnownDestinations::retain(std::string_view destination_hash) {
  MutexLock lock(_mutex);
  auto it = _entries.find(destination_hash);
  if (it == _entries.end()) return false;
  // Overwrites any time or NEVER_USED; mark_used never changes it back and clean skips it.
  it->second.entry.last_used = RETAINED;
  return true;
}

bool KnownDestinations::retain_identity(std::string_view identity_hash) {
  MutexLock lock(_mutex);
  bool retained = false;
  // Unlike recall_by_identity_hash, this does not stop at the first match: every destination
  // announced by that identity is retained.
  for (auto& [hash, slot] : _entries) {
    if (crypto::truncated_hash(slot.entry.public_key) == identity_hash) {
      slot.entry.last_used = RETAINED;
      retained = true;
    }
  }
  return retained;
}

void KnownDestinations::set_local_lookup(LocalLookup lookup) {
  // Declared before the lock, so it is destroyed after the lock is released; the exchange cannot
  // happen while a recall is inside the old lookup, because recall holds _lookup_mutex for the
  // whole call.
  LocalLookup old;  // released after the lock: its captures may be anything
  MutexLock lock(_lookup_mutex);
  old = std::exchange(_local_lookup, std::move(lookup));
}

void KnownDestinations::set_storage(std::string storage_dir, bool write_files) {
  MutexLock lock(_mutex);
  // Only changes where ratchet files are read and written; it neither reloads nor moves existing
  // files.
  _storage_dir = std::move(storage_dir);
  _write_files = write_files;
}

std::optional<std::string> KnownDestinations::ratchet_path(std::string_view destination_hash,
                                                           bool for_write) const {
  MutexLock lock(_mutex);
  // nullopt when no folder is set, or for a write when files may not be written; reading still
  // works for a table set with write_files false.
  if (_storage_dir.empty() || (for_write && !_write_files)) return std::nullopt;
  return _storage_dir + kRatchetDir + "/" + hex(destination_hash);
}

bool KnownDestinations::remember_ratchet(std::string_view destination_hash,
                                         std::string_view ratchet_public, double now) {
  if (destination_hash.size() != kHashBytes || ratchet_public.size() != kRatchetBytes) {
    return false;
  }
  {
    MutexLock lock(_mutex);
    auto it = _ratchets.find(destination_hash);
    // An unchanged key returns true without updating received or touching the file, so a repeated
    // announce neither rewrites nor re-dates it.
    if (it != _ratchets.end() && it->second.public_key == ratchet_public) return true;
    // The memory copy is replaced first, so get_ratchet returns the new key even if the file write
    // below fails or is skipped.
    _ratchets[std::string(destination_hash)] = Ratchet{std::string(ratchet_public), now};
  }
  // ratchet_path locks _mutex again only after the block above released it, so _mutex is never
  // held when _file_mutex is taken next.
  std::optional<std::string> path = ratchet_path(destination_hash, true);
  if (!path) return true;
  MutexLock file_lock(_file_mutex);
  std::error_code ec;
  // The error_code form ignores a failed mkdir; it then shows only as a failed write, whose result
  // is not checked.
  fs::create_directories(fs::path(*path).parent_path(), ec);
  // A failed write only loses persistence; the ratchet stays known in memory.
  write_file_atomically(*path, encode_ratchet(ratchet_public, now));
  return true;
}

std::optional<std::string> KnownDestinations::get_ratchet(std::string_view destination_hash,
                                                          double now) {
  {
    MutexLock lock(_mutex);
    auto it = _ratchets.find(destination_hash);
    // A memory hit is returned without an expiry check; only keys read from files are checked
    // against RATCHET_EXPIRY.
    if (it != _ratchets.end()) return it->second.public_key;
  }
  // The file name is built from the hash, so a wrong-sized hash never reaches the file system.
  if (destination_hash.size() != kHashBytes) return std::nullopt;
  std::optional<std::string> path = ratchet_path(destination_hash, false);
  if (!path) return std::nullopt;
  std::optional<std::string> data = read_file(*path, kMaxRatchetFile);
  if (!data) return std::nullopt;
  auto ratchet = decode_ratchet(*data);
  // Written as !(now < ...), so a NaN received time is refused; e.g. with received 1000, now 1000
  // + RATCHET_EXPIRY is refused and one second earlier is accepted.
  if (!ratchet || !(now < ratchet->second + RATCHET_EXPIRY)) return std::nullopt;
  MutexLock lock(_mutex);
  // Another thread may have remembered a newer ratchet meanwhile: keep that one.
  auto [it, inserted] = _ratchets.try_emplace(std::string(destination_hash),
                                              Ratchet{ratchet->first, ratchet->second});
  // it points at whichever key is in memory now, which may differ from the key in the file.
  return it->second.public_key;
}

std::optional<std::string> KnownDestinations::get_ratchet(std::string_view destination_hash) {
  return get_ratchet(destination_hash, rns::now());
}

bool KnownDestinations::load(const std::string& storage_dir) {
  std::optional<std::string> data =
      read_file(storage_dir + kKnownDestinationsFile, kMaxKnownDestinationsFile);
  // Reading and decoding happen before the lock; a failed read or decode returns false with the
  // table untouched.
  if (!data) return false;
  auto entries = decode(*data);
  // A map whose entries were all skipped still decodes to an empty list, so load returns true and
  // adds nothing.
  if (!entries) return false;
  MutexLock lock(_mutex);
  for (auto& [hash, entry] : *entries) {
    auto [it, inserted] = _entries.try_emplace(hash, Slot{{}, 0});
    // An existing hash keeps its order number; new ones are numbered after all current entries, in
    // the file's map order.
    if (inserted) it->second.order = _next_order++;
    // The loaded entry replaces the in-memory one wholesale, last_used included.
    it->second.entry = std::move(entry);
  }
  return true;
}

std::vector<std::pair<std::string, KnownDestinations::Entry>> KnownDestinations::snapshot() const {
  std::vector<std::pair<uint64_t, std::pair<std::string, Entry>>> ordered;
  {
    // Copies under the lock and sorts after releasing it, so encoding a large table does not block
    // other callers; order numbers are all distinct, so the sort is total.
    MutexLock lock(_mutex);
    ordered.reserve(_entries.size());
    for (const auto& [hash, slot] : _entries) ordered.push_back({slot.order, {hash, slot.entry}});
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, Entry>> out;
  out.reserve(ordered.size());
  for (auto& item : ordered) out.push_back(std::move(item.second));
  return out;
}

bool KnownDestinations::save(const std::string& storage_dir) const {
  // Encoding runs outside _file_mutex; only the write itself is serialised with other file writers
  // and the ratchet scan.
  std::string bytes = encode(snapshot());
  MutexLock file_lock(_file_mutex);
  return write_file_atomically(storage_dir + kKnownDestinationsFile, bytes);
}

size_t KnownDestinations::clean_ratchets(double now) {
  std::string dir;
  {
    MutexLock lock(_mutex);
    // Settings are copied under _mutex and the lock dropped before _file_mutex is taken, since
    // _file_mutex may never be taken while _mutex is held.
    if (_storage_dir.empty() || !_write_files) return 0;
    dir = _storage_dir + kRatchetDir;
  }
  size_t removed = 0;
  std::error_code ec;
  MutexLock file_lock(_file_mutex);
  // With the error_code overload, a missing folder yields an empty iteration and the function
  // returns 0.
  for (const auto& file : fs::directory_iterator(dir, ec)) {
    if (!file.is_regular_file(ec)) continue;
    // Names that are not hex (temporary files, foreign files) are left alone.
    std::optional<std::string> hash = from_hex(file.path().filename().string());
    if (!hash) continue;
    std::optional<std::string> data = read_file(file.path().string(), kMaxRatchetFile);
    // A file that cannot be read within kMaxRatchetFile bytes counts as malformed and is deleted
    // below.
    auto ratchet = data ? decode_ratchet(*data) : std::nullopt;
    // Strictly greater, so a file exactly RATCHET_EXPIRY old is kept here, though get_ratchet at
    // that moment already refuses it.
    bool expired = ratchet && now > ratchet->second + RATCHET_EXPIRY;
    bool known;
    {
      MutexLock lock(_mutex);
      // _mutex is taken briefly per file inside _file_mutex, the permitted order; a hex name that
      // is not 16 bytes never matches a table key and is deleted as unknown.
      known = _entries.count(*hash) > 0;
    }
    if (!ratchet || expired || !known) {
      // Counts only files actually removed; a failed removal is skipped silently.
      if (fs::remove(file.path(), ec)) ++removed;
    }
  }
  return removed;
}

std::vector<std::string> KnownDestinations::clean(
    double now, const std::function<bool(std::string_view)>& has_path) {
  // Three phases: copy the hashes under the lock, call has_path unlocked, then recheck each entry
  // under the lock, since it may have been removed, retained or recalled meanwhile.
  std::vector<std::string> hashes;
  {
    MutexLock lock(_mutex);
    for (const auto& [hash, slot] : _entries) hashes.push_back(hash);
  }
  std::vector<std::string> pathless;
  for (std::string& hash : hashes) {
    if (!has_path(hash)) pathless.push_back(std::move(hash));
  }
  std::vector<std::string> removed;
  {
    MutexLock lock(_mutex);
    for (std::string& hash : pathless) {
      auto it = _entries.find(hash);
      if (it == _entries.end()) continue;
      const Entry& entry = it->second.entry;
      if (entry.last_used == RETAINED) continue;
      // E.g. DESTINATION_TIMEOUT * 1.25 is 756000 s (8.75 days): last used 8.7 days ago stays and
      // 8.8 days goes, and with last_used 0, now - 0 exceeds 756000 for any current clock, so the
      // linger test decides only when now is below that.
      bool never_used = entry.last_used == NEVER_USED;
      // A never used entry counts as unused since 1970, so the second test removes it as well.
      if ((never_used && now - entry.time > UNUSED_DESTINATION_LINGER) ||
          now - entry.last_used > DESTINATION_TIMEOUT * 1.25) {
        _entries.erase(it);
        removed.push_back(std::move(hash));
      }
    }
  }
  // Ratchet files are deleted after the table lock is released, taking _file_mutex once per file;
  // _ratchets keeps the key in memory.
  for (const std::string& hash : removed) {
    if (std::optional<std::string> path = ratchet_path(hash, true)) {
      MutexLock file_lock(_file_mutex);
      std::error_code ec;
      fs::remove(*path, ec);
    }
  }
  return removed;
}

std::string KnownDestinations::encode(const std::vector<std::pair<std::string, Entry>>& entries) {
  Value::Map map;
  map.reserve(entries.size());
  for (const auto& [hash, entry] : entries) {
    // Each value is a 5-element array in the order decode_entry reads it; entries are written in
    // the order given, which save() makes insertion order.
    map.emplace_back(Value::bin(hash),
                     Value::array({Value::float64(entry.time), Value::bin(entry.packet_hash),
                                   Value::bin(entry.public_key),
                                   entry.app_data ? Value::bin(*entry.app_data) : Value::nil(),
                                   last_used_value(entry.last_used)}));
  }
  return msgpack::pack(Value::map(std::move(map)));
}

std::optional<std::vector<std::pair<std::string, KnownDestinations::Entry>>>
KnownDestinations::decode(std::string_view bytes) {
  std::optional<Value> value = msgpack::unpack(bytes);
  if (!value || !value->is_map()) return std::nullopt;
  std::vector<std::pair<std::string, Entry>> out;
  for (const auto& [key, item] : value->as_map()) {
    // Keys that are not 16-byte bin are skipped, not fatal; a repeated key yields two pairs and
    // load() keeps the later one.
    if (!key.is_bin() || key.as_bin().size() != kHashBytes) continue;
    if (std::optional<Entry> entry = decode_entry(item)) out.emplace_back(key.as_bin(), *entry);
  }
  return out;
}

std::string KnownDestinations::encode_ratchet(std::string_view ratchet_public, double received) {
  // A two-key map, "ratchet" first then "received"; decode_ratchet looks keys up by name, so their
  // order does not matter when reading.
  return msgpack::pack(Value::map({{Value::str("ratchet"), Value::bin(std::string(ratchet_public))},
                                   {Value::str("received"), Value::float64(received)}}));
}

std::optional<std::pair<std::string, double>> KnownDestinations::decode_ratchet(
    std::string_view bytes) {
  std::optional<Value> value = msgpack::unpack(bytes);
  if (!value) return std::nullopt;
  const Value* ratchet = value->find("ratchet");
  const Value* received = value->find("received");
  // Any extra keys in the map are ignored; the key must be exactly 32 bytes.
  if (!ratchet || !received || !ratchet->is_bin() || ratchet->as_bin().size() != kRatchetBytes ||
      !received->is_number()) {
    return std::nullopt;
  }
  return std::pair{ratchet->as_bin(), received->as_double()};
}

}  // namespace rns
