# fs_export_only(target map): a shared library that exports only the
# C functions listed in its linker version script.
function(fs_export_only target version_script)
  # The version script alone decides what is exported.
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_DEPENDS ${version_script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script} -Wl,--no-undefined)
endfunction()

# fs_add_gtest(name [COST seconds] sources...): one test executable, its
# cases registered with CTest. COST, what a case takes, lets a first run
# (without CTest's own timings) start long cases first, beside the rest.
function(fs_add_gtest name)
  cmake_parse_arguments(A "" "COST" "" ${ARGN})
  set(cost)
  if(A_COST)
    set(cost COST ${A_COST})
  endif()
  add_executable(${name} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE FS_BIN_DIR="${FS_BIN_DIR}" FS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(TARGET fs_test_pch)
    # GMime's flags (-pthread among them) define these; one setting for all
    # keeps the header usable by every test.
    target_compile_definitions(${name} PRIVATE _LARGEFILE64_SOURCE _REENTRANT)
    target_precompile_headers(${name} REUSE_FROM fs_test_pch)
  endif()
  # Tests find the shipped libraries (transport, drivers, log client) the way
  # the server does: by plain name through the program folder.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH ${FS_BIN_DIR})
  include(GoogleTest)
  # The sanitizer runtime of GCC 12 can misread the thread-local blocks of
  # dlopen'ed libraries when its leak checker runs at exit, and then dies
  # (a flake, not a leak); leaks are still checked with this off.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${cost}
    ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=1")
endfunction()

# fs_subsystem(name DIR dir DEPS deps... [EXCLUDE files...]): a static library
# of every .cpp in `dir` but the excluded ones (those belong to a smaller
# library of their own); an interface library while the folder has none yet.
function(fs_subsystem name)
  cmake_parse_arguments(A "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${A_DIR}/${x})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(fs_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# fs_add_fuzz_replay(name entry corpus libs...): a fuzz entry run over every
# input of its kept corpus (a folder beside the caller's CMakeLists.txt).
function(fs_add_fuzz_replay name entry corpus)
  fs_add_gtest(${name} ${entry} ${CMAKE_SOURCE_DIR}/tests/support/corpus_replay.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_definitions(${name} PRIVATE FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${corpus}")
endfunction()
