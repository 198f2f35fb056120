add_library(zelvo_warnings INTERFACE)
target_compile_options(zelvo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
