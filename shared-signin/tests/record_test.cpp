/*
 * Exercises the shared sign-in record end to end: most tests put texts in the real keyring through
 * vault_store, or by hand in other item layouts, and look at what read_shared_record makes of
 * them. A read has three outcomes that the tests keep apart: a store error, a successful read
 * without a record, and a record. The keyring is state shared by the whole process and its
 * threads, so the Vault fixture empties the entry around its tests. Item counts are checked beside
 * the reads, because a read alone cannot show that a second item was left behind. The last tests
 * need no keyring and cover the rules for building a record.
 */
#include "shared_signin/record.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "keyring_support.hpp"
#include "shared_signin/device_lock.hpp"

namespace shared_signin {
// Failures name the record, not its bytes.
void PrintTo(const SharedRecord& r, std::ostream* os) {
  *os << "{v " << int(r.v) << ", " << r.user_id << ", " << r.refresh_token << ", " << r.updated_at << "}";
}
}  // namespace shared_signin

namespace {

using namespace shared_signin;

// Exactly 16 characters, the shortest token a record may hold. Dropping the first one with
// substr(1) leaves 15, which the tests expect to be refused.
const std::string token16 = "abcdefghijklmnop";
// Holds all the punctuation the token alphabet allows, so a rule that wrongly refuses one of these
// characters fails wherever this token is stored. At 17 characters it is also just above the
// minimum.
const std::string valid_token = "rt.AZaz09+-./=_~x";

// Gives a test an entry that is absent at the start and removed at the end. A failed ASSERT in
// SetUp makes GoogleTest skip the test body, so no test runs against a missing keyring or on top
// of a leftover record.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signin_test::keyring_available()) << "run under tests/harness/with-keyring";
    ASSERT_TRUE(vault_delete(ids));
  }
  // The result is dropped here because the next SetUp deletes again and asserts it.
  void TearDown() override { (void)vault_delete(ids); }
  VaultIds ids = vault_ids();
};

TEST(VaultIds, AreTheSharedEntryOfThePlatform) {
  const VaultIds ids = vault_ids();
  EXPECT_EQ(ids.service, "io.vemla.desktop.signin");
  EXPECT_EQ(ids.account, "shared");
}

// Each stored text is written to the real keyring and read back.
TEST_F(Vault, StoredTextsReadAsRecordOrAsNoRecord) {
  // The two upper bounds: 64 characters for user_id and 4096 for the token are accepted, and the
  // cases that append one more character (65 and 4097) give no record.
  const std::string id64(64, 'u');
  const std::string token4096(4096, 't');
  const struct {
    std::string stored;
    // nullopt means the read itself succeeded but found no usable record. A missing updated_at
    // reads as 0, while a present one must be an integer that fits 64 signed bits:
    // 9223372036854775807 passes, one more does not, nor does 1.5 or "1". For v only the integer 1
    // passes; 1.0, 2, 256 and -1 do not.
    std::optional<SharedRecord> expected;
  } cases[] = {
      {R"({"v":1,"user_id":"u-1_A","refresh_token":")" + valid_token + R"(","updated_at":1700000000000})",
       SharedRecord{1, "u-1_A", valid_token, 1700000000000}},
      {R"( {"updated_at":-5,"refresh_token":")" + token16 + R"(","extra":{"v":2,"v":3},"user_id":"u","v":1} )" "\n",
       SharedRecord{1, "u", token16, -5}},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"("})", SharedRecord{1, "u", token16, 0}},
      {R"([1,"u",")" + token16 + R"("])", SharedRecord{1, "u", token16, 0}},
      {R"([1,"u",")" + token16 + R"(",42])", SharedRecord{1, "u", token16, 42}},
      {R"({"v":1,"user_id":"\u0041","refresh_token":")" + token16 + R"("})", SharedRecord{1, "A", token16, 0}},
      {R"({"v":1,"user_id":")" + id64 + R"(","refresh_token":")" + token4096 + R"("})",
       SharedRecord{1, id64, token4096, 0}},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(","updated_at":9223372036854775807})",
       SharedRecord{1, "u", token16, INT64_MAX}},
      // No record: the field rules.
      {R"({"v":1,"user_id":")" + id64 + "u" + R"(","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u.x","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16.substr(1) + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token4096 + "t" + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":"abcdefgh ijklmnop"})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":"abcdefgh%ijklmnop"})", std::nullopt},
      {R"({"v":2,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1.0,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":256,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":-1,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      // No record: the shape.
      {R"({"v":1,"v":1,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(","updated_at":1,"updated_at":2})", std::nullopt},
      {R"({"v":1,"refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(","updated_at":"1"})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(","updated_at":9223372036854775808})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(","updated_at":1.5})", std::nullopt},
      {R"({"v":1,"user_id":["u"],"refresh_token":")" + token16 + R"("})", std::nullopt},
      {R"([1,"u",")" + token16 + R"(",42,0])", std::nullopt},
      {R"([1,"u"])", std::nullopt},
      {R"([1,"u",")" + token16 + R"(",null])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"("}{"v":1})", std::nullopt},
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"(")", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF" R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"("})", std::nullopt},
      // The parser would take a NUL for the end of the text.
      {R"({"v":1,"user_id":"u","refresh_token":")" + token16 + R"("})" + std::string("\0garbage", 8), std::nullopt},
      {"{\"v\":1,\"user_id\":\"u\",\"refresh_token\":\"abcdefghijklmno\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Even texts that are not records must store successfully: vault_store does not judge the
    // content, only the reader does.
    ASSERT_TRUE(vault_store(ids, c.stored));
    auto read = read_shared_record(ids);
    // Checks the outer result first. A store error here would be a failure even where no record is
    // expected.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST_F(Vault, WrittenRecordIsCompactAndReadsBackUnchanged) {
  const SharedRecord record{1, "user_7", valid_token, 1700000000123};
  const std::string json = shared_record_to_json(record);
  // Compares the whole text, which fixes the key order and the absence of blanks, not just the
  // values.
  EXPECT_EQ(json, R"({"v":1,"user_id":"user_7","refresh_token":")" + valid_token + R"(","updated_at":1700000000123})");
  ASSERT_TRUE(vault_store(ids, json));
  auto read = read_shared_record(ids);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);
}

