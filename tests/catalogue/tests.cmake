# The device catalogue has one source, the driver's table: the Python
# package's module is written from it, and its checked-in copy must be what
# the build writes (cmake --build BUILD --target kv_python_catalogue_update
# brings it up to date).
if(TARGET kv_python_catalogue_module)
  add_test(NAME catalogue.python_module
           COMMAND ${CMAKE_COMMAND} -E compare_files ${KV_PYTHON_CATALOGUE}
                   ${PROJECT_SOURCE_DIR}/python/kestrovan/_catalogue.py)
  set_tests_properties(catalogue.python_module PROPERTIES LABELS unit)
endif()
