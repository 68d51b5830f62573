#pragma once

// A reader for the subset of Python's pickle format that torch.save writes for a state dict
// (protocol 2, plus the protocol 4 opcodes newer torch versions use).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parakeet::detail {

enum class DType : std::uint8_t { F32 = 0, I64 = 1, F16 = 2, F64 = 3, I32 = 4, BF16 = 5, U8 = 6 };
std::size_t dtypeSize(DType type);
const char* dtypeName(DType type);

struct PickledTensor {
    std::string name;
    DType dtype = DType::F32;
    std::string storageKey; // file data/<key> inside the checkpoint zip
    std::int64_t storageNumel = 0;
    std::int64_t storageOffset = 0; // in elements
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;
};

// Parses a pickled (Ordered)Dict[str, Tensor]. Returns false with `error` set on anything outside
// the supported subset or on a malformed stream.
bool readStateDict(std::string_view pickle,
                   std::vector<PickledTensor>* tensors,
                   std::string* error);

} // namespace parakeet::detail
