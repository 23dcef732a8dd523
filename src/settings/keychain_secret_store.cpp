/*
 * Runs each QtKeychain request as a local job that run() starts and awaits, then turns the job's
 * error code into the status or bool the caller gets.
 */
#include "secret_store.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("TORVEX");

template <typename Job>
QCoro::Task<QKeychain::Error> run(Job* job) {
    // The job is a local variable of the calling coroutine, so it must not delete itself; its
    // error and text are also read after it has finished.
    job->setAutoDelete(false);
    // Some backends finish inside start(); note that before waiting for the signal.
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [&finished] { finished = true; });
    job->start();
    if (!finished)
        co_await qCoro(job, &QKeychain::Job::finished);
    const QKeychain::Error error = job->error();
    co_return error;
}

} // namespace

QCoro::Task<SecretStore::ReadResult> KeychainSecretStore::read(const QString& key) {
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(key);
    const QKeychain::Error error = co_await run(&job);
    if (error == QKeychain::NoError)
        co_return ReadResult{Status::Found, job.textData()};
    if (error == QKeychain::EntryNotFound)
        co_return ReadResult{Status::NotFound, {}};
    // Errors other than a missing entry end here, so a caller can tell a store that failed from
    // one that merely lacks the key.
    co_return ReadResult{Status::Unavailable, {}};
}

QCoro::Task<bool> KeychainSecretStore::write(const QString& key, const QString& value) {
    QKeychain::WritePasswordJob job(kService);
    job.setKey(key);
    job.setTextData(value);
    const QKeychain::Error error = co_await run(&job);
    co_return error == QKeychain::NoError;
}

QCoro::Task<bool> KeychainSecretStore::remove(const QString& key) {
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(key);
    const QKeychain::Error error = co_await run(&job);
    co_return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}
