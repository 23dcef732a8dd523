#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// The cached subscription, "subscription.json" in the application-support directory.
class SubscriptionStore {
public:
    explicit SubscriptionStore(QString directory);

    // None when the file is missing, unreadable or not a JSON object.
    std::optional<nlohmann::ordered_json> load() const;
    // Throws UserError("нет outbounds") without writing when "outbounds" is not an array.
    void save(const nlohmann::ordered_json& document) const;
    // The file's last modification: the age of the stored copy.
    std::optional<QDateTime> modifiedAt() const;
    void remove() const;
    QString filePath() const;

private:
    QString m_directory;
};
