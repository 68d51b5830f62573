# CmarkGfm::Extensions: cmark-gfm and its GFM extensions. The core library has a pkg-config file;
# its extensions library has none here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET GLOBAL libcmark-gfm)
find_library(CMARK_GFM_EXTENSIONS_LIBRARY NAMES cmark-gfm-extensions REQUIRED)
find_path(CMARK_GFM_EXTENSIONS_INCLUDE_DIR NAMES cmark-gfm-core-extensions.h REQUIRED)
if(NOT TARGET CmarkGfm::Extensions)
    add_library(CmarkGfm::Extensions UNKNOWN IMPORTED GLOBAL)
    set_target_properties(CmarkGfm::Extensions PROPERTIES
        IMPORTED_LOCATION "${CMARK_GFM_EXTENSIONS_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${CMARK_GFM_EXTENSIONS_INCLUDE_DIR}"
        INTERFACE_LINK_LIBRARIES PkgConfig::CMARK_GFM)
endif()
