#pragma once

#include <QString>
#include <QUrl>

namespace wispen::parakeetfiles {

// Where the local model comes from and what it leaves on disk. Everything that names the
// model's files lives here.

// The official NVIDIA checkpoint in its Hugging Face repository.
inline constexpr char kBaseUrl[] =
    "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3/resolve/main";
inline constexpr char kArchiveName[] = "parakeet-tdt-0.6b-v3.nemo";
// The engine's own memory-mappable file, converted once from the archive.
inline constexpr char kModelName[] = "parakeet-tdt-0.6b-v3.parakeet";
// Overrides kBaseUrl (mirrors, tests); the archive name is appended to it.
inline constexpr char kBaseUrlVariable[] = "WISPEN_MODEL_URL";
// The published archive's SHA-256 and size (Hub revision
// 541d1f99c6b0c3cd0b11a95167540bb8edefd82b): the checksum of last resort, used when the server
// states none (the Hub states both with the redirect of the file), and the size the disk-space
// check assumes until the server states one.
inline constexpr char kArchiveSha256[] =
    "3cbdc85877e668ca7b82d0d56770eb1fac76691f55d6b97545e8d61ca588d10d";
inline constexpr qint64 kArchiveBytes = 2'509'332'480;

// $XDG_DATA_HOME/wispen/models, or ~/.local/share/wispen/models.
QString defaultDirectory();
// kBaseUrl (or $WISPEN_MODEL_URL) + "/" + kArchiveName.
QUrl archiveUrl();

// The files of one model directory, and what the archive fetched from `url` must be when the
// server does not say (empty and -1: not known).
struct Location {
    QString directory;
    QUrl url;
    QString sha256;
    qint64 bytes = -1;

    QString archivePath() const;
    QString modelPath() const;

    static Location standard() {
        return {
            defaultDirectory(), archiveUrl(), QString::fromLatin1(kArchiveSha256), kArchiveBytes};
    }
};

} // namespace wispen::parakeetfiles
