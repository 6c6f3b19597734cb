# korvel-tree's salvage modules (tree/salvage_*.cpp): a library of their own, so that their tests
# and korvel-tree link the same objects.
file(GLOB KORVEL_SALVAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/salvage_*.cpp)
add_library(korvel_salvage STATIC ${KORVEL_SALVAGE_SOURCES})
target_include_directories(korvel_salvage PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# salvage_tree hooks into korvel-tree's merged tree and copy (tree/CMakeLists.txt).
target_link_libraries(korvel_salvage PUBLIC merrow korvel_tree_core)
