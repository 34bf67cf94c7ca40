# Installs the python component of BUILD_DIR into PREFIX and imports the
# package from PREFIX/INSTALL_DIR in a fresh interpreter, run elsewhere than
# the build tree.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                        --component python
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
if(IS_ABSOLUTE ${INSTALL_DIR})
  set(site ${INSTALL_DIR})
else()
  set(site ${PREFIX}/${INSTALL_DIR})
endif()
# PYTHON_ENV carries the build tree's PYTHONPATH; replace it by the install.
set(env "")
foreach(item ${PYTHON_ENV})
  if(NOT item MATCHES "^PYTHONPATH=")
    list(APPEND env ${item})
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${env} PYTHONPATH=${site}
          ${PYTHON} -c "import sigindex, sys; f = sigindex._sigindex.__file__; assert f.startswith(sys.argv[1]), f; assert sigindex.CFTSNEXT(0) == -18; import os; d = os.path.dirname(f); assert os.path.isfile(os.path.join(d, '_sigindex.pyi')) and os.path.isfile(os.path.join(d, 'py.typed')), d; assert sigindex.__version__ == '%d.%d.%d' % sigindex._sigindex.VERSION_INFO; print('imported', f)" ${site}
  WORKING_DIRECTORY ${PREFIX}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed package does not import from ${site}")
endif()
