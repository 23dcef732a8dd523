#pragma once

#include "progress_strip.h"

#include <QString>
#include <cmath>
#include <optional>

namespace update_progress {

// The installation's progress in whole percent (to the nearest), followed by "%".
inline QString percentText(double progress) {
    return QString::number(std::lround(std::clamp(progress, 0.0, 1.0) * 100)) + QStringLiteral("%");
}

// Shows `progress` on the strip: moving without a value while it is 0. Leaves the strip alone
// when the bar would cover the same pixels, so a download repaints only as the bar grows.
inline void show(ProgressStrip* strip, double progress) {
    const std::optional<double> next = progress > 0 ? std::optional<double>(progress) : std::nullopt;
    const std::optional<double> shown = strip->progress();
    if (shown && next && std::lround(*shown * strip->width()) == std::lround(*next * strip->width()))
        return;
    if (!shown && !next)
        return;
    strip->setProgress(next);
}

} // namespace update_progress
