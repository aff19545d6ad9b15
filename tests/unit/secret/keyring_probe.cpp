/*
 * Queries and locks the user's Secret Service through libsecret, independently of the code under
 * test. A lazily built static schema with one string attribute, "purpose", lets masterKeyItems
 * count the items tagged "master-key", while lockAll loads the service with its collections and
 * asks it to lock them. Each function frees its error and reports failure as a value: -1 or false.
 */
#include <libsecret/secret.h>

#include "tests/unit/secret/keyring_probe.h"

namespace keyringprobe {

namespace {
const SecretSchema *schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.velun.mail.DataProtection";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "purpose";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}
}  // namespace

int masterKeyItems() {
  GError *err = nullptr;
  // SECRET_SEARCH_ALL returns every match, not just the first, so duplicate master keys show up in
  // the count.
  GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "purpose", "master-key", nullptr);
  if (err) {
    g_error_free(err);
    return -1;
  }
  const int n = int(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

bool lockAll() {
  GError *err = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  GList *collections = secret_service_get_collections(service);
  GList *locked = nullptr;
  const gint n = secret_service_lock_sync(service, collections, nullptr, &locked, &err);
  const bool ok = !err && n > 0;
  g_clear_error(&err);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return ok;
}

}  // namespace keyringprobe
