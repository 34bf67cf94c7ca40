# Finds what the Python conversion fuzz target needs: an interpreter to embed
# and pybind11. Sets SIGINDEX_FUZZ_PYTHON to ON when both are there, and
# defines the imported targets in the calling folder.
set(SIGINDEX_FUZZ_PYTHON OFF)
find_package(Python 3 QUIET COMPONENTS Interpreter Development.Embed)
if(Python_Development.Embed_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
  if(pybind11_FOUND)
    set(SIGINDEX_FUZZ_PYTHON ON)
  endif()
endif()