TEST_F(Vault, StoreReplacesAndDeleteRemovesTheOneEntry) {
  // An absent entry is a successful read holding an empty optional, not an error.
  auto absent = read_shared_record(ids);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(vault_delete(ids)) << "deleting an absent entry is done";

  ASSERT_TRUE(vault_store(ids, shared_record_to_json({1, "first", token16, 1})));
  ASSERT_TRUE(vault_store(ids, shared_record_to_json({1, "second", token16, 2})));
  // The count is what proves the replacement. The second record has the later time (2 against 1),
  // so a read would return it even if the first item were still there.
  EXPECT_EQ(signin_test::matching_item_count(), 1);
  auto read = read_shared_record(ids);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->user_id, "second");

  ASSERT_TRUE(vault_delete(ids));
  EXPECT_EQ(signin_test::matching_item_count(), 0);
}

// Other applications of the platform may have written the entry in another
// layout or into another collection. The store lists the items in an order of
// its own (here: creation order), which must not decide what is read.
const signin_test::ItemLayout own_layout{"our own layout", {}, false};
// The order matters: the last element, index 3, is the one in another collection, and
// StoreLeavesOneItemWhateverLayoutsTheOthersHad picks it by that index.
const signin_test::ItemLayout other_layouts[] = {
    {"an extra attribute", {{"application", "vemla-other"}}, false},
    {"another schema name", {{"xdg:schema", "org.gnome.keyring.Note"}}, false},
    {"the same attributes", {}, false},
    {"another collection", {}, true},
};

// Runs 4 layouts, 7 pairs of texts and both assignments of layout to position, 56 combinations in
// all. Validity is judged before time: an unusable text never wins, and updated_at decides only
// between valid records.
TEST_F(Vault, ReadTakesTheNewestValidRecordWhateverTheOrderOfTheItems) {
  const SharedRecord older{1, "old_user", token16, 100};
  const SharedRecord newer{1, "new_user", valid_token, 200};
  // The time is 0 because the matching text is a three-element array without one. Such a record
  // must still beat an invalid item.
  const SharedRecord no_time{1, "no_time", valid_token, 0};
  // Cut off inside the token string, so it does not parse at all.
  const std::string broken = R"({"v":1,"user_id":"broken","refresh_token":")" + token16;
  // Parses, but the token has a blank and only 6 characters. Its time of 999 is above the others,
  // so a reader that picked the newest item before checking it would end with no record instead of
  // no_time.
  const std::string bad_token = R"({"v":1,"user_id":"bad","refresh_token":"abc de","updated_at":999})";
  const struct {
    // These name the order of creation, not whose layout is used; ours_first decides that
    // separately.
    std::string first, second;
    std::optional<SharedRecord> expected;
  } pairs[] = {
      {shared_record_to_json(older), shared_record_to_json(newer), newer},
      {shared_record_to_json(newer), shared_record_to_json(older), newer},
      {broken, shared_record_to_json(older), older},
      {shared_record_to_json(older), broken, older},
      {bad_token, R"([1,"no_time",")" + valid_token + R"("])", no_time},
      {R"([1,"no_time",")" + valid_token + R"("])", bad_token, no_time},
      {broken, bad_token, std::nullopt},
  };
  for (const auto& layout : other_layouts) {
    for (const auto& pair : pairs) {
      for (bool ours_first : {true, false}) {
        SCOPED_TRACE(layout.name + (ours_first ? ", ours first: " : ", theirs first: ") + pair.first + " / " +
                     pair.second);
        ASSERT_TRUE(vault_delete(ids));
        signin_test::write_item_by_hand(ours_first ? own_layout : layout, pair.first);
        signin_test::write_item_by_hand(ours_first ? layout : own_layout, pair.second);
        // Guards the setup: if the second write had replaced the first item, the read would have
        // nothing to choose between and the case would prove nothing.
        ASSERT_EQ(signin_test::matching_item_count(), 2);
        auto read = read_shared_record(ids);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, pair.expected);
      }
    }
  }
}

