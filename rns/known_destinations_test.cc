/*
 * Tests KnownDestinations against shared vector files: the saved table and ratchet files must
 * match storage.json's bytes exactly, and public keys are fetched from identity.json by name. Each
 * file test works in a fresh mkdtemp folder that TempDir removes, with small helpers that read
 * whole files and write them after creating parent folders. Other tests trace use marks set by
 * remember and recall, the local-lookup fallback and the handshake that shows clearing a lookup
 * waits for a running call, the clean rules around the 1.25 × timeout boundary, and four threads
 * using one table at once.
 */
#include "rns/known_destinations.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/msgpack.h"
#include "rns/mutex.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

namespace fs = std::filesystem;
using rns::testing::bytes_of;
using Entry = KnownDestinations::Entry;

const nlohmann::json& storage() {
  // Parsed once per process on first use and shared by every test.
  static const nlohmann::json v = rns::testing::load_vectors("storage.json");
  return v;
}

std::string public_key(const std::string& name) {
  static const nlohmann::json identities = rns::testing::load_vectors("identity.json");
  for (const auto& v : identities["identities"]) {
    if (v["name"] == name) return bytes_of(v["public_key"]);
  }
  // An unknown name gives an empty key, which remember() then refuses as the wrong size.
  return {};
}

// A fresh storage folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "known_destinations_test.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the writable buffer and creates a folder with a
    // unique name.
    _path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(_path); }
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const std::string& path, const std::string& bytes) {
  // Creates parent folders, so tests can place files straight under ratchets/ without setting up
  // the folder.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::string kFirst = unhex("b99425e335ed140f72bebdbebcd4db9b");
const std::string kSecond = unhex("00112233445566778899aabbccddeeff");

// The two entries of storage.json, remembered in the file's order (not sorted order).
void remember_vector_sample(KnownDestinations& known) {
  ASSERT_TRUE(known.remember(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                             kFirst, public_key("A"), "plovix", 1700000000.5));
  // The second entry has no app_data and is then retained, so the saved file holds both non-time
  // forms of last_used: 0 for the first entry and -1 for the second.
  ASSERT_TRUE(known.remember(std::string(32, '\xab'), kSecond, public_key("B"), std::nullopt,
                             1700000001.0));
  ASSERT_TRUE(known.retain(kSecond));
}

TEST(KnownDestinationsTest, SaveWritesTheReferenceFileByteForByte) {
  TempDir dir;
  KnownDestinations known;
  remember_vector_sample(known);
  ASSERT_TRUE(known.save(dir.path()));
  EXPECT_EQ(hex(read(dir.file("known_destinations"))), storage()["known_destinations"]["file_bytes"]);
  // Only the table file exists afterwards: save() leaves no temporary file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KnownDestinationsTest, LoadReadsTheReferenceFileAndSavesItUnchanged) {
  TempDir dir;
  std::string bytes = bytes_of(storage()["known_destinations"]["file_bytes"]);
  write(dir.file("known_destinations"), bytes);
  KnownDestinations known;
  ASSERT_TRUE(known.load(dir.path()));
  ASSERT_EQ(known.size(), 2u);
  // Both last_used sentinels come back from the integers in the file.
  EXPECT_EQ(known.entry(kFirst),
            (Entry{1700000000.5,
                   unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                   public_key("A"), "plovix", KnownDestinations::NEVER_USED}));
  EXPECT_EQ(known.entry(kSecond), (Entry{1700000001.0, std::string(32, '\xab'), public_key("B"),
                                         std::nullopt, KnownDestinations::RETAINED}));
  TempDir out;
  ASSERT_TRUE(known.save(out.path()));
  // Byte equality after load and save checks that insertion order, the nil app_data and the
  // integer forms of last_used all survive the round trip.
  EXPECT_EQ(read(out.file("known_destinations")), bytes);
}

TEST(KnownDestinationsTest, LoadSkipsBadEntriesAndCompletesShortOnes) {
  using msgpack::Value;
  std::string key64 = public_key("A");
  auto entry = [&](Value::Array a) { return Value::array(std::move(a)); };
  Value file = Value::map({
      // 4 elements, written by older versions: last used becomes 0.
      {Value::bin(std::string(16, '\x01')),
       entry({Value::float64(5), Value::bin("h"), Value::bin(key64), Value::nil()})},
      // An integer time is accepted.
      {Value::bin(std::string(16, '\x02')),
       entry({Value::integer(6), Value::bin("h"), Value::bin(key64), Value::bin(""),
              Value::float64(7.5)})},
      {Value::bin(std::string(15, '\x03')),  // key of the wrong size
       entry({Value::float64(5), Value::bin("h"), Value::bin(key64), Value::nil()})},
      {Value::str(std::string(16, '\x04')),  // str key
       entry({Value::float64(5), Value::bin("h"), Value::bin(key64), Value::nil()})},
      {Value::bin(std::string(16, '\x05')),  // public key of the wrong size
       entry({Value::float64(5), Value::bin("h"), Value::bin("short"), Value::nil()})},
      {Value::bin(std::string(16, '\x06')),  // too few elements
       entry({Value::float64(5), Value::bin("h"), Value::bin(key64)})},
      {Value::bin(std::string(16, '\x07')), Value::str("not an entry")},
      {Value::bin(std::string(16, '\x08')),  // last used not a number
       entry({Value::float64(5), Value::bin("h"), Value::bin(key64), Value::nil(), Value::nil()})},
  });
  TempDir dir;
  write(dir.file("known_destinations"), msgpack::pack(file));
  KnownDestinations known;
  ASSERT_TRUE(known.load(dir.path()));
  // Of the eight keys, only the two well-formed entries load, and load still returns true.
  EXPECT_EQ(known.size(), 2u);
  EXPECT_EQ(known.entry(std::string(16, '\x01'))->last_used, 0);
  // The integer time 6 becomes 6.0, and an empty bin app_data stays an empty string rather than
  // nullopt.
  EXPECT_EQ(known.entry(std::string(16, '\x02')),
            (Entry{6, "h", key64, std::string(), 7.5}));
}

TEST(KnownDestinationsTest, LoadRefusesMissingAndMalformedFiles) {
  TempDir dir;
  KnownDestinations known;
  remember_vector_sample(known);
  // A missing file returns false and leaves the two remembered entries in place.
  EXPECT_FALSE(known.load(dir.path()));
  std::string valid = bytes_of(storage()["known_destinations"]["file_bytes"]);
  // Each input fails as a whole, including a truncated copy of the valid file and one with a
  // trailing byte, and the table stays at two entries every time.
  for (const std::string& bad : {std::string(), std::string("\x92\xc0\xc0"), valid.substr(0, 40),
                                 valid + "\xc0", std::string("\xc1")}) {
    write(dir.file("known_destinations"), bad);
    EXPECT_FALSE(known.load(dir.path())) << hex(bad);
    EXPECT_EQ(known.size(), 2u);
  }
  // save() does not create the folder, so writing into a missing one fails.
  EXPECT_FALSE(known.save(dir.file("no/such/folder")));
}

TEST(KnownDestinationsTest, RememberKeepsTheFirstKeyAndTheUseMark) {
  KnownDestinations known;
  const std::string dest(16, 'd');
  // A 63-byte key and a 15-byte hash are both refused before anything is stored.
  EXPECT_FALSE(known.remember("p", dest, std::string(63, 'k'), std::nullopt, 1));
  EXPECT_FALSE(known.remember("p", std::string(15, 'd'), public_key("A"), std::nullopt, 1));
  ASSERT_TRUE(known.remember("p1", dest, public_key("A"), "one", 10));
  ASSERT_NE(known.recall(dest, 20), nullptr);
  // A different key for a known hash is refused; the following same-key announce at 40 without
  // app_data keeps the use mark 20 from recall and clears app_data.
  EXPECT_FALSE(known.remember("p2", dest, public_key("B"), "two", 30));
  ASSERT_TRUE(known.remember("p3", dest, public_key("A"), std::nullopt, 40));
  EXPECT_EQ(known.entry(dest), (Entry{40, "p3", public_key("A"), std::nullopt, 20}));
}

TEST(KnownDestinationsTest, RecallMarksUseAndFallsBackToLocalLookup) {
  KnownDestinations known;
  remember_vector_sample(known);
  auto first = known.recall(kFirst, 100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get_public_key(), public_key("A"));
  EXPECT_EQ(known.entry(kFirst)->last_used, 100);
  // recall_app_data marks use just as recall does.
  EXPECT_EQ(known.recall_app_data(kFirst, 200), "plovix");
  EXPECT_EQ(known.entry(kFirst)->last_used, 200);
  EXPECT_EQ(known.recall_app_data(kSecond, 300), std::nullopt);
  // A recall on a retained entry returns its (absent) app_data without replacing RETAINED by the
  // time.
  EXPECT_EQ(known.entry(kSecond)->last_used, KnownDestinations::RETAINED);  // stays retained

  // The expected identity hash of key B; retained entries are still found by identity, and an
  // unmatched hash gives nullptr.
  auto by_identity = known.recall_by_identity_hash(unhex("069092a03c194639207219dd05f9c840"), 400);
  ASSERT_NE(by_identity, nullptr);
  EXPECT_EQ(by_identity->get_public_key(), public_key("B"));
  EXPECT_EQ(known.recall_by_identity_hash(std::string(16, 'x'), 400), nullptr);

  const std::string local_hash(16, 'L');
  // Before any lookup is set, an unknown hash gives nullptr.
  EXPECT_EQ(known.recall(local_hash, 1), nullptr);
  auto local = std::make_shared<Identity>();
  known.set_local_lookup([&](std::string_view hash) {
    return hash == local_hash ? local : nullptr;
  });
  auto recalled = known.recall(local_hash, 1);
  ASSERT_NE(recalled, nullptr);
  EXPECT_EQ(recalled->hash(), local->hash());
  // The local identity holds a private key; recall hands back a copy with the same hash but only
  // the public key.
  EXPECT_FALSE(recalled->has_private_key());
  EXPECT_EQ(known.recall(std::string(16, 'M'), 1), nullptr);
  // Lookup results are not added to the table.
  EXPECT_EQ(known.size(), 2u);
}

TEST(KnownDestinationsTest, RatchetFileIsTheReferenceFormat) {
  const auto& v = storage()["ratchet_store"];
  std::string dest = bytes_of(v["destination_hash"]);
  std::string ratchet = bytes_of(v["ratchet_public"]);
  double received = v["received"];
  // The encoded bytes must equal the vector, and decoding them must give back the same key and
  // time.
  EXPECT_EQ(hex(KnownDestinations::encode_ratchet(ratchet, received)), v["file_bytes"]);
  auto decoded = KnownDestinations::decode_ratchet(bytes_of(v["file_bytes"]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, ratchet);
  EXPECT_EQ(decoded->second, received);

  TempDir dir;
  KnownDestinations known;
  known.set_storage(dir.path(), true);
  ASSERT_TRUE(known.remember_ratchet(dest, ratchet, received));
  // The file name is the hex of the vector's destination hash under ratchets/.
  std::string path = dir.file("ratchets/0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
  EXPECT_EQ(hex(read(path)), v["file_bytes"]);
  EXPECT_EQ(known.get_ratchet(dest, received), ratchet);

  // The same ratchet again does not rewrite the file.
  fs::remove(path);
  // After deleting the file, remembering the same key again returns true without writing, showing
  // the unchanged-key shortcut.
  ASSERT_TRUE(known.remember_ratchet(dest, ratchet, received + 1));
  EXPECT_FALSE(fs::exists(path));
  // A short key or a short hash is refused.
  EXPECT_FALSE(known.remember_ratchet(dest, "short", 1));
  EXPECT_FALSE(known.remember_ratchet("short", ratchet, 1));
}

TEST(KnownDestinationsTest, RatchetsComeBackFromFilesUntilTheyExpire) {
  const auto& v = storage()["ratchet_store"];
  std::string dest = bytes_of(v["destination_hash"]);
  std::string ratchet = bytes_of(v["ratchet_public"]);
  double received = v["received"];
  TempDir dir;
  write(dir.file("ratchets/" + hex(dest)), bytes_of(v["file_bytes"]));

  KnownDestinations unset;  // no storage folder: files are not consulted
  // With no storage folder, the ratchet file beside it is never read.
  EXPECT_EQ(unset.get_ratchet(dest, received), std::nullopt);

  KnownDestinations expired;
  expired.set_storage(dir.path(), false);
  // Exactly RATCHET_EXPIRY after received already counts as expired for get_ratchet.
  EXPECT_EQ(expired.get_ratchet(dest, received + KnownDestinations::RATCHET_EXPIRY),
            std::nullopt);

  KnownDestinations client;  // a shared-instance client reads, never writes
  client.set_storage(dir.path(), false);
  EXPECT_EQ(client.get_ratchet(dest, received + 10), ratchet);
  std::string newer = Identity::ratchet_public_bytes(Identity::generate_ratchet());
  // A read-only table takes the new key into memory and returns it, while the file keeps the old
  // bytes.
  ASSERT_TRUE(client.remember_ratchet(dest, newer, received + 20));
  EXPECT_EQ(client.get_ratchet(dest, received + 20), newer);
  EXPECT_EQ(hex(read(dir.file("ratchets/" + hex(dest)))), v["file_bytes"]);  // untouched

  write(dir.file("ratchets/" + hex(std::string(16, '\x01'))), "\x82\xa7ratchet\xc4\x01x");
  KnownDestinations reader;
  reader.set_storage(dir.path(), false);
  // A file that decode_ratchet refuses yields nullopt rather than an error.
  EXPECT_EQ(reader.get_ratchet(std::string(16, '\x01'), received), std::nullopt);
}

TEST(KnownDestinationsTest, CleanRatchetsRemovesExpiredCorruptAndUnknownFiles) {
  const auto& v = storage()["ratchet_store"];
  double received = v["received"];
  TempDir dir;
  KnownDestinations known;
  const std::string keep(16, '\x01'), expired(16, '\x02'), corrupt(16, '\x03'), unknown(16, '\x04');
  for (const std::string& dest : {keep, expired, corrupt}) {
    // Only three hashes are in the table; the fourth file's destination stays unknown.
    ASSERT_TRUE(known.remember("p", dest, public_key("A"), std::nullopt, received));
  }
  std::string file = bytes_of(v["file_bytes"]);
  write(dir.file("ratchets/" + hex(keep)), file);
  write(dir.file("ratchets/" + hex(expired)),
        KnownDestinations::encode_ratchet(bytes_of(v["ratchet_public"]),
                                          received - KnownDestinations::RATCHET_EXPIRY - 1));
  write(dir.file("ratchets/" + hex(corrupt)), "garbage");
  write(dir.file("ratchets/" + hex(unknown)), file);
  write(dir.file("ratchets/not-hex.tmp"), "foreign");

  KnownDestinations reader;
  reader.set_storage(dir.path(), false);
  // A table set with write_files false deletes nothing, whatever the files hold.
  EXPECT_EQ(reader.clean_ratchets(received), 0u);  // not allowed to write

  known.set_storage(dir.path(), true);
  // The expired, corrupt and unknown files go; the kept one and the non-hex file stay, which
  // leaves two entries in the folder.
  EXPECT_EQ(known.clean_ratchets(received), 3u);
  EXPECT_TRUE(fs::exists(dir.file("ratchets/" + hex(keep))));
  EXPECT_TRUE(fs::exists(dir.file("ratchets/not-hex.tmp")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("ratchets")), fs::directory_iterator()),
            2);
}

TEST(KnownDestinationsTest, CleanFollowsTheReferenceRules) {
  // DESTINATION_TIMEOUT * 1.25 is 756000 s, or 8.75 days, so 8.7 days is kept and 8.8 removed; a
  // never used entry goes even 10 s after its announce because now - 0 is far past that limit.
  constexpr double kNow = 1'800'000'000;
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    bool has_path;
    double announced;
    double last_used;
    bool removed;
  };
  // last_used 0 leaves the entry never used, -1 retains it, and any other value is the time of a
  // recall.
  const Case cases[] = {
      {"with a path, never used", true, kNow - 100 * kDay, 0, false},
      {"retained", false, kNow - 100 * kDay, -1, false},
      {"never used, announced long ago", false, kNow - 7 * 60, 0, true},
      {"never used, announced just now (unused since 1970)", false, kNow - 10, 0, true},
      {"used a day ago", false, kNow - 100 * kDay, kNow - kDay, false},
      {"used 8.7 days ago", false, kNow - 100 * kDay, kNow - 8.7 * kDay, false},
      {"used 8.8 days ago", false, kNow - 100 * kDay, kNow - 8.8 * kDay, true},
      {"used 8.8 days ago, with a path", true, kNow - 100 * kDay, kNow - 8.8 * kDay, false},
  };
  TempDir dir;
  KnownDestinations known;
  known.set_storage(dir.path(), true);
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The hash repeats one letter, so has_path can map it back to its case through dest[0] - 'a'.
    std::string dest(16, static_cast<char>('a' + i));
    ASSERT_TRUE(known.remember("p", dest, public_key("A"), std::nullopt, cases[i].announced));
    if (cases[i].last_used == -1) {
      known.retain(dest);
    } else if (cases[i].last_used > 0) {
      known.recall(dest, cases[i].last_used);
    }
    // Every entry gets a ratchet file, so the final loop can check that files are deleted exactly
    // for the removed entries.
    ASSERT_TRUE(known.remember_ratchet(dest, std::string(32, 'r'), kNow));
    if (cases[i].removed) expected.push_back(dest);
  }
  auto has_path = [&](std::string_view dest) { return cases[dest[0] - 'a'].has_path; };
  std::vector<std::string> removed = known.clean(kNow, has_path);
  // Sorted so the check does not depend on clean's order; expected is already sorted because 'a' +
  // i rises with i.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string dest(16, static_cast<char>('a' + i));
    EXPECT_EQ(known.entry(dest).has_value(), !cases[i].removed) << cases[i].name;
    EXPECT_EQ(fs::exists(dir.file("ratchets/" + hex(dest))), !cases[i].removed) << cases[i].name;
  }
}

