# Tests of the printer method catalogue generator. include() this from tressolin/CMakeLists.txt.
#
# tressolin_catalogue_generator: the table's checks and the shape of the generated classes.
# tressolin_catalogue_compile: the generated sources compile, warning-free, against stand-ins of the
# headers they include (tests/stubs).

if(TM_TESTS)
  add_test(NAME tressolin_catalogue_generator
    COMMAND "${TRESSOLIN_CATALOGUE_PYTHON}" -m unittest discover
            -s "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/tests" -p "test_*.py")
  add_test(NAME tressolin_catalogue_compile
    COMMAND "${TRESSOLIN_CATALOGUE_PYTHON}" "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/tests/compile_check.py"
            --cxx "${CMAKE_CXX_COMPILER}"
            "--include-dirs=$<JOIN:$<TARGET_PROPERTY:jsoncpp_lib,INTERFACE_INCLUDE_DIRECTORIES>,:>")
  set_tests_properties(tressolin_catalogue_generator tressolin_catalogue_compile
    PROPERTIES LABELS "tressolin;catalogue" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()

# tressolin_catalogue_behaviour: the generated code run against small working fakes of the same
# stand-ins (tests/fakes.cpp): params sent, replies converted, the version gate, the handlers.
if(TM_TESTS)
  tm_add_gtest(tressolin_catalogue_behaviour
    SOURCES "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/methods.cpp"
            "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}/printer_codegen.cpp"
            "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/tests/fakes.cpp"
            "${CMAKE_CURRENT_SOURCE_DIR}/src/to_json.cpp"
            "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/tests/behaviour_test.cpp"
            # Default .then() continuations start Boost threads, whose start records are freed
            # inside the uninstrumented libboost_thread (the suppressions say why).
            "${CMAKE_CURRENT_SOURCE_DIR}/tests/tsan_suppressions.cpp"
    LIBS jsoncpp_lib Boost::thread
    LABELS "tressolin;catalogue")
  target_include_directories(tressolin_catalogue_behaviour PRIVATE
    "${TRESSOLIN_CATALOGUE_SOURCE_DIR}/tests/stubs" "${TRESSOLIN_CATALOGUE_INCLUDE_DIR}")
endif()
