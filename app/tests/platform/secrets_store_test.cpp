// The Secret Service store against a real (private) gnome-keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"

namespace corvenal {
namespace {

// Entry names of this process only, so parallel test programs never meet.
std::string unique_name(const std::string& what) {
  // The result goes unquoted into a shell command in the secret-tool test, so `what` must stay
  // free of spaces and shell characters there. Process 4242 asking for "raw" gets "test-4242-raw".
  return "test-" + std::to_string(::getpid()) + "-" + what;
}

// 1280 UTF-16 units: 1278 ASCII letters and one character outside the BMP.
const std::string kLongest = std::string(1278, 'a') + "\xF0\x9D\x84\x9E";

// Holds copies of both strings, so a result stays valid after find_items has released the
// libsecret objects it came from.
struct FoundItem {
  std::string label;
  std::string object_path;
};

// Every item with service="corvenal" and the given user, read through
// libsecret without our schema, as another program would see them.
std::vector<FoundItem> find_items(const std::string& user) {
  std::vector<FoundItem> found;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    ADD_FAILURE() << (error ? error->message : "no Secret Service");
    if (error) g_error_free(error);
    return found;
  }
  // The table is made without destroy functions, so it only borrows its keys and values: `user`
  // must outlive it, and the unref below frees the table alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "corvenal");
  g_hash_table_insert(attrs, (gpointer) "user", (gpointer)user.c_str());
  // SECRET_SEARCH_ALL matters: without it libsecret returns a single match, and an old item left
  // beside its replacement would go unseen. The null schema makes the search go by the two
  // attributes alone, so items with further attributes are found too.
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    gchar* label = secret_item_get_label(item);
    // The label is a fresh allocation to be freed here, while the path belongs to the proxy and
    // must be copied before the list is released.
    found.push_back({label ? label : "", g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))});
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (error) g_error_free(error);
  g_object_unref(service);
  return found;
}

// Resolves the "default" alias to the collection's real object path, the one item paths are built
// on. Returns "" when the service or the alias cannot be reached, which the caller has to check.
std::string default_collection_path() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* c = nullptr;
  if (service) {
    c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                         nullptr, &error);
    g_object_unref(service);
  }
  if (error) g_error_free(error);
  if (!c) return "";
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c));
  g_object_unref(c);
  return path;
}

// Each test gets a new store, but the keyring behind it is shared and outlives them all. Tests
// therefore use a name of their own and remove what they wrote.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never touch the user's own keyring: scripts/test-env runs a private one.
    if (!std::getenv("CORVENAL_TEST_BUS")) FAIL() << "run inside scripts/test-env";
  }
  SecretServiceStore store;
};

TEST_F(SecretStoreTest, RoundTripKeepsTextExactly) {
  struct Case {
    const char* what;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"plain", "s3cret-token"},
      {"spaces", "  padded value \n"},
      {"non-ascii",
       "p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
      {"empty", ""},
      {"longest", kLongest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = unique_name(c.what);
    // Shows that the name starts out unused, so the value read back below can only come from this
    // round's write.
    EXPECT_EQ(store.read(name), std::nullopt);
    EXPECT_EQ(write_entry(store, name, c.value), std::nullopt);
    // For the "empty" case this must still yield a value: an entry holding "" is not the same as
    // no entry.
    EXPECT_EQ(read_entry(store, name).value(), c.value);
    delete_entry(store, name);
    EXPECT_EQ(store.read(name), std::nullopt);
  }
}

TEST_F(SecretStoreTest, ItemHasServiceUserAndLabelInDefaultCollection) {
  const auto name = unique_name("attrs");
  ASSERT_EQ(store.write(name, "v1"), std::nullopt);
  ASSERT_EQ(store.write(name, "v2"), std::nullopt);  // replaces, never adds
  auto items = find_items(name);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "corvenal: " + name);
  const auto collection = default_collection_path();
  // An empty path would turn the prefix below into "/", which every D-Bus object path starts with,
  // and the check would pass for any collection.
  ASSERT_FALSE(collection.empty());
  EXPECT_EQ(items[0].object_path.rfind(collection + "/", 0), 0u) << items[0].object_path;
  EXPECT_EQ(store.read(name), "v2");
  store.remove(name);
  EXPECT_TRUE(find_items(name).empty());
}

