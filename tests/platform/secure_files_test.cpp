#include "platform/secure_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The mode bits as the system reports them.
unsigned modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0xFFFF;
    return info.st_mode & 07777;
}

void writeWith(const QString& path, unsigned mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("old");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

TEST(SecureFilesTest, WritesOwnerOnlyFilesInOwnerOnlyFoldersAlsoOverAWiderCopy) {
    QTemporaryDir root;
    const QString deep = root.filePath("a/b");
    QString error;
    ASSERT_TRUE(writePrivateFile(deep + "/secret.json", "one", &error)) << error.toStdString();
    EXPECT_EQ(modeOf(root.filePath("a")), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_EQ(modeOf(deep + "/secret.json"), 0600u);

    // An older copy readable by everyone: the replacement must not take its rights.
    writeWith(deep + "/secret.json", 0644);
    ASSERT_TRUE(writePrivateFile(deep + "/secret.json", "two"));
    EXPECT_EQ(modeOf(deep + "/secret.json"), 0600u);
    QFile file(deep + "/secret.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "two");

    // A folder that cannot be made: the call says so.
    writeWith(root.filePath("plain"), 0600);
    EXPECT_FALSE(writePrivateFile(root.filePath("plain/x.json"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(SecureFilesTest, NarrowsAWiderTreeWithoutFollowingLinks) {
    QTemporaryDir root;
    const QString data = root.filePath("TORVEX");
    ASSERT_TRUE(QDir().mkpath(data + "/rules"));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data + "/rules").constData(), 0775), 0);
    writeWith(data + "/config.json", 0644);
    writeWith(data + "/rules/direct.json", 0666);
    writeWith(data + "/installer", 0755);
    // Something outside the folder, reached through a link inside it, is not ours to change.
    writeWith(root.filePath("outside"), 0644);
    ASSERT_TRUE(QFile::link(root.filePath("outside"), data + "/link"));

    ASSERT_TRUE(makePrivateTree(data));
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + "/rules"), 0700u);
    EXPECT_EQ(modeOf(data + "/config.json"), 0600u);
    EXPECT_EQ(modeOf(data + "/rules/direct.json"), 0600u);
    EXPECT_EQ(modeOf(data + "/installer"), 0700u); // the owner's own rights stay
    EXPECT_EQ(modeOf(root.filePath("outside")), 0644u);

    // A missing folder is made private from the start.
    ASSERT_TRUE(makePrivateTree(root.filePath("fresh/TORVEX")));
    EXPECT_EQ(modeOf(root.filePath("fresh/TORVEX")), 0700u);
}

} // namespace
