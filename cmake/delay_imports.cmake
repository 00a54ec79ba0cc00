# Windows libraries that are no Known DLLs are never static imports: the loader would look for
# each beside the executable first, so a copy planted in the user's download folder would run in
# the elevated process before any of its code. They are delay-imported instead (the loader's
# table names only Known DLLs) and preloaded from System32 by full path at the start of the
# program (platform/system_libraries.h), so the first call finds them already there.
#
# For each name, `delay_<name>` is a delay-import library made at configure time from the
# toolchain's own import library: every function it exports, through dlltool.
set(NORVANE_DELAYED_DLLS winhttp crypt32 iphlpapi bcrypt msimg32)

if(WIN32)
  set(delay_dir ${CMAKE_BINARY_DIR}/delay_imports)
  file(MAKE_DIRECTORY ${delay_dir})
  foreach(dll IN LISTS NORVANE_DELAYED_DLLS)
    find_library(import_lib_${dll} NAMES lib${dll}.a REQUIRED)
    set(delay_lib ${delay_dir}/lib${dll}_delay.a)
    if(NOT EXISTS ${delay_lib} OR ${import_lib_${dll}} IS_NEWER_THAN ${delay_lib})
      execute_process(COMMAND ${CMAKE_NM} -g ${import_lib_${dll}} OUTPUT_VARIABLE symbols
        COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
      list(TRANSFORM imports REPLACE "^I __imp_" "")
      list(REMOVE_DUPLICATES imports)
      list(JOIN imports "\n" exports)
      file(WRITE ${delay_dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${delay_dir}/${dll}.def
        --dllname ${dll}.dll --output-delaylib ${delay_lib} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    add_library(delay_${dll} STATIC IMPORTED GLOBAL)
    set_target_properties(delay_${dll} PROPERTIES IMPORTED_LOCATION ${delay_lib})
  endforeach()
endif()