TEST(KnownDestinationsTest, DefaultInstanceIsSetAndCleared) {
  KnownDestinations known;
  KnownDestinations::set_default_instance(&known);
  EXPECT_EQ(KnownDestinations::default_instance(), &known);
  KnownDestinations::set_default_instance(nullptr);
  EXPECT_EQ(KnownDestinations::default_instance(), nullptr);
}

// The owner of a lookup (a Transport in its destructor) may go away once it has cleared it:
// a call that was running then has returned by the time the clearing does.
TEST(KnownDestinationsTest, ClearingTheLocalLookupWaitsForACallInFlight) {
  KnownDestinations known;
  Mutex mutex;
  CondVar changed;  // signalled when a flag below is set
  bool entered = false;  // this flag and the two below: under mutex
  bool cleared = false;
  bool finished = false;
  // Handshake: the lookup announces it has entered, then blocks until cleared is set or 500 ms
  // pass, while the main thread waits for entry, clears the lookup and only then checks finished.
  known.set_local_lookup([&](std::string_view) -> std::shared_ptr<Identity> {
    MutexLock lock(mutex);
    entered = true;
    changed.notify_all();
    // A clearing that does not wait for this call gets the time to return first (bounded).
    changed.wait_for(mutex, std::chrono::milliseconds(500),
                     [&]() REQUIRES(mutex) { return cleared; });
    finished = true;
    return nullptr;
  });
  std::thread recaller([&] { EXPECT_EQ(known.recall(std::string(16, 'x'), 1.0), nullptr); });
  {
    MutexLock lock(mutex);
    changed.wait(mutex, [&]() REQUIRES(mutex) { return entered; });
  }
  // If clearing returned without waiting, finished would still be false here, because the lookup
  // is blocked waiting for cleared.
  known.set_local_lookup(nullptr);
  {
    MutexLock lock(mutex);
    EXPECT_TRUE(finished);
    cleared = true;
    changed.notify_all();
  }
  recaller.join();
  // After clearing, an unknown hash gives nullptr with no lookup left to ask.
  EXPECT_EQ(known.recall(std::string(16, 'x'), 1.0), nullptr);
}

TEST(KnownDestinationsTest, ConcurrentUseIsSafe) {
  TempDir dir;
  KnownDestinations known;
  known.set_storage(dir.path(), true);
  std::string key = public_key("A");
  std::vector<std::thread> threads;
  // Four threads each use 20 hashes whose first byte is the thread number, so no two threads share
  // a hash, while saves and cleans run alongside; with now at 0 or 10, clean finds nothing old
  // enough to remove.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string dest(16, static_cast<char>(i));
        dest[0] = static_cast<char>(t);
        known.remember("p", dest, key, std::nullopt, i);
        known.recall(dest, i + 1);
        known.remember_ratchet(dest, std::string(32, static_cast<char>(i)), i);
        known.get_ratchet(dest, i);
        if (i % 10 == 0) {
          known.save(dir.path());
          known.clean(i, [](std::string_view) { return false; });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  KnownDestinations reloaded;
  // The save after all threads have ended must load back to the same number of entries.
  EXPECT_TRUE(known.save(dir.path()));
  EXPECT_TRUE(reloaded.load(dir.path()));
  EXPECT_EQ(reloaded.size(), known.size());
}

}  // namespace
}  // namespace rns
