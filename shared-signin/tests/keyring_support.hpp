#pragma once
// Test helpers for the private gnome-keyring that tests/harness/with-keyring
// starts: lock and unlock its default collection the way a desktop would.

#include <string>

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

}  // namespace signin_test
