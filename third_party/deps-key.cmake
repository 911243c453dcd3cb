# The identity of an engine build: the pinned versions and the content of the
# files that decide how the engines are built. scripts/build-deps.sh rebuilds the
# prefix when it changes; targets.cmake refuses a prefix built from another one.
#
# Run as a script (cmake -P third_party/deps-key.cmake) it prints the key.

set(MU_DEPS_KEY_FILES
  ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt
  ${CMAKE_CURRENT_LIST_DIR}/versions.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deps-key.cmake
  ${CMAKE_CURRENT_LIST_DIR}/node_modules/nodejs-whisper/package.json
  ${CMAKE_CURRENT_LIST_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp/CMakeLists.txt)

function(mu_deps_key out_var)
  set(text "")
  foreach(file IN LISTS MU_DEPS_KEY_FILES)
    if(EXISTS ${file})
      file(SHA256 ${file} digest)
    else()
      set(digest "missing")
    endif()
    file(RELATIVE_PATH name ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${file})
    string(APPEND text "${name} ${digest}\n")
  endforeach()
  string(SHA256 key "${text}")
  set(${out_var} ${key} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  mu_deps_key(key)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${key})
endif()
