#pragma once

// Enough of YAML to read a NeMo model_config.yaml: nested maps of scalars and lists of scalars,
// flattened to dotted paths ("decoding.greedy.max_symbols" -> {"10"}).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parakeet::detail {

using FlatYaml = std::map<std::string, std::vector<std::string>>;

FlatYaml parseYaml(std::string_view text);

} // namespace parakeet::detail
