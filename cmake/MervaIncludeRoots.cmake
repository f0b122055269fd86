# Include folders that hold the layers. Includes are spelled from the repository root
# ("driver/engine/dev_all.h"), but no target sees the root itself: each library gets a folder in
# the build tree holding links to its own headers only, under the same names, and a target sees
# the folders of what it links. An include that points up the layers then finds no file.

set(MERVA_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# clang-tidy takes its configuration from the folders above a file as the compiler found it, so
# a header seen through a folder of links would get only the root's. Each folder the links
# hang under gets a link to the source folder's .clang-tidy as well (a folder linked whole
# brings its own): the rules of a folder then hold for its headers wherever they are seen from.
# A configuration added to a folder is linked at the next configure.
function(merva_link_tidy_configs root)
  foreach(path IN LISTS ARGN)
    get_filename_component(folder ${path} DIRECTORY)
    while(NOT folder STREQUAL "")
      set(config ${PROJECT_SOURCE_DIR}/${folder}/.clang-tidy)
      if(EXISTS ${config} AND NOT EXISTS ${root}/${folder}/.clang-tidy)
        file(CREATE_LINK ${config} ${root}/${folder}/.clang-tidy SYMBOLIC)
      endif()
      get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
  endforeach()
endfunction()

# merva_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...)
# Gives <target> a folder of links to the named source paths (folders or single headers).
# Links, not copies: a header added to a linked folder is seen without configuring again, and
# the compiler's messages lead to the file in the source tree.
function(merva_include_root target scope)
  string(TOLOWER ${scope} kind)
  set(root ${MERVA_INCLUDE_ROOTS}/${target}-${kind})
  target_include_directories(${target} ${scope} ${root})
  # Made again only when the list changed, so that the next configure never pulls the folder
  # from under a running build; removal drops a path left out of the list and never follows
  # a link into the source tree.
  set(list_file ${root}.list)
  if(EXISTS ${list_file} AND IS_DIRECTORY ${root})
    file(READ ${list_file} made)
    if(made STREQUAL "${PROJECT_SOURCE_DIR};${ARGN}")
      merva_link_tidy_configs(${root} ${ARGN})
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${root})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "merva_include_root(${target}): ${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  merva_link_tidy_configs(${root} ${ARGN})
  file(WRITE ${list_file} "${PROJECT_SOURCE_DIR};${ARGN}")
endfunction()

# What tests, benchmarks and fuzz targets may include: every folder's headers but the simulated
# device's own (only sim/sim.h of it).
add_library(merva_public_headers INTERFACE)
merva_include_root(merva_public_headers INTERFACE
  protocol platform sim/sim.h driver panel tools tests bench fuzz)

function(merva_sees_public_headers target)
  target_link_libraries(${target} PRIVATE merva_public_headers)
endfunction()