TEST_F(Vault, StoreLeavesOneItemWhateverLayoutsTheOthersHad) {
  // With a time far above the 300 of the fresh record, this one would win any later read if its
  // item survived. The store must therefore replace it without comparing times.
  const SharedRecord old_record{1, "old_user", token16, 9'000'000'000'000};  // newer by its time
  const SharedRecord fresh{1, "fresh_user", valid_token, 300};
  // An unreadable old text must be cleared away just like a valid one.
  for (const std::string& old_text : {shared_record_to_json(old_record), std::string("{not json")}) {
    for (const auto& layout : other_layouts) {
      for (bool ours_first : {true, false}) {
        SCOPED_TRACE(layout.name + (ours_first ? ", ours first: " : ", theirs first: ") + old_text);
        ASSERT_TRUE(vault_delete(ids));
        signin_test::write_item_by_hand(ours_first ? own_layout : layout, old_text);
        signin_test::write_item_by_hand(ours_first ? layout : own_layout, old_text);
        ASSERT_TRUE(vault_store(ids, shared_record_to_json(fresh)));
        EXPECT_EQ(signin_test::matching_item_count(), 1);
        auto read = read_shared_record(ids);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, fresh);
      }
    }
  }
  // Only another layout present: ours is created beside it, and it goes.
  ASSERT_TRUE(vault_delete(ids));
  // Index 3 is the item in another collection, so the store has to remove something outside the
  // collection it writes to.
  signin_test::write_item_by_hand(other_layouts[3], shared_record_to_json(old_record));
  ASSERT_TRUE(vault_store(ids, shared_record_to_json(fresh)));
  EXPECT_EQ(signin_test::matching_item_count(), 1);
  auto read = read_shared_record(ids);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, fresh);
}

// libsecret's own lookup answers "nothing" on a locked collection and its
// clear answers FALSE without deleting; neither may pass for "no record" or
// for a done delete. No prompter can run on the test bus, so the unlock the
// library asks for fails the way a dismissed prompt does.
TEST_F(Vault, LockedCollectionIsAStoreErrorAndKeepsTheEntry) {
  const SharedRecord record{1, "locked_user", valid_token, 5};
  ASSERT_TRUE(vault_store(ids, shared_record_to_json(record)));
  signin_test::lock_default_collection();

  // From the lock to the unlock only EXPECT is used. An ASSERT would return from the test at once
  // and leave the collection locked for the delete in TearDown.
  auto read = read_shared_record(ids);
  EXPECT_FALSE(read) << "a locked entry must not read as no record";
  auto deleted = vault_delete(ids);
  EXPECT_FALSE(deleted) << "a delete on a locked collection must not report done";
  // The item is still counted while locked, which shows that the refused delete did not remove it.
  EXPECT_EQ(signin_test::matching_item_count(), 1);
  auto stored = vault_store(ids, shared_record_to_json({1, "other", valid_token, 6}));
  EXPECT_FALSE(stored) << "a store into a locked collection must fail";
  // error() is asked only of a result that failed. An operation that wrongly succeeded contributes
  // an empty text, which does not contain "locked" and so fails the check too.
  for (const std::string& error : {read ? std::string() : read.error(), deleted ? std::string() : deleted.error(),
                                    stored ? std::string() : stored.error()})
    EXPECT_NE(error.find("locked"), std::string::npos) << error;

  signin_test::unlock_default_collection();
  auto after = read_shared_record(ids);
  ASSERT_TRUE(after) << after.error();
  // Compares with the original record, so neither the delete nor the store of "other" may have
  // taken effect late, after the unlock.
  EXPECT_EQ(*after, record);
}

