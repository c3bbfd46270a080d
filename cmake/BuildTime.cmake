# What keeps a build from scratch short on a small machine.
#
# Unity builds: the files of a target are compiled in groups of eight, so that
# what they share (headers, and the template code they instantiate alike) is
# compiled once per group instead of once per file. This halves a build from
# scratch; the live-meeting and API benchmarks show the optimised server built
# so as fast as one built file by file (-DCONVOKE_UNITY=OFF).
option(CONVOKE_UNITY "Compile each target's files in groups" ON)
set(CMAKE_UNITY_BUILD ${CONVOKE_UNITY})
if(CONVOKE_UNITY)
  # In a group every file is an included one, so GCC takes the coroutine frames
  # of a file's own anonymous-namespace lambdas for a header's and warns.
  add_compile_options(-Wno-subobject-linkage)
endif()

# lld links the server and the many test executables several times faster
# than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld CONVOKE_HAVE_LLD)
if(CONVOKE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Asio and Beast are header-only by default: every file that includes them
# parses, instantiates and optimises their non-template functions again (half
# a second a file, even for a file that uses none of them). Compiled
# separately, those bodies are built once, in convoke_boost_compiled, which
# every library and executable links.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(convoke_boost_compiled STATIC ${CMAKE_SOURCE_DIR}/cmake/boost/Compiled.cpp)
target_link_libraries(convoke_boost_compiled PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                                                    Threads::Threads)

# Precompiled headers: the standard, Boost, JSON, protobuf and log headers that
# most files include are parsed once per build, into one header for the
# server's code (convoke_pch) and one for the test executables
# (convoke_test_pch). A target reuses one of them through convoke_precompiled().
#
# GCC uses a precompiled header only when the file is compiled with the same
# definitions, so the ones that the libraries' imported targets bring to some
# targets are set for all of them here.
option(CONVOKE_PCH "Precompile the common third-party headers" ON)

if(CONVOKE_PCH)
  add_compile_definitions(BOOST_ALL_NO_LIB BOOST_SYSTEM_DYN_LINK FMT_SHARED SPDLOG_COMPILED_LIB
                          SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB)
  set(CONVOKE_PCH_LIBRARIES Boost::system spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json
                            protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto)
  add_library(convoke_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/Empty.cpp)
  target_link_libraries(convoke_pch PRIVATE ${CONVOKE_PCH_LIBRARIES})
  target_precompile_headers(convoke_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/Common.hpp)
  if(CONVOKE_TESTS)
    add_library(convoke_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/Empty.cpp)
    target_link_libraries(convoke_test_pch PRIVATE ${CONVOKE_PCH_LIBRARIES} GTest::gtest GTest::gmock)
    target_precompile_headers(convoke_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/Test.hpp)
  endif()
endif()

# convoke_precompiled(<target> [TEST])
# The header's inline code reaches its libraries (Asio's TLS error category
# calls into OpenSSL, for one), so a target that uses it links them too. Every
# target links the compiled Asio and Beast bodies, header or not.
function(convoke_precompiled target)
  target_link_libraries(${target} PRIVATE convoke_boost_compiled)
  if(NOT CONVOKE_PCH)
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${CONVOKE_PCH_LIBRARIES})
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM convoke_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM convoke_pch)
  endif()
endfunction()
