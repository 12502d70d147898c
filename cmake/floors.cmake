# The folders are floors, each using only those below it. A floor's code
# includes by "<folder>/<file>.h" from a root made for it in the build tree,
# which links its own folder and those of the floors it stands on, and no
# other: an include of a floor above it is not found, and the build fails.
function(lamello_floor target folder)
  set(seen ${folder})
  foreach(below IN LISTS ARGN)
    get_property(theirs GLOBAL PROPERTY LAMELLO_FLOOR_SEES_${below})
    if(NOT theirs)
      message(FATAL_ERROR "floor ${folder} stands on ${below}, which is not a floor yet")
    endif()
    list(APPEND seen ${theirs})
  endforeach()
  list(REMOVE_DUPLICATES seen)
  set_property(GLOBAL PROPERTY LAMELLO_FLOOR_SEES_${folder} ${seen})
  set(root ${CMAKE_BINARY_DIR}/floors/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(seenFolder IN LISTS seen)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${seenFolder} ${root}/${seenFolder} SYMBOLIC)
  endforeach()
  lamello_sees_floor(${target} ${folder})
endfunction()

# Another target that includes what floor `folder` sees.
function(lamello_sees_floor target folder)
  set(root ${CMAKE_BINARY_DIR}/floors/${folder})
  target_include_directories(${target} PRIVATE ${root})
  # Messages name a header by its path from the source root, never the
  # build tree's.
  target_compile_options(${target} PRIVATE -fmacro-prefix-map=${root}/=)
endfunction()
