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
// The archive's size as listed by the Hub (≈2.5 GB), used for the disk-space check until the
// server states the exact size.
inline constexpr qint64 kApproxArchiveBytes = 2'510'000'000;

// $XDG_DATA_HOME/wispen/models, or ~/.local/share/wispen/models.
QString defaultDirectory();
// kBaseUrl (or $WISPEN_MODEL_URL) + "/" + kArchiveName.
QUrl archiveUrl();

// The files of one model directory.
struct Location {
    QString directory;
    QUrl url;

    QString archivePath() const;
    QString modelPath() const;

    static Location standard() { return {defaultDirectory(), archiveUrl()}; }
};

} // namespace wispen::parakeetfiles
