add_library(zelvo_warnings INTERFACE)
target_compile_options(zelvo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
# g++ 12 reports Asio's coroutine frames (aligned_alloc'ed, released through Asio's own operator
# delete, which frees them correctly) as mismatched new/delete wherever a coroutine is inlined.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zelvo_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
