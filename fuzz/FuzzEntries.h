#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wispen::fuzz {

// One parser of outside input, fed arbitrary bytes. An entry returns normally for every input:
// a crash, an abort, an exception or (under the sanitizers) a memory fault is a finding.
using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name; // also the folder of its corpus: fuzz/corpus/<name>/
    Entry entry;
};

// Inbound gateway frames and the JSON values inside them.
int inboundFrame(const std::uint8_t* data, std::size_t size);
// An "agent" event payload.
int agentEvent(const std::uint8_t* data, std::size_t size);
// A chat.history payload paired into turns.
int chatHistory(const std::uint8_t* data, std::size_t size);
// config.json, decoded, encoded and decoded again (the second decoding must agree).
int appConfig(const std::uint8_t* data, std::size_t size);
// unsent.json, decoded, encoded and decoded again (the second decoding must agree).
int unsentMessages(const std::uint8_t* data, std::size_t size);
// device.json, and a signature with what it holds.
int deviceIdentity(const std::uint8_t* data, std::size_t size);
// A WAV file.
int wavFile(const std::uint8_t* data, std::size_t size);
// data.pkl of a torch checkpoint.
int pickle(const std::uint8_t* data, std::size_t size);
// A whole .nemo archive converted into a model file.
int nemo(const std::uint8_t* data, std::size_t size);
// An update feed, its newest release and the version ordering it rests on.
int appcast(const std::uint8_t* data, std::size_t size);

// The engine's own model file, mapped, with every tensor it lists read.
int modelFile(const std::uint8_t* data, std::size_t size);

std::span<const Target> targets();

// Silences the log (the parsers log what they reject); for fuzzing runs.
void quietLogs();

} // namespace wispen::fuzz
