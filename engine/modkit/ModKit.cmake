# Build rules of the module kit.
#
#   vantor_add_kit_modules(TARGET <target> SOURCES <a.c> ... [FLAGS <cc flags>...])
#     Compiles each source into ${CMAKE_CURRENT_BINARY_DIR}/<target>/<stem>.obj
#     (an i386 COFF object, statics prefixed with "<stem>_") as part of every
#     build, and sets <target>_DIR in the caller to that folder.
find_program(VANTOR_MODKIT_CC i686-w64-mingw32-gcc REQUIRED)
find_program(VANTOR_MODKIT_NM i686-w64-mingw32-nm REQUIRED)
find_program(VANTOR_MODKIT_OBJCOPY i686-w64-mingw32-objcopy REQUIRED)
set(VANTOR_MODKIT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Module kit sources")

function(vantor_add_kit_modules)
  cmake_parse_arguments(K "" "TARGET" "SOURCES;FLAGS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${K_TARGET})
  set(objects)
  foreach(source ${K_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    get_filename_component(path ${source} ABSOLUTE)
    set(object ${out_dir}/${stem}.obj)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${VANTOR_MODKIT_SOURCE_DIR}/compile-module ${VANTOR_MODKIT_CC} ${VANTOR_MODKIT_NM}
              ${VANTOR_MODKIT_OBJCOPY} ${stem} ${path} ${object}
              -I${VANTOR_MODKIT_SOURCE_DIR} ${K_FLAGS}
      DEPENDS ${path} ${VANTOR_MODKIT_SOURCE_DIR}/modkit.h ${VANTOR_MODKIT_SOURCE_DIR}/compile-module
      DEPFILE ${object}.d
      COMMENT "Module kit: ${stem}.obj"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_target(${K_TARGET} ALL DEPENDS ${objects})
  set(${K_TARGET}_DIR ${out_dir} PARENT_SCOPE)
endfunction()
