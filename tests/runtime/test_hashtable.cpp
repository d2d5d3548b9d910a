/* The native hashtable: string keys through a caller's hash and equality,
   growth past the first bucket array, replacement, steal, and destructors
   that run once per entry that leaves the table; the layout the runtime
   reads inside (counts, buckets, the lookup routine and its entries). */
#include "support.h"
#include "talhashtable.h"

#include "../../runtime/src/internal/hashtable.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the table with two kinds of key: texts, hashed and compared by content, and plain
// addresses. Hash and equality must agree, so that equal texts at different addresses find the
// same entry. The table keeps the pointers it is given, so keys have to outlive their entries. The
// destructors log to file-level variables, which the text test resets before it uses them to
// account for what left the table.
Tal_uhash_t hash_text(const void *key) {
    return (Tal_uhash_t)Tal_HashBuffer(key, (Tal_ssize_t)strlen((const char *)key));
}
// strcmp gives 0 for equal texts while the table expects nonzero, hence the comparison.
int equal_text(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

std::vector<std::string> destroyed_values;
int destroyed_keys = 0;
void destroy_value(void *v) { destroyed_values.push_back((const char *)v); }
void destroy_key(void *) { destroyed_keys++; }

TEST(Hashtable, TextKeysGrowReplaceStealAndDestroy) {
    destroyed_values.clear();
    destroyed_keys = 0;
    _Tal_hashtable_t *ht = _Tal_hashtable_new_full(hash_text, equal_text, destroy_key, destroy_value, nullptr);
    ASSERT_NE(ht, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; i++) keys.push_back("key" + std::to_string(i));
    // Pointers are taken only once the vector is complete. Growing it later could move the strings
    // and leave the table with dangling keys.
    for (const std::string &k : keys) ASSERT_EQ(_Tal_hashtable_set(ht, k.c_str(), (void *)"v"), 0);
    EXPECT_EQ(_Tal_hashtable_len(ht), 200u);
    /* lookups use an equal text at another address */
    std::string probe = "key137";
    EXPECT_STREQ((const char *)_Tal_hashtable_get(ht, probe.c_str()), "v");
    EXPECT_EQ(_Tal_hashtable_get(ht, "key200"), nullptr);

    // Replacing a value destroys the old one, "v", but no key, and the count stays the same.
    ASSERT_EQ(_Tal_hashtable_set(ht, probe.c_str(), (void *)"w"), 0);
    EXPECT_EQ(_Tal_hashtable_len(ht), 200u);
    EXPECT_EQ(destroyed_values, std::vector<std::string>{"v"});
    EXPECT_EQ(destroyed_keys, 0);

    // Stealing hands the value to the caller, so only the key destructor runs.
    EXPECT_STREQ((const char *)_Tal_hashtable_steal(ht, "key137"), "w");
    EXPECT_EQ(_Tal_hashtable_get(ht, "key137"), nullptr);
    EXPECT_EQ(_Tal_hashtable_steal(ht, "key137"), nullptr);
    EXPECT_EQ(destroyed_values.size(), 1u);
    EXPECT_EQ(destroyed_keys, 1);

    // The callback returns 7 on its fifth call; a nonzero result ends the walk and becomes the
    // result of foreach.
    int seen = 0;
    EXPECT_EQ(
        _Tal_hashtable_foreach(
            ht,
            [](_Tal_hashtable_t *, const void *, const void *, void *arg) { return ++*(int *)arg == 5 ? 7 : 0; },
            &seen),
        7);
    _Tal_hashtable_destroy(ht);
    // One value was replaced and 199 were left at the end, which makes 200; the stolen value is
    // not among them. For keys it is one stolen plus 199.
    EXPECT_EQ(destroyed_values.size(), 200u);
    EXPECT_EQ(destroyed_keys, 200);
}

TEST(Hashtable, AddressKeysAndEmptyTable) {
    _Tal_hashtable_t *ht = _Tal_hashtable_new(_Tal_hashtable_hash_ptr, _Tal_hashtable_compare_direct);
    ASSERT_NE(ht, nullptr);
    int a = 0, b = 0;
    EXPECT_EQ(_Tal_hashtable_get(ht, &a), nullptr);
    ASSERT_EQ(_Tal_hashtable_set(ht, &a, &b), 0);
    EXPECT_EQ(_Tal_hashtable_get(ht, &a), &b);
    EXPECT_EQ(_Tal_hashtable_get(ht, &b), nullptr);
    _Tal_hashtable_clear(ht);
    EXPECT_EQ(_Tal_hashtable_len(ht), 0u);
    _Tal_hashtable_destroy(ht);
    _Tal_hashtable_destroy(nullptr);
}
TEST(Hashtable, LayoutCountsBucketsAndEntries) {
    _Tal_hashtable_t *ht = _Tal_hashtable_new(_Tal_hashtable_hash_ptr, _Tal_hashtable_compare_direct);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(ht->nentries, 0u);
    size_t first_buckets = ht->nbuckets;
    EXPECT_GT(first_buckets, 0u);
    // Sized once, so the element addresses used as keys stay fixed.
    std::vector<int> keys(first_buckets + 1);
    // The value is only an address to compare; for the last key it points one past the end and
    // must not be read.
    for (int &k : keys) ASSERT_EQ(_Tal_hashtable_set(ht, &k, &k + 1), 0);
    /* One entry more than buckets doubles them. */
    EXPECT_EQ(ht->nentries, keys.size());
    EXPECT_EQ(ht->nbuckets, 2 * first_buckets);
    for (int &k : keys) {
        _Tal_hashtable_entry_t *e = ht->get_entry_func(ht, &k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->key, &k);
        EXPECT_EQ(e->value, &k + 1);
        EXPECT_EQ(e->key_hash, _Tal_hashtable_hash_ptr(&k));
    }
    int absent = 0;
    EXPECT_EQ(ht->get_entry_func(ht, &absent), nullptr);
    EXPECT_EQ(_Tal_hashtable_steal(ht, &keys[0]), &keys[0] + 1);
    EXPECT_EQ(ht->nentries, first_buckets);
    _Tal_hashtable_destroy(ht);
}

}  // namespace
