#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace corvenal {
namespace {

// Entries are keyed by service and user only: without DONT_MATCH_NAME every
// lookup, replace and delete would also match xdg:schema, and an entry
// written by another program (secret-tool) would never be found.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.corvenal.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

bool valid_utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Attribute values must be UTF-8 text.
bool usable_name(const std::string& name) { return !name.empty() && valid_utf8(name); }

std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Replacing matches every attribute, xdg:schema included, so an entry of
// the same service and user that another program wrote stays beside ours:
// once ours is stored, those go.
void remove_foreign_entries(const std::string& name) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return;
  }
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kCredentialService));
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(name.c_str()));
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  if (error) g_clear_error(&error);
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    GHashTable* have = secret_item_get_attributes(item);
    const char* owner =
        have ? static_cast<const char*>(g_hash_table_lookup(have, "xdg:schema")) : nullptr;
    if (!owner || std::string(owner) != schema()->name) {
      secret_item_delete_sync(item, nullptr, &error);
      if (error) g_clear_error(&error);
    }
    if (have) g_hash_table_unref(have);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
}

}  // namespace

std::optional<std::string> SecretServiceStore::read(const std::string& name) {
  if (!usable_name(name)) return std::nullopt;
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", kCredentialService, "user", name.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!value) return std::nullopt;
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::optional<std::string> text;
  if (data) text.emplace(data, len);
  secret_value_unref(value);
  // Like an entry that cannot be decoded: treated as missing.
  if (text && !valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> SecretServiceStore::write(const std::string& name,
                                                     const std::string& value) {
  if (auto bad = check_entry(name, value)) return bad;
  if (!valid_utf8(name)) return std::string("the entry name is not valid UTF-8 text");
  if (!valid_utf8(value)) return std::string("the value is not valid UTF-8 text");
  const std::string label = std::string(kCredentialService) + ": " + name;
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error, "service",
      kCredentialService, "user", name.c_str(), nullptr);
  secret_value_unref(secret);
  if (!ok) return take_message(error, "the Secret Service refused the entry");
  if (error) g_error_free(error);
  remove_foreign_entries(name);
  return std::nullopt;
}

void SecretServiceStore::remove(const std::string& name) {
  if (!usable_name(name)) return;
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService, "user",
                             name.c_str(), nullptr);
  if (error) g_error_free(error);
}

}  // namespace corvenal
