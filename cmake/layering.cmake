# Every include points down the layers. A static library links nothing when it is built, so a
# stray include of a higher layer would go unnoticed until a program fails to link, or never, when
# it uses inline code only. The build checks it instead:
#
#   - each module registers the folder it owns (zelvo_add_module, zelvo_add_module_tests); a file
#     belongs to the module with the longest folder that holds it;
#   - configure fails when a module links itself, directly or through others;
#   - before a checked module is compiled, every `#include "..."` of its files must name a file of
#     the module itself or of a module it links (privately, or through the public links of those).
#     Link-only dependencies (another library's private ones) do not count.
#
#   zelvo_layering_register(<target> <dir> [CHECKED])
#   zelvo_check_layering()   once, after every module has been added

function(zelvo_layering_register target dir)
  cmake_parse_arguments(L "CHECKED" "" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZELVO_LAYERING_OWNERS "${dir}|${target}")
  if(L_CHECKED)
    set_property(GLOBAL APPEND PROPERTY ZELVO_LAYERING_CHECKED ${target})
  endif()
endfunction()

# The targets named by a link list: aliases resolved, generator expressions other than
# $<LINK_ONLY:...> dropped; with `link_only` those are unwrapped, else dropped too.
function(_zelvo_link_targets out link_only)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      if(NOT link_only)
        continue()
      endif()
      set(item "${CMAKE_MATCH_1}")
    elseif(item MATCHES "^\\$<")
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The targets `target` reaches through its links. Without `link_only`, only what its headers may
# use: its own links and, from there on, public links.
function(_zelvo_reachable out target link_only)
  get_target_property(type ${target} TYPE)
  set(own "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
  endif()
  get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
  _zelvo_link_targets(queue ${link_only} ${own} ${public})
  set(seen "")
  while(queue)
    list(POP_FRONT queue next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${next})
    get_target_property(links ${next} INTERFACE_LINK_LIBRARIES)
    if(links)
      _zelvo_link_targets(more ${link_only} ${links})
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(zelvo_check_layering)
  get_property(owners GLOBAL PROPERTY ZELVO_LAYERING_OWNERS)
  get_property(checked GLOBAL PROPERTY ZELVO_LAYERING_CHECKED)
  foreach(entry IN LISTS owners)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 1 target)
    if(TARGET ${target})
      _zelvo_reachable(linked ${target} TRUE)
      if(target IN_LIST linked)
        message(FATAL_ERROR "${target} links itself through its dependencies: the layers form a cycle")
      endif()
    endif()
  endforeach()

  foreach(target IN LISTS checked)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(dir "")
    foreach(entry IN LISTS owners)
      if(entry MATCHES "^(.*)\\|${target}$")
        set(dir "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    # Every file under the module's folder; the check skips those a module with a longer folder owns.
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.cpp ${dir}/*.h)
    _zelvo_reachable(allowed ${target} FALSE)
    set(rules ${CMAKE_BINARY_DIR}/layering/${target}.cmake)
    set(stamp ${CMAKE_BINARY_DIR}/layering/${target}.stamp)
    file(GENERATE OUTPUT ${rules} CONTENT
"set(CHECK_TARGET \"${target}\")
set(CHECK_ROOT \"${PROJECT_SOURCE_DIR}/modules\")
set(CHECK_FILES \"${files}\")
set(CHECK_OWNERS \"${owners}\")
set(CHECK_ALLOWED \"${target};${allowed}\")
")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${files} ${rules} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of ${target}"
      VERBATIM)
    add_custom_target(${target}_layering DEPENDS ${stamp})
    add_dependencies(${target} ${target}_layering)
  endforeach()
endfunction()
