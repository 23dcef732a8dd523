#include "update_download.h"

#include "net/http_request.h"
#include "sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Bounds what the network layer holds for us between two reads.
constexpr qint64 kReadBuffer = 1 << 20;

// Removes the file unless dismissed: a partial or mismatching download never stays behind.
struct RemoveUnlessKept {
    QString path;
    bool keep = false;
    ~RemoveUnlessKept() {
        if (!keep)
            QFile::remove(path);
    }
};

// Creates `path` as a new file owned by this user; an existing file or link of that name (a
// leftover of ours, or planted by someone else in a shared temporary folder) is unlinked first,
// and the creation fails rather than open anything that reappears in between.
void createExclusively(QFile& file) {
    if (QFile::exists(file.fileName()) || QFileInfo(file.fileName()).isSymLink())
        QFile::remove(file.fileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw UserError(QStringLiteral("Не удалось сохранить файл обновления: ") + file.errorString());
}

} // namespace

QByteArray fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha256 digest;
    QByteArray chunk(int(kReadBuffer), Qt::Uninitialized);
    while (true) {
        const qint64 read = file.read(chunk.data(), chunk.size());
        if (read < 0)
            return {};
        if (read == 0)
            break;
        digest.addData(chunk.constData(), read);
    }
    return digest.hexResult();
}

QCoro::Task<> downloadInstaller(UpdateInfo offer, QString path, std::chrono::milliseconds connectLimit,
                                std::chrono::milliseconds stallLimit,
                                std::function<void(double)> onProgress) {
    // Declared before the file, so the file is closed before it is removed.
    RemoveUnlessKept cleanup{path, true};
    QFile file(path);
    createExclusively(file);
    cleanup.keep = false;

    const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
    QNetworkRequest request{QUrl(offer.url)};
    request.setTransferTimeout(0); // no overall limit
    std::unique_ptr<QNetworkReply, DeleteLater> reply(client->get(request));
    QNetworkReply* r = reply.get();
    r->setReadBufferSize(kReadBuffer);

    bool sent = false;
    bool timedOut = false;
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    // There is no overall limit (an installer may be large on a slow line), but a server that
    // goes quiet must not hold the installation, and with it both update buttons, for ever.
    QTimer stallTimer;
    stallTimer.setSingleShot(true);
    stallTimer.setInterval(stallLimit);
    QObject::connect(r, &QNetworkReply::requestSent, &connectTimer, [&] {
        sent = true;
        connectTimer.stop();
        stallTimer.start();
    });
    QObject::connect(&connectTimer, &QTimer::timeout, r, [&] {
        if (!sent) {
            timedOut = true;
            r->abort();
        }
    });
    QObject::connect(&stallTimer, &QTimer::timeout, r, [&] {
        timedOut = true;
        r->abort();
    });
    const auto arrived = [&stallTimer] {
        stallTimer.start();
    };
    QObject::connect(r, &QNetworkReply::metaDataChanged, &stallTimer, arrived);
    QObject::connect(r, &QNetworkReply::readyRead, &stallTimer, arrived);
    connectTimer.start(connectLimit);

    Sha256 digest;
    int status = 0;
    bool statusChecked = false;
    bool writeFailed = false;
    qint64 total = 0;
    qint64 received = 0;
    const auto consume = [&] {
        if (!statusChecked) {
            status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            statusChecked = true;
            if (status != 200) {
                r->abort();
                return;
            }
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            total = length.isValid() && length.toLongLong() >= 1 ? length.toLongLong() : offer.size;
        }
        if (status != 200 || writeFailed)
            return;
        const QByteArray chunk = r->readAll();
        if (chunk.isEmpty())
            return;
        if (file.write(chunk) != chunk.size()) {
            writeFailed = true;
            r->abort();
            return;
        }
        digest.addData(chunk.constData(), chunk.size());
        received += chunk.size();
        if (total > 0 && onProgress)
            onProgress(std::min(1.0, double(received) / double(total)));
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, consume);

    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    connectTimer.stop();
    stallTimer.stop();
    // An abort finishes the reply inside its own signal; leave that emission before the reply
    // and its client go away.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));

    if (timedOut)
        throw HttpError(QStringLiteral("%1: timed out").arg(offer.url), true);
    if (writeFailed)
        throw UserError(QStringLiteral("Не удалось сохранить файл обновления: ") + file.errorString());
    if (!statusChecked) {
        // No body arrived before the end: the status, when there is one, still decides.
        const QVariant answered = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!answered.isValid())
            throw HttpError(r->errorString(), false);
        consume();
    }
    if (status != 200)
        throw UpdateServerError(QStringLiteral("Сервер обновлений ответил ") + QString::number(status));
    consume(); // whatever arrived with the end of the reply
    if (r->error() != QNetworkReply::NoError)
        throw HttpError(r->errorString(), false);
    if (!file.flush()) {
        throw UserError(QStringLiteral("Не удалось сохранить файл обновления: ") + file.errorString());
    }
    file.close();

    if (QString::fromLatin1(digest.hexResult()) != offer.sha256)
        throw UpdateServerError(
            QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз"));
    cleanup.keep = true;
}
