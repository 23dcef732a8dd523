#pragma once

#include <QByteArray>
#include <QString>

// The files the program keeps in its data folders hold secrets (every server's keys, the control
// API secret, the subscription and its link): no other user of the computer may read them. Every
// writer goes through these. On Windows the per-user folders are the user's own already; the
// modes below are what Linux needs.

// Creates `path` (and any missing parent) as a folder only this user can open; an existing folder
// that others may read or enter is narrowed. False when it does not exist afterwards.
bool makePrivateFolder(const QString& path);

// Narrows `path` and everything below it (folders and files, not following links) so that only
// this user has any access, keeping the user's own rights; creates `path` when missing. For the
// start: a folder left wider by an older build or by hand.
bool makePrivateTree(const QString& path);

// Replaces `path` in one step with `bytes`, as a file only this user can read and write, also when
// an older copy had wider rights; its folder is made with makePrivateFolder. A failure (no folder,
// a full disk) keeps the old file, returns false and says why in `error` when given.
bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Makes every file and folder this process and its children create from now on private to the
// user (the cores' logs and caches included). Called once at the program's start.
void restrictNewFilesToOwner();
