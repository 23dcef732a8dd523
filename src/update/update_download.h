#pragma once

#include "common/user_error.h"
#include "engine/vpn_types.h"

#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

// A failure on the update server's side (an answer other than 200, or a digest that does not
// match): worth one more try with a fresh manifest.
class UpdateServerError : public UserError {
public:
    using UserError::UserError;
};

// Downloads the offer's installer to `path`, streamed into the file and into a SHA-256 digest
// at the same time, so memory does not grow with the installer's size. The file is created
// afresh (never through a file or link that already has that name) and readable and
// executable by this user only. `onProgress` gets received / total after each chunk when the
// total is known (the content length, else the offer's size). Once the request is out, a server
// that sends nothing for `stallLimit` ends the download as a transfer failure (HttpError). On any
// failure no file is left.
QCoro::Task<> downloadInstaller(UpdateInfo offer, QString path, std::chrono::milliseconds connectLimit,
                                std::chrono::milliseconds stallLimit, std::function<void(double)> onProgress);

// The lower-case hexadecimal SHA-256 of the file at `path`; empty when it cannot be read.
QByteArray fileDigest(const QString& path);
