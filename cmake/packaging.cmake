# What is shipped and how it is packed: the programs, their manual pages and the README; nothing
# of the tests, the image builder or the benchmarks. Included after every program's directory, so
# that a program the tree does not build is simply left out.
#   native:  cmake --install build/native --prefix P    cpack -G DEB   (in build/native)
#   Windows: cmake --install build/win32 --prefix P     cpack -G ZIP   (in build/win32)
if(WIN32)
  # One folder to unpack onto a rescue stick: the programs at the top, the pages as text.
  set(KORVEL_BIN_DIR .)
  set(KORVEL_DOC_DIR .)
else()
  set(KORVEL_BIN_DIR ${CMAKE_INSTALL_BINDIR})
  set(KORVEL_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()

foreach(program korvel dashmire korvel-tree)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KORVEL_BIN_DIR})
  endif()
endforeach()
foreach(doc README.md LICENSE LICENCE COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${KORVEL_DOC_DIR})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "The korvel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "get files back from NTFS volumes, damaged ones included")
set(CPACK_PACKAGE_CONTACT "The korvel developers")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # CPack puts the summary above this as the first line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "korvel copies a file or one of its attributes off an NTFS volume, reading the
raw device or image itself (read-only, compressed and sparse files included)
instead of going through the system's file-system driver. dashmire finds
NTFS-compressed files damaged in known ways and rescues them with korvel.")
  if(TARGET korvel-tree)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
korvel-tree lists a volume and copies whole trees off it, rebuilding the
tree from the MFT where directories are damaged.")
  endif()
endif()
include(CPack)
