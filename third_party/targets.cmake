# Imported targets for the engines, included by the root CMakeLists.txt:
#   ggml, whisper, llama   static libraries from the shared prefix that
#                          scripts/build-deps.sh fills (one ggml serves both engines)
#   sherpa-onnx            the prebuilt C interface of the sherpa-onnx npm package,
#                          declared by third_party/sherpa-onnx/include/sherpa_onnx/c_api.h
# Consumers get the pinned versions as MU_WHISPER_VERSION and MU_SHERPA_ONNX_VERSION.

include(${CMAKE_CURRENT_LIST_DIR}/versions.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/deps-key.cmake)

if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules/nodejs-whisper/package.json)
  message(FATAL_ERROR "The npm packages are missing in ${CMAKE_CURRENT_LIST_DIR}/node_modules: run scripts/setup.sh")
endif()

# Empty (as a preset passes an unset environment variable) means the default,
# the same one scripts/build-deps.sh uses.
set(mu_deps_default ${CMAKE_SOURCE_DIR}/build/deps)
if(NOT "$ENV{MURMEL_DEPS_DIR}" STREQUAL "")
  set(mu_deps_default $ENV{MURMEL_DEPS_DIR})
endif()
set(MURMEL_DEPS_DIR ${mu_deps_default} CACHE PATH "Prefix holding the engine libraries built by scripts/build-deps.sh")
if(MURMEL_DEPS_DIR STREQUAL "")
  set_property(CACHE MURMEL_DEPS_DIR PROPERTY VALUE ${mu_deps_default})
endif()
if(NOT IS_ABSOLUTE "${MURMEL_DEPS_DIR}")
  message(FATAL_ERROR "MURMEL_DEPS_DIR must be an absolute path, not \"${MURMEL_DEPS_DIR}\"")
endif()

set(mu_engines_info ${MURMEL_DEPS_DIR}/murmel-engines.cmake)
if(NOT EXISTS ${mu_engines_info})
  message(FATAL_ERROR "The engine libraries are not built in ${MURMEL_DEPS_DIR}: run scripts/build-deps.sh "
                      "(with MURMEL_DEPS_DIR set to that folder if it is not the default).")
endif()
include(${mu_engines_info})
mu_deps_key(mu_deps_key_now)
if(NOT MU_ENGINES_SOURCE_KEY STREQUAL mu_deps_key_now)
  message(FATAL_ERROR "The engine libraries in ${MURMEL_DEPS_DIR} were built from other third_party files "
                      "or versions: run scripts/build-deps.sh.")
endif()
# Reconfigure, and so re-check, when the engines are rebuilt or their recipe changes.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${mu_engines_info} ${MU_DEPS_KEY_FILES})

find_package(Threads REQUIRED)

function(mu_import_static target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${MURMEL_DEPS_DIR}/lib/${file}
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX
    INTERFACE_INCLUDE_DIRECTORIES ${MURMEL_DEPS_DIR}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# ggml-base and the CPU backend use OpenMP's runtime; only its link flags reach
# the consumers, not -fopenmp for their own code.
set(mu_ggml_system_libs Threads::Threads m ${CMAKE_DL_LIBS})
if(MU_ENGINES_OPENMP)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  list(APPEND mu_ggml_system_libs $<LINK_ONLY:OpenMP::OpenMP_CXX>)
endif()
mu_import_static(mu_engines::ggml_base libggml-base.a ${mu_ggml_system_libs})
mu_import_static(mu_engines::ggml_cpu libggml-cpu.a mu_engines::ggml_base ${mu_ggml_system_libs})
mu_import_static(ggml libggml.a mu_engines::ggml_cpu mu_engines::ggml_base ${CMAKE_DL_LIBS})
mu_import_static(whisper libwhisper.a ggml Threads::Threads)
mu_import_static(llama libllama.a ggml Threads::Threads)
set_property(TARGET whisper APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
             "MU_WHISPER_VERSION=\"${MU_WHISPER_VERSION}\"")

# sherpa-onnx: libsherpa-onnx-c-api.so finds libonnxruntime.so beside it through
# its own $ORIGIN rpath; consumers get the folder as rpath (CMake's build rpath).
set(mu_sherpa_dir ${CMAKE_CURRENT_LIST_DIR}/node_modules/sherpa-onnx-linux-x64)
set(mu_sherpa_lib ${mu_sherpa_dir}/libsherpa-onnx-c-api.so)
if(NOT EXISTS ${mu_sherpa_lib} OR NOT EXISTS ${mu_sherpa_dir}/libonnxruntime.so)
  message(FATAL_ERROR "sherpa-onnx is missing (${mu_sherpa_dir}): run scripts/setup.sh")
endif()
file(READ ${mu_sherpa_dir}/package.json mu_sherpa_package)
string(JSON mu_sherpa_found GET "${mu_sherpa_package}" version)
if(NOT mu_sherpa_found STREQUAL MU_SHERPA_ONNX_VERSION)
  message(FATAL_ERROR "Expected sherpa-onnx-linux-x64 ${MU_SHERPA_ONNX_VERSION}, found ${mu_sherpa_found}: "
                      "run scripts/setup.sh")
endif()
add_library(sherpa-onnx SHARED IMPORTED GLOBAL)
set_target_properties(sherpa-onnx PROPERTIES
  IMPORTED_LOCATION ${mu_sherpa_lib}
  IMPORTED_SONAME libsherpa-onnx-c-api.so
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/sherpa-onnx/include
  INTERFACE_COMPILE_DEFINITIONS "MU_SHERPA_ONNX_VERSION=\"${MU_SHERPA_ONNX_VERSION}\"")
