# convoke_library(<name> [DEPS <targets...>] [SOURCES <extra...>])
# Builds every .cpp of the calling folder (recursively) into a static library
# named convoke_<name>, with the project root on its include path.
function(convoke_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(convoke_${name} STATIC ${_src} ${ARG_SOURCES})
  target_include_directories(convoke_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  if(ARG_DEPS)
    target_link_libraries(convoke_${name} PUBLIC ${ARG_DEPS})
  endif()
  convoke_precompiled(convoke_${name})
  set_property(GLOBAL APPEND PROPERTY CONVOKE_LIBRARIES convoke_${name})
endfunction()

# convoke_unit_test(<name> DEPS <targets...>)
# One GoogleTest executable per tested package; every test case is registered with CTest.
function(convoke_unit_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(unit_${name} ${_src})
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  convoke_precompiled(unit_${name} TEST)
  gtest_discover_tests(unit_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CONVOKE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CONVOKE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
