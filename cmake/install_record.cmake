# Runs first in every install (cmake --install, make install, cpack). For each
# folder the install writes into, the topmost one of its path that does not
# exist yet is noted in TARNFELL_CREATED_RECORD (real paths, DESTDIR included),
# so that uninstall removes the folders the install made and never one that
# was there before. The record grows over installs and shrinks on uninstall.
#
# The DESTDIR of the install goes to TARNFELL_DESTDIR_RECORD: the manifest CMake
# writes lists the files without it, and cpack's own install into its staging
# folder replaces the manifest, so uninstall must know where the files went.
#
# Expects TARNFELL_CREATED_RECORD, TARNFELL_DESTDIR_RECORD and
# TARNFELL_INSTALL_DIRS (folders relative to the prefix), and the install's own
# CMAKE_INSTALL_PREFIX.
file(WRITE "${TARNFELL_DESTDIR_RECORD}" "$ENV{DESTDIR}\n")
set(created)
if(EXISTS "${TARNFELL_CREATED_RECORD}")
  file(STRINGS "${TARNFELL_CREATED_RECORD}" created)
  list(FILTER created INCLUDE REGEX "^/.*[^/]$")
endif()
foreach(dir IN LISTS TARNFELL_INSTALL_DIRS)
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  # Walk up while the parent is missing too; the last missing one is the top.
  set(top "")
  set(path "${target}")
  while(NOT EXISTS "${path}")
    set(top "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
  if(top)
    list(APPEND created "${top}")
  endif()
endforeach()
if(created)
  list(REMOVE_DUPLICATES created)
  string(REPLACE ";" "\n" text "${created}")
  file(WRITE "${TARNFELL_CREATED_RECORD}" "${text}\n")
endif()
