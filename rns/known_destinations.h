// KnownDestinations: what the stack has learnt from valid announces.
//
// A table destination hash (16 bytes) -> Entry {time, packet hash, public key, app_data,
// last used}, plus the newest ratchet public key announced for each destination. It backs
// Identity::recall. The table is kept across restarts in the reference's own formats:
//   <storage>/known_destinations     msgpack map bin16 -> [float64 time, bin32 packet hash,
//                                    bin64 public key, bin app_data | nil,
//                                    last used: int 0 | float64 time | int -1]
//   <storage>/ratchets/<32 hex>      msgpack map {"ratchet": bin32, "received": float64}
// Both are written to a temporary file first and renamed over the real one.
//
//   rns::KnownDestinations known;
//   known.load(storage_dir);
//   known.remember(packet_hash, dest_hash, public_key, app_data, now);
//   std::shared_ptr<rns::Identity> peer = known.recall(dest_hash, now);
//   known.save(storage_dir);
//
// Thread safety: all methods may be called from any thread at once. File I/O and calls to the
// has_path / local-lookup callbacks happen without holding the table lock.
#ifndef RNS_KNOWN_DESTINATIONS_H_
#define RNS_KNOWN_DESTINATIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/mutex.h"

namespace rns {

class Identity;

class KnownDestinations {
 public:
  // Values of Entry::last_used besides a unix time.
  static constexpr double NEVER_USED = 0;
  static constexpr double RETAINED = -1;
  // Cleaning: a pathless, never used entry announced more than this long ago goes...
  static constexpr double UNUSED_DESTINATION_LINGER = 360;        // seconds
  // ...and so does a pathless entry unused for more than 1.25 times this.
  static constexpr double DESTINATION_TIMEOUT = 60.0 * 60 * 24 * 7;  // seconds
  static constexpr double RATCHET_EXPIRY = 60.0 * 60 * 24 * 30;     // seconds

  struct Entry {
    double time = 0;          // unix time of the announce that last updated the entry
    std::string packet_hash;  // 32 bytes: that announce's packet hash
    std::string public_key;   // 64 bytes
    std::optional<std::string> app_data;
    double last_used = NEVER_USED;  // NEVER_USED, RETAINED or the unix time of the last recall
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  KnownDestinations() = default;
  KnownDestinations(const KnownDestinations&) = delete;
  KnownDestinations& operator=(const KnownDestinations&) = delete;

  // The process's default table (used by Identity::recall); nullptr until set. The Reticulum
  // instance that starts first sets itself; it must clear it (nullptr) before it is destroyed.
  static KnownDestinations* default_instance();
  static void set_default_instance(KnownDestinations* instance);

  // Remembers the public key (64 bytes) of a validated announce for destination_hash (16 bytes),
  // setting time, packet hash and app_data and keeping last_used. False (and nothing changes)
  // when the hash is already known with a different public key, or the sizes are wrong.
  bool remember(std::string_view packet_hash, std::string_view destination_hash,
                std::string_view public_key, std::optional<std::string> app_data, double now)
      EXCLUDES(_mutex);

  // A public-only Identity for destination_hash; marks the entry used at now (unless it is
  // RETAINED). If unknown, asks the local-destination lookup; nullptr when that fails too.
  std::shared_ptr<Identity> recall(std::string_view destination_hash, double now)
      EXCLUDES(_mutex, _lookup_mutex);
  // Same, now = the wall clock.
  std::shared_ptr<Identity> recall(std::string_view destination_hash)
      EXCLUDES(_mutex, _lookup_mutex);
  // The first entry whose public key hashes to identity_hash (16 bytes); marks it used.
  std::shared_ptr<Identity> recall_by_identity_hash(std::string_view identity_hash, double now)
      EXCLUDES(_mutex);
  // The app_data of the entry (marks it used); nullopt if unknown or none.
  std::optional<std::string> recall_app_data(std::string_view destination_hash, double now)
      EXCLUDES(_mutex);
  std::optional<std::string> recall_app_data(std::string_view destination_hash) EXCLUDES(_mutex);

  // A copy of the entry, without marking it used.
  std::optional<Entry> entry(std::string_view destination_hash) const EXCLUDES(_mutex);
  size_t size() const EXCLUDES(_mutex);
  // Marks an entry RETAINED (never cleaned); false if unknown.
  bool retain(std::string_view destination_hash) EXCLUDES(_mutex);
  // Marks RETAINED every entry whose public key hashes to identity_hash (16 bytes); false if
  // there is none.
  bool retain_identity(std::string_view identity_hash) EXCLUDES(_mutex);

