# The printer method catalogue, generated at build time from methods.json.
#
# include() this from tressolin/CMakeLists.txt, then add ${TRESSOLIN_CATALOGUE_SOURCES} to the
# library's sources and ${TRESSOLIN_CATALOGUE_INCLUDE_DIR} to its include directories. The generated
# files live in the build tree only (${CMAKE_CURRENT_BINARY_DIR}/_build/src) and are rewritten
# whenever the table or the generator changes; a table that fails the generator's checks fails the
# build with the generator's message.

set(TRESSOLIN_CATALOGUE_PYTHON "/usr/bin/python3.11" CACHE FILEPATH
  "Python that runs the printer method catalogue generator")

set(TRESSOLIN_CATALOGUE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(TRESSOLIN_CATALOGUE_OUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/_build")
set(TRESSOLIN_CATALOGUE_INCLUDE_DIR "${TRESSOLIN_CATALOGUE_OUT_DIR}/src")
set(TRESSOLIN_CATALOGUE_HEADERS
  "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/methods.h"
  "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/printer_codegen.h")
set(TRESSOLIN_CATALOGUE_SOURCES
  "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/methods.cpp"
  "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/printer_codegen.cpp"
  ${TRESSOLIN_CATALOGUE_HEADERS})

add_custom_command(
  OUTPUT ${TRESSOLIN_CATALOGUE_SOURCES}
  COMMAND "${TRESSOLIN_CATALOGUE_PYTHON}" "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/generate.py"
          --table "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/methods.json"
          --out-dir "${TRESSOLIN_CATALOGUE_OUT_DIR}"
  DEPENDS "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/generate.py" "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/methods.json"
  COMMENT "Generating the printer method catalogue from methods.json"
  VERBATIM)
