#pragma once
// Test helpers for the private gnome-keyring that tests/harness/with-keyring
// starts: lock and unlock its default collection the way a desktop would.

#include <string>
#include <utility>
#include <vector>

namespace signin_test {

// True when a Secret Service answers on the session bus.
bool keyring_available();
// Locks the default collection through the Secret Service.
void lock_default_collection();
// Unlocks it again with the keyring's password (gnome-keyring's own
// interface, so no prompt is needed).
void unlock_default_collection();
// How many items match the shared sign-in entry, locked or not.
int matching_item_count();

// Writes an item for the shared sign-in entry by hand, the way another
// application of the platform might: the service and account attributes plus
// the extra ones given (an "xdg:schema" among them names another schema;
// without one the item carries the schema name the library writes), into the
// default collection or into gnome-keyring's "session" collection. Never
// replaces an item.
struct ItemLayout {
  std::string name;
  std::vector<std::pair<std::string, std::string>> extra_attributes;
  bool session_collection = false;
};
void write_item_by_hand(const ItemLayout& layout, const std::string& secret);

}  // namespace signin_test