TEST_F(SecretStoreTest, RefusedWritesLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
  };
  // The first value is one unit over the limit: 1278 letters, 2 units for the surrogate pair and 1
  // for the "b" make 1281.
  const std::vector<Case> cases = {
      {"too long", unique_name("long"), kLongest + "b"},
      {"value not utf-8", unique_name("bad-value"), "ab\xFF"},
      {"empty name", "", "secret-1"},
      {"name not utf-8", unique_name("bad-name\xC0"), "secret-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failure = write_entry(store, c.name, c.value);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    // Works only while each case's value is non-empty, since find("") returns 0 and would count as
    // an echo.
    EXPECT_EQ(failure->find(c.value), std::string::npos);  // never echoes the value
    EXPECT_EQ(store.read(c.name), std::nullopt);
  }
}

TEST_F(SecretStoreTest, FailedReplaceKeepsTheOldValue) {
  const auto name = unique_name("keep");
  ASSERT_EQ(store.write(name, "old"), std::nullopt);
  // The value has 1281 UTF-16 units, so the write is refused. The refusal has to come without the
  // old item being deleted, which the next read checks.
  EXPECT_TRUE(store.write(name, kLongest + "b").has_value());
  EXPECT_EQ(store.read(name), "old");
  store.remove(name);
}

TEST_F(SecretStoreTest, StoredBytesThatAreNotUtf8ReadAsMissing) {
  // Written behind our back with the same schema and attributes.
  static const SecretSchema schema = {
      "dev.corvenal.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  const auto name = unique_name("raw");
  // The length is given as 3 because these are raw bytes, not text: 0xFF cannot occur anywhere in
  // UTF-8.
  SecretValue* raw = secret_value_new("ab\xFF", 3, "text/plain");
  GError* error = nullptr;
  // The attributes are passed as name and value pairs, and the last nullptr ends that list.
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "raw", raw,
                                                nullptr, &error, "service", "corvenal", "user",
                                                name.c_str(), nullptr));
  secret_value_unref(raw);
  EXPECT_EQ(store.read(name), std::nullopt);
  // An entry that reads as missing must still be found by remove, or it would stay in the keyring
  // for good.
  store.remove(name);
  EXPECT_TRUE(find_items(name).empty());
}

// The store is keyed by service and user only: an entry another program
// wrote (secret-tool uses its own schema name) is read, replaced and deleted.
TEST_F(SecretStoreTest, EntryWrittenBySecretToolIsReadReplacedAndDeleted) {
  const auto name = unique_name("secret-tool");
  auto secret_tool = [&](const std::string& args) {
    // std::system gives 0 only if the command ran and succeeded, so a lookup that finds nothing
    // shows up as a non-zero result.
    return std::system(("secret-tool " + args + " service corvenal user " + name).c_str());
  };
  // printf %s adds no newline, so the stored secret is exactly the text compared below.
  ASSERT_EQ(std::system(("printf %s 'from secret-tool' | secret-tool store --label='by hand' "
                         "service corvenal user " +
                         name)
                            .c_str()),
            0);
  EXPECT_EQ(store.read(name), "from secret-tool");

  ASSERT_EQ(store.write(name, "replaced"), std::nullopt);
  auto items = find_items(name);
  ASSERT_EQ(items.size(), 1u) << "the old entry was kept beside the new one";
  EXPECT_EQ(store.read(name), "replaced");

  store.remove(name);
  EXPECT_TRUE(find_items(name).empty());
  EXPECT_NE(secret_tool("lookup"), 0) << "secret-tool still finds an entry";
}