// The bus ends the connection of a client that sends a message past its
// limit, and every later call of the process finds it closed; so a text
// beyond the bound is refused with a store error before anything is sent, and
// the stored record stays as it was. A text of the bound itself is stored.
TEST_F(Vault, TextBeyondTheSizeBoundIsAStoreErrorAndKeepsTheEntry) {
  const std::size_t bound = vault_text_max_bytes;
  // Pins the bound to 1048576 bytes, the 1 MiB that the expected error text names.
  ASSERT_EQ(bound, 1u << 20);
  ASSERT_TRUE(vault_store(ids, std::string(bound, 'x')));
  const SharedRecord record{1, "kept_user", valid_token, 7};
  ASSERT_TRUE(vault_store(ids, shared_record_to_json(record)));
  // One byte past the bound checks the exact edge; 40 MiB stands for a text far beyond it.
  for (std::size_t size : {bound + 1, std::size_t{40u << 20}}) {
    SCOPED_TRACE(size);
    auto stored = vault_store(ids, std::string(size, 'x'));
    EXPECT_FALSE(stored);
    if (!stored) {
      EXPECT_EQ(stored.error(), "secret store (store): the text is larger than 1 MiB");
    }
    // The read after the refusal also shows that the connection to the store still works, since a
    // closed one would give an error here.
    auto read = read_shared_record(ids);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
    EXPECT_EQ(signin_test::matching_item_count(), 1);
  }
}

// Jobs of one process read from several threads while another writes; each
// read sees the old or the new record as a whole.
TEST_F(Vault, ReadersOnManyThreadsSeeOneWholeRecordWhileItIsReplaced) {
  // The two records differ in every field but v, so a mixture of them equals neither and is
  // counted as bad.
  const SharedRecord a{1, "user_a", token16, 1};
  const SharedRecord b{1, "user_b", valid_token, 2};
  ASSERT_TRUE(vault_store(ids, shared_record_to_json(a)));
  // The threads only count failures, and the main thread asserts the total once after the join. It
  // is atomic because five threads may add to it.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto read = read_shared_record(ids);
        // A read that finds no record counts as bad too: a replacement must leave no moment in
        // which the entry is absent.
        if (!read || !read->has_value() || (**read != a && **read != b)) ++bad;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i)
      if (!vault_store(ids, shared_record_to_json(i % 2 ? a : b))) ++bad;
  });
  // The lambdas hold references to the locals of this test, so the threads must end before the
  // count is read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(signin_test::matching_item_count(), 1);
}

// Takes both lengths to their edges: 64 and 65 for the id, 15, 16 and 4096, 4097 for the token.
// The last two tokens have a valid length of 16, so only their final character can get them
// refused.
TEST(NewSharedRecord, EnforcesTheRulesAndStampsTheTime) {
  const struct {
    std::string user_id;
    std::string token;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), token16, true},
      {"a", std::string(4096, '~'), true},
      {std::string(65, 'a'), token16, false},
      {"", token16, false},
      {"a.b", token16, false},
      {"a", token16.substr(1), false},
      {"a", std::string(4097, 'x'), false},
      {"a", "abcdefghijklmno ", false},
      {"a", "abcdefghijklmno%", false},
  };
  for (const auto& c : cases) {
    // Shortened because some tokens run to 4096 characters.
    SCOPED_TRACE(c.user_id.substr(0, 8) + " / " + c.token.substr(0, 20));
    // Read before the call so that the stamp can be enclosed: before <= updated_at <= the time
    // after it.
    const std::int64_t before = now_millis();
    auto record = new_shared_record(c.user_id, c.token);
    ASSERT_EQ(record.has_value(), c.ok);
    // A refused input has no record to look at; the ASSERT above has already confirmed that the
    // refusal was expected.
    if (!record) continue;
    EXPECT_EQ(record->v, 1);
    EXPECT_EQ(record->user_id, c.user_id);
    EXPECT_EQ(record->refresh_token, c.token);
    EXPECT_GE(record->updated_at, before);
    EXPECT_LE(record->updated_at, now_millis());
  }
}

TEST(HasBadTokenChar, OnlyTheTokenAlphabetPasses) {
  EXPECT_FALSE(has_bad_token_char("AZaz09+-./=_~"));
  // An empty text has no bad character. The minimum length is a separate rule, so callers must not
  // take this function for a full token check.
  EXPECT_FALSE(has_bad_token_char(""));
  // The NUL case passes its length, because a string_view made from the literal alone would end at
  // the NUL and be empty, which passes. "a,b" puts the bad character in the middle, and the two
  // bytes \xc3\xa9 cover text outside ASCII.
  for (std::string_view bad : {std::string_view(" "), std::string_view("%"), std::string_view("\n"), std::string_view("\""), std::string_view("\\"), std::string_view("a,b"), std::string_view("\xc3\xa9"), std::string_view("\0", 1)})
    EXPECT_TRUE(has_bad_token_char(bad)) << "\"" << bad << '"';
}

}  // namespace
