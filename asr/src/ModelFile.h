#pragma once

// The engine's model file: a small header (format version, metadata, tensor table) followed by
// 64-byte aligned raw tensors, so that loading is one mmap and no copy.
//
//   0  char[8] "PARAKEET"      8  u32 format version     12 u32 0
//   16 u64 header end          24 u64 total file size
//   32 u32 metadata count, { u32 len, key, u32 len, value }...
//      u32 tensor count,   { u16 len, name, u8 dtype, u8 layout, u8 rank, i64 dims[rank],
//                            u64 offset, u64 bytes }...
//
// Version 2 added the layout byte: row-major (as torch stores the tensor), or bf16 already in the
// bf16 kernel's panels (Gemm.h) for a weight matrix [n, k, 1...] used in place at load. Version 1
// files (no layout byte, everything row-major) are still read.

#include "Pickle.h"

#include <cstdint>
#include <map>
#include <optional>
#include <parakeet/parakeet.h>
#include <string>
#include <vector>

namespace parakeet::detail {

constexpr char kMagic[8] = {'P', 'A', 'R', 'A', 'K', 'E', 'E', 'T'};
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::uint32_t kOldestFormatVersion = 1;

enum class Layout : std::uint8_t { RowMajor = 0, Bf16Panels = 1 };

struct TensorEntry {
    std::string name;
    DType dtype = DType::F32;
    Layout layout = Layout::RowMajor;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    const void* data = nullptr; // set when mapped

    std::int64_t numel() const {
        std::int64_t n = 1;
        for (auto d : shape) {
            n *= d;
        }
        return n;
    }
};

// The bytes `t` takes in the file for its dtype, layout and shape; nothing when that combination
// cannot be stored or its size does not fit in `limit` bytes.
std::optional<std::uint64_t> storedBytes(const TensorEntry& t, std::uint64_t limit);

// The large weight matrices: what the converter may store as bf16 panels (and what the loader
// packs for the reduced precisions).
bool isLargeMatrix(const std::string& name);

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Writes to `<path>.tmp-<pid>` and renames on commit(), so a failed conversion never leaves a file
// that looks complete.
class ModelFileWriter {
public:
    ~ModelFileWriter();
    Status open(const std::string& path, const Metadata& meta, std::vector<TensorEntry>& tensors);
    Status
    write(const TensorEntry& tensor, std::uint64_t byteOffset, const void* data, std::size_t bytes);
    Status commit();

private:
    std::string m_path;
    std::string m_tmpPath;
    int m_fd = -1;
    std::uint64_t m_fileBytes = 0;
};

class MappedModelFile {
public:
    ~MappedModelFile();
    Status open(const std::string& path);

    const TensorEntry* find(const std::string& name) const;
    const std::vector<TensorEntry>& tensors() const { return m_tensors; }
    const std::string* meta(const std::string& key) const;
    std::size_t size() const { return m_size; }
    std::uint32_t version() const { return m_version; }
    // The pages wholly inside [data, data + bytes) are no longer needed in memory.
    void release(const void* data, std::size_t bytes) const;

private:
    void* m_map = nullptr;
    std::size_t m_size = 0;
    std::uint32_t m_version = 0;
    Metadata m_meta;
    std::vector<TensorEntry> m_tensors;
    std::map<std::string, std::size_t> m_index;
};

} // namespace parakeet::detail