// Items that merely include service and user, or that live in another
// collection, belong to someone else: never read, replaced or deleted.
TEST_F(SecretStoreTest, NeighboursWithMoreAttributesOrInAnotherCollectionAreLeftAlone) {
  const auto name = unique_name("neighbours");
  // The label doubles as the stored secret, and the test identifies each neighbour by it, so
  // labels must differ from one another.
  struct Neighbour {
    const char* label;
    const char* schema;      // its xdg:schema
    const char* collection;  // alias
    const char* extra;       // an attribute beyond service and user, or none
  };
  const std::vector<Neighbour> neighbours = {
      {"other schema, extra attribute", "org.example.Other", SECRET_COLLECTION_DEFAULT, "host"},
      {"extra env attribute", "org.freedesktop.Secret.Generic", SECRET_COLLECTION_DEFAULT, "env"},
      {"our schema, extra attribute", "dev.corvenal.Credential", SECRET_COLLECTION_DEFAULT, "env"},
      {"session collection", "dev.corvenal.Credential", SECRET_COLLECTION_SESSION, nullptr},
  };
  auto store_neighbour = [&](const Neighbour& n) {
    // With no extra attribute the third entry's name is null, which ends the schema's attribute
    // list one place early.
    SecretSchema schema = {n.schema,
                           SECRET_SCHEMA_NONE,
                           {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {n.extra, SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GError* error = nullptr;
    // A null n.extra also ends the argument list: "prod" and the final nullptr are then passed but
    // not read.
    const bool stored = secret_password_store_sync(&schema, n.collection, n.label, n.label, nullptr,
                                                   &error, "service", "corvenal", "user",
                                                   name.c_str(), n.extra, "prod", nullptr);
    if (error) ADD_FAILURE() << error->message, g_error_free(error);
    return stored;
  };
  for (const auto& n : neighbours) ASSERT_TRUE(store_neighbour(n)) << n.label;
  // Sorted because the search promises no order. Repeated labels are kept, so a second copy of an
  // item would make a comparison fail.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& item : find_items(name)) out.push_back(item.label);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> theirs;
  for (const auto& n : neighbours) theirs.push_back(n.label);
  std::sort(theirs.begin(), theirs.end());
  // Proves that find_items sees all four neighbours first; otherwise the later comparisons could
  // not show that they were left alone.
  ASSERT_EQ(labels(), theirs);

  EXPECT_EQ(store.read(name), std::nullopt);  // none of them is ours
  ASSERT_EQ(store.write(name, "ours"), std::nullopt);
  EXPECT_EQ(store.read(name), "ours");
  ASSERT_EQ(store.write(name, "ours again"), std::nullopt);
  EXPECT_EQ(store.read(name), "ours again");
  // Two writes were made, yet one label is added: four neighbours and one item of ours make five.
  auto with_ours = theirs;
  with_ours.push_back("corvenal: " + name);
  std::sort(with_ours.begin(), with_ours.end());
  EXPECT_EQ(labels(), with_ours);

  store.remove(name);
  EXPECT_EQ(store.read(name), std::nullopt);
  EXPECT_EQ(labels(), theirs);

  for (const auto& n : neighbours) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "corvenal");
    g_hash_table_insert(attrs, (gpointer) "user", (gpointer)name.c_str());
    if (n.extra) g_hash_table_insert(attrs, (gpointer)n.extra, (gpointer) "prod");
    // Deletes every unlocked item matching these attributes, so the first "env" pass removes both
    // "env" neighbours and the second finds none. That is why the result is ignored; the check
    // after the loop decides.
    secret_password_clearv_sync(nullptr, attrs, nullptr, nullptr);
    g_hash_table_unref(attrs);
  }
  EXPECT_TRUE(find_items(name).empty());
}

// remove reports nothing, so what is tested is that a missing entry and an empty name are accepted
// and that no entry appears.
TEST_F(SecretStoreTest, RemovingAMissingEntryIsQuiet) {
  const auto name = unique_name("never-written");
  store.remove(name);
  delete_entry(store, name);
  store.remove("");
  EXPECT_EQ(store.read(name), std::nullopt);
}

TEST_F(SecretStoreTest, WorkerThreadsUseTheStoreAtOnce) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, with one element per thread, so the counters need no lock. A
  // vector<bool> would not do, as its elements share bytes.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const auto name = unique_name("thread-" + std::to_string(t));
      for (int i = 0; i < 5; ++i) {
        const auto value = "value-" + std::to_string(t) + "-" + std::to_string(i);
        // write returns a failure text or nothing, so a true result means it failed, and the read
        // is then skipped. Each thread has its own name, so a wrong value means that calls got
        // mixed up.
        if (store.write(name, value) || store.read(name) != value) ++mismatches[t];
      }
      store.remove(name);
      if (store.read(name)) ++mismatches[t];
    });
  }
  // Joining comes first: the threads use `mismatches` and `store` by reference, and the counts are
  // complete only once they have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace corvenal
