// Paints the tray icon from the logo mark: tray.png, a multi-size tray.ico, and the same artwork
// as the application icon of the Linux package (hicolor/<n>x<n>/apps/torvex.png).
#include "ui/components/logo_mark.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QtEndian>
#include <cstdio>

namespace {

// The sizes desktops ask the icon theme for, from menus and panels to the large launcher grid.
constexpr int kHicolorSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An ICO file whose entries are PNG images (read by Windows Vista and later).
QByteArray ico(const QList<int>& sizes) {
    QList<QByteArray> images;
    for (int size : sizes)
        images << png(LogoMark::render(size));
    QByteArray out;
    auto u16 = [&out](quint16 v) {
        out.append(char(v & 0xFF)).append(char(v >> 8));
    };
    auto u32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xFF));
    };
    u16(0);
    u16(1); // icon
    u16(quint16(sizes.size()));
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        const int size = sizes[i];
        out.append(char(size >= 256 ? 0 : size)).append(char(size >= 256 ? 0 : size));
        out.append(char(0)).append(char(0)); // no palette, reserved
        u16(1);                              // planes
        u16(32);                             // bits per pixel
        u32(quint32(images[i].size()));
        u32(offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray& image : images)
        out.append(image);
    return out;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tray_icon_tool <output folder>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path()))
        return 1;
    bool ok = write(dir.filePath(QStringLiteral("tray.png")), png(LogoMark::render(64))) &&
              write(dir.filePath(QStringLiteral("tray.ico")), ico({16, 20, 24, 32, 40, 48, 64, 256}));
    for (int size : kHicolorSizes) {
        const QString folder = QStringLiteral("hicolor/%1x%1/apps").arg(size);
        ok = ok && QDir().mkpath(dir.filePath(folder)) &&
             write(dir.filePath(folder + QStringLiteral("/torvex.png")), png(LogoMark::render(size)));
    }
    if (!ok)
        std::fprintf(stderr, "could not write the tray icon into %s\n", argv[1]);
    return ok ? 0 : 1;
}
