/*
 * Checks that the store writes the subscription document to disk and reads it back unchanged,
 * refuses one without an outbounds array, and treats an unreadable copy as absent. Saving reports
 * a refusal by exception, while loading gives an empty result.
 */
#include "engine/subscription_store.h"

#include "common/user_error.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

TEST(SubscriptionStoreTest, SavesCompactAndLoadsBack) {
    QTemporaryDir dir;
    // The nested folders do not exist yet, so the first save has to create them.
    SubscriptionStore store(dir.filePath("nested/TORVEX"));
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.modifiedAt(), std::nullopt);

    const ordered_json doc = ordered_json::parse(R"({"outbounds": [{"type": "vless", "tag": "Reality"}], "x": 1})");
    store.save(doc);
    EXPECT_EQ(store.load(), doc);
    EXPECT_TRUE(store.modifiedAt());
    QFile file(store.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Key order survives because ordered_json keeps insertion order.
    EXPECT_EQ(file.readAll(), R"({"outbounds":[{"type":"vless","tag":"Reality"}],"x":1})");

    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    store.remove(); // nothing to remove
}

TEST(SubscriptionStoreTest, DocumentWithoutOutboundsNeverReplacesTheStoredOne) {
    QTemporaryDir dir;
    SubscriptionStore store(dir.path());
    const ordered_json good = ordered_json::parse(R"({"outbounds": []})");
    store.save(good);
    // Outbounds is missing, is an object, or the document itself is an array.
    for (const char* bad : {R"({"servers": []})", R"({"outbounds": {}})", R"([1])"}) {
        try {
            store.save(ordered_json::parse(bad));
            ADD_FAILURE() << bad;
        } catch (const UserError& e) {
            EXPECT_EQ(e.text(), "нет outbounds");
        }
    }
    // Refusals must come before the file is touched.
    EXPECT_EQ(store.load(), good);
}

TEST(SubscriptionStoreTest, UnreadableCopyCountsAsNone) {
    QTemporaryDir dir;
    SubscriptionStore store(dir.path());
    for (const QByteArray& content : {QByteArray("{broken"), QByteArray("[]"), QByteArray("")}) {
        QFile file(store.filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        EXPECT_EQ(store.load(), std::nullopt) << content.constData();
    }
}

} // namespace
