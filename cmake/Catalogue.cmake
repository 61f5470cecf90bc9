# The engine catalogue (engines/catalogue.json), read by fbrun and answered
# for this build as FBRUN_* variables (python3 -m fbrun cmake): the releases
# the engine tests run in and the tests of each, the upgrade pairs, the rule
# for a Firebird root and where an installed one is, the header layouts.
# CMake applies none of the catalogue's rules itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VELKOR_CATALOGUE "${PROJECT_SOURCE_DIR}/engines/catalogue.json" CACHE FILEPATH "The engine catalogue")
set(VELKOR_ENGINES_DIR "${PROJECT_SOURCE_DIR}/build/engines" CACHE PATH "Where scripts/engines put the engines")
set(VELKOR_ENGINE_ROOT "" CACHE PATH "A Firebird installed in its own layout (/opt/firebird): the tests run in it alone")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELKOR_CATALOGUE}")
set(VELKOR_PYTHON_ENV "PYTHONPATH=${PROJECT_SOURCE_DIR}" "PYTHONDONTWRITEBYTECODE=1" "VELKOR_CATALOGUE=${VELKOR_CATALOGUE}")

# The Debian architecture this build is for (a cross build's target), and this machine's.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VELKOR_NATIVE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(VELKOR_ARCH "${VELKOR_NATIVE_ARCH}")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH OUTPUT_VARIABLE VELKOR_ARCH
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

# With VELKOR_ENGINE_ROOT, the engine tests run in that root alone, as SERIES-installed,
# the series as the root's isql says it.
set(_installed_series)
if(VELKOR_ENGINE_ROOT)
  execute_process(COMMAND "${VELKOR_ENGINE_ROOT}/bin/isql" -z -q INPUT_FILE /dev/null OUTPUT_VARIABLE _said
                  ERROR_VARIABLE _said)
  if(NOT _said MATCHES "-[VT]([0-9]+\\.[0-9]+)\\.[0-9]+")
    message(FATAL_ERROR "VELKOR_ENGINE_ROOT=${VELKOR_ENGINE_ROOT}: its bin/isql -z printed no version (${_said})")
  endif()
  set(_installed_series ${CMAKE_MATCH_1})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${VELKOR_PYTHON_ENV} ${Python3_EXECUTABLE} -m fbrun cmake "${VELKOR_ARCH}"
                        "${VELKOR_ENGINES_DIR}" ${_installed_series}
                OUTPUT_FILE "${PROJECT_BINARY_DIR}/catalogue.cmake" COMMAND_ERROR_IS_FATAL ANY)
include("${PROJECT_BINARY_DIR}/catalogue.cmake")
if(VELKOR_ENGINE_ROOT)
  set("FBRUN_${FBRUN_ENGINES}_ROOT" "${VELKOR_ENGINE_ROOT}")
endif()
