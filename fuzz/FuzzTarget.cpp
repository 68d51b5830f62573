// One libFuzzer executable: WISPEN_FUZZ_ENTRY names the parser it feeds (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    wispen::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return wispen::fuzz::WISPEN_FUZZ_ENTRY(data, size);
}
