/*
 * Runs one fixed sequence of KeyStore calls and checks each status code, so any backend can be
 * held to the same answers. The steps depend on one another: each expected status follows from the
 * calls before it. The caller must pass a service that holds no items yet, or the first lookup and
 * the first add fail.
 */
#pragma once
// The keychain's statuses, whatever holds the items: for a store with nothing under the service yet.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/KeyStore.h"

namespace fm {

inline void expectKeychainStatuses(KeyStore& store, const std::string& service) {
    std::string value;
    EXPECT_EQ(store.copyMatching(service, "key", &value), KeyStore::kItemNotFound);
    EXPECT_EQ(store.add(service, "key", "first"), KeyStore::kSuccess);
    // A second add under an existing key is refused, not replaced, so the later read still gets
    // "first".
    EXPECT_EQ(store.add(service, "key", "second"), KeyStore::kDuplicateItem);
    EXPECT_EQ(store.copyMatching(service, "key", &value), KeyStore::kSuccess);
    EXPECT_EQ(value, "first");
    EXPECT_EQ(store.copyMatching(service + ".other", "key", &value), KeyStore::kItemNotFound);
    EXPECT_EQ(store.add(service, "second", "two"), KeyStore::kSuccess);
    EXPECT_EQ(store.remove(service, "key"), KeyStore::kSuccess);
    EXPECT_EQ(store.remove(service, "key"), KeyStore::kItemNotFound);
    EXPECT_EQ(store.removeAll(service), KeyStore::kSuccess);
    EXPECT_EQ(store.removeAll(service), KeyStore::kItemNotFound);
    EXPECT_EQ(store.add("", "key", "x"), KeyStore::kInvalidParameter);
}

}  // namespace fm
