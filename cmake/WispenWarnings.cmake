# Warnings for our own targets only; link it PRIVATE.
add_library(wispen_warnings INTERFACE)
target_compile_options(wispen_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