  // Called by recall for hashes the table does not know: typically Transport looking among its
  // registered IN destinations. Called without the table lock held, one call at a time.
  using LocalLookup = std::function<std::shared_ptr<Identity>(std::string_view destination_hash)>;
  // Replaces the lookup (nullptr: none). Returns only once no call of the old lookup runs any
  // more, so that whatever the old one uses may go away then (Transport clears its own in its
  // destructor). REQUIRES: not called from inside a lookup.
  void set_local_lookup(LocalLookup lookup) EXCLUDES(_lookup_mutex);

  // Remembers the ratchet public key (32 bytes) from a validated announce. When it differs from
  // the one known and write_files storage is set, writes <storage>/ratchets/<hex> (creating the
  // folder). False if the key is not 32 bytes or the destination hash not 16.
  bool remember_ratchet(std::string_view destination_hash, std::string_view ratchet_public,
                        double now) EXCLUDES(_mutex);
  // The ratchet public key known for destination_hash: from memory, else from its ratchet file
  // when storage is set and the file is valid and younger than RATCHET_EXPIRY.
  std::optional<std::string> get_ratchet(std::string_view destination_hash, double now)
      EXCLUDES(_mutex);
  std::optional<std::string> get_ratchet(std::string_view destination_hash) EXCLUDES(_mutex);

  // Sets the storage folder (<configdir>/storage) ratchet files are read from, and, if
  // write_files, written to and deleted from. A client of a shared instance passes false.
  void set_storage(std::string storage_dir, bool write_files) EXCLUDES(_mutex);

  // Reads <storage_dir>/known_destinations and adds its entries (replacing those with the same
  // hash). Keys that are not 16-byte bin are skipped; 4-element arrays get last_used 0;
  // malformed entries are skipped. False when the file is missing or not a msgpack map (the
  // table is then unchanged).
  bool load(const std::string& storage_dir) EXCLUDES(_mutex);
  // Writes the table to <storage_dir>/known_destinations (temp file + rename) in insertion
  // order. False on an I/O error.
  bool save(const std::string& storage_dir) const EXCLUDES(_mutex);
  // The start-up pass over <storage>/ratchets (after load): deletes files that are malformed,
  // older than RATCHET_EXPIRY at now, or whose destination is not in the table. Does nothing
  // unless storage is set with write_files. Returns how many files were deleted.
  size_t clean_ratchets(double now) EXCLUDES(_mutex);

  // The periodic cleaning pass: removes every entry with no path (has_path false), that is not
  // RETAINED, and that was either never used and announced more than UNUSED_DESTINATION_LINGER
  // ago, or unused for more than 1.25 * DESTINATION_TIMEOUT (a never used entry counts as unused
  // since 1970, so it goes at once). Deletes a removed entry's ratchet file when storage is
  // writable (the ratchet stays known in memory, as in the reference). has_path is called
  // without the lock held. Returns the removed hashes.
  std::vector<std::string> clean(double now,
                                 const std::function<bool(std::string_view)>& has_path)
      EXCLUDES(_mutex);

  // The bytes save() writes, and their parser (for tests and tools). decode returns nullopt for
  // anything but a msgpack map.
  static std::string encode(const std::vector<std::pair<std::string, Entry>>& entries);
  static std::optional<std::vector<std::pair<std::string, Entry>>> decode(std::string_view bytes);
  static std::string encode_ratchet(std::string_view ratchet_public, double received);
  // {ratchet, received}; nullopt unless a map with a 32-byte bin "ratchet" and numeric
  // "received".
  static std::optional<std::pair<std::string, double>> decode_ratchet(std::string_view bytes);

 private:
  struct Slot {
    Entry entry;
    uint64_t order = 0;  // insertion order, as the reference's dict keeps it
  };
  struct Ratchet {
    std::string public_key;
    double received = 0;
  };
  std::optional<std::string> ratchet_path(std::string_view destination_hash, bool for_write) const
      EXCLUDES(_mutex);
  std::vector<std::pair<std::string, Entry>> snapshot() const EXCLUDES(_mutex);

  // Held while the local lookup runs, so that set_local_lookup() waits for a call in flight.
  // Never held together with the other two.
  Mutex _lookup_mutex;
  LocalLookup _local_lookup GUARDED_BY(_lookup_mutex);
  // Serialises file writers and the ratchet folder scan. Lock order: _file_mutex may be held
  // while taking _mutex, never the reverse.
  mutable Mutex _file_mutex ACQUIRED_BEFORE(_mutex);
  // Guards the tables and the settings below.
  mutable Mutex _mutex;
  std::map<std::string, Slot, std::less<>> _entries GUARDED_BY(_mutex);
  std::map<std::string, Ratchet, std::less<>> _ratchets GUARDED_BY(_mutex);
  uint64_t _next_order GUARDED_BY(_mutex) = 0;
  std::string _storage_dir GUARDED_BY(_mutex);
  bool _write_files GUARDED_BY(_mutex) = false;
};

}  // namespace rns

#endif  // RNS_KNOWN_DESTINATIONS_H_
