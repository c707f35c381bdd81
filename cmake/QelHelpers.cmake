# Small helpers shared by the folder CMakeLists files.

# qel_sources(<var> <dir>...): the C and C++ sources of the given folders.
# Folders are globbed so that adding a module is adding a file.
function(qel_sources var)
  set(out "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    list(APPEND out ${found})
  endforeach()
  list(SORT out)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# qel_unit_test(<name> SOURCES <files> LIBS <libs> [HOST_NETWORK <filter>]):
# one GoogleTest binary, each test of which becomes a CTest test. The tests
# the GoogleTest filter names change this host's network interfaces (a veth
# pair), which makes a running Chromium drop its loads as
# ERR_NETWORK_CHANGED: they hold the host_network lock, as the browser
# tests do, so that the two never run at once.
function(qel_unit_test name)
  cmake_parse_arguments(T "" "HOST_NETWORK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(environment "QEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_HOST_NETWORK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_HOST_NETWORK}"
      PROPERTIES ENVIRONMENT "${environment}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_HOST_NETWORK}"
      PROPERTIES ENVIRONMENT "${environment}" RESOURCE_LOCK host_network)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# qel_engine_library(<name> [LIBS <libraries>...]): the static library of the
# engine folder whose CMakeLists.txt calls it, built from the folder's
# sources; it is part of libproxycore.so and of the unit tests' "engine".
# Which libraries of other folders it links is not written here: the edges
# of scripts/layers.table name them (qel_engine_link links every folder's
# library to those of the folders its edges reach), so a folder links what
# the layer check allows it to include, and no more. LIBS are the outside
# libraries the folder needs itself.
function(qel_engine_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  qel_sources(sources ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  # The table's exceptions join folders in cycles, which the linker must
  # walk more than twice to resolve every symbol a program takes from them.
  set_property(TARGET ${name} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QEL_ENGINE_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY QEL_ENGINE_FOLDERS ${folder})
  qel_folder_library(${folder} ${name})
endfunction()

# qel_folder_library(<folder> <target>): the library an edge of
# scripts/layers.table to the folder links (the engine's folders, corvlib,
# the SNMP SDK). A folder without one (httpdapi, whose library the engine
# loads at run time; the catalogs) gives its headers only.
function(qel_folder_library folder target)
  set_property(GLOBAL PROPERTY QEL_LIBRARY_OF_${folder} ${target})
endfunction()

# qel_engine_link(): once every folder's library is defined, links each to
# the libraries of the folders its edges in scripts/layers.table reach. The
# table's exceptions (edges that do not go down, each with its reason) make
# cycles among the static libraries, which the linker walks again.
function(qel_engine_link)
  set(table ${CMAKE_SOURCE_DIR}/scripts/layers.table)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} edges REGEX "^[^#]+ -> ")
  foreach(edge IN LISTS edges)
    if(NOT edge MATCHES "^([^ ]+) -> ([^ #]+)")
      continue()
    endif()
    get_property(fromLibrary GLOBAL PROPERTY QEL_LIBRARY_OF_${CMAKE_MATCH_1})
    get_property(toLibrary GLOBAL PROPERTY QEL_LIBRARY_OF_${CMAKE_MATCH_2})
    if(fromLibrary AND toLibrary)
      target_link_libraries(${fromLibrary} PUBLIC ${toLibrary})
    endif()
  endforeach()
endfunction()
