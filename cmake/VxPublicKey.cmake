# vx_add_public_key(NAME KEY_DER [DEPENDS ...])
# An object library that defines the built-in verification key (builtinPublicKey())
# from the PKCS #1 RSAPublicKey DER file KEY_DER. Every executable that checks
# signatures links exactly one such library, so two executables built from the
# same sources can differ in their key alone. The object files go straight into
# the executable, whatever the order of the static libraries on its link line.
function(vx_add_public_key name der)
  cmake_parse_arguments(K "" "" "DEPENDS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DKEY_DER=${der} -DOUT=${source} -P ${PROJECT_SOURCE_DIR}/cmake/embedkey.cmake
    DEPENDS ${der} ${PROJECT_SOURCE_DIR}/cmake/embedkey.cmake ${K_DEPENDS}
    COMMENT "Embedding verification key ${der}")
  add_library(${name} OBJECT ${source})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_link_libraries(${name} PRIVATE vx_crypto)
endfunction()
