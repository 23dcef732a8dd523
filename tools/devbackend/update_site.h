#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

class QObject;
class QTcpSocket;

// The update site's pieces of devbackend: the manifest and the installer, with the switches of
// the state's "update" object (see README.md).
namespace update_site {

// SHA-256 and size of a file, read in chunks and remembered while the file is unchanged.
struct FileDigest {
    QByteArray sha256Hex;
    qint64 size = -1; // -1: the file cannot be read
};
FileDigest digestOf(const QString& path);

// The manifest body for the state's "update" object; `installerUrl` is where the installer is.
QByteArray manifest(const nlohmann::ordered_json& update, const QString& installerPath,
                    const QString& installerUrl);

// Streams the installer to `socket` in chunks as the socket drains, so a large file never sits
// in memory. `corrupt` flips one byte in the middle; `withLength` false sends no Content-Length
// (the end of the body is the end of the connection).
void streamInstaller(QTcpSocket* socket, const QString& path, bool corrupt, bool withLength, QObject* parent);

} // namespace update_site
