# Every folder is a library built from the sources it holds; a file named main.cpp
# becomes an executable instead. New files need no edit here.

function(tervix_sources out dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A deliverable folder: library tervix_<folder> from its sources, executable from main.cpp.
function(tervix_deliverable folder exe_name)
  if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${folder}")
    return()
  endif()
  tervix_sources(sources ${folder})
  string(TOLOWER ${folder} lower)
  if(sources)
    add_library(tervix_${lower} STATIC ${sources})
    target_include_directories(tervix_${lower} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(tervix_${lower} PUBLIC tervix_shared tervix_platform)
    set_property(GLOBAL APPEND PROPERTY TERVIX_LIBRARIES tervix_${lower})
  endif()
  if(EXISTS "${CMAKE_SOURCE_DIR}/${folder}/main.cpp")
    add_executable(${lower}_main "${CMAKE_SOURCE_DIR}/${folder}/main.cpp")
    set_target_properties(${lower}_main PROPERTIES OUTPUT_NAME "${exe_name}"
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_property(GLOBAL APPEND PROPERTY TERVIX_EXECUTABLES ${lower}_main)
    if(sources)
      target_link_libraries(${lower}_main PRIVATE tervix_${lower})
    else()
      target_link_libraries(${lower}_main PRIVATE tervix_shared tervix_platform)
    endif()
  endif()
endfunction()

# Every library of ours, for tests, benchmarks and fuzz targets that span folders.
function(tervix_all_libraries out)
  get_property(libs GLOBAL PROPERTY TERVIX_LIBRARIES)
  set(${out} ${libs} tervix_shared tervix_platform PARENT_SCOPE)
endfunction()

# One target that builds every executable, for tests that start them.
function(tervix_executables_target)
  get_property(exes GLOBAL PROPERTY TERVIX_EXECUTABLES)
  add_custom_target(tervix_executables)
  if(exes)
    add_dependencies(tervix_executables ${exes})
  endif()
endfunction()

# Stages "Tervix Setup.app" in the build folder the way the application is shipped: the helper
# programs in Contents/Helpers, the stand-in tools they run in Contents/Helpers/platform
# (where a helper looks for them, beside itself), and the deployment settings in
# Contents/Resources.
function(tervix_app_bundle_target)
  set(contents "${CMAKE_BINARY_DIR}/Tervix Setup.app/Contents")
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/Helpers/platform" "${contents}/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/App/Resources/settings.json"
            "${contents}/Resources/settings.json")
  foreach(template policy-daemon flow-uploader cowork-watcher)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
         "${CMAKE_SOURCE_DIR}/App/Resources/${template}.plist.template" "${contents}/Resources/")
  endforeach()
  set(staged)
  foreach(helper hook_main policydaemon_main flowuploader_main coworkwatcher_main)
    if(TARGET ${helper})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${helper}>" "${contents}/Helpers/")
      list(APPEND staged ${helper})
    endif()
  endforeach()
  get_property(exes GLOBAL PROPERTY TERVIX_EXECUTABLES)
  foreach(exe ${exes})
    if(exe MATCHES "^platform_")
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${exe}>"
           "${contents}/Helpers/platform/")
      list(APPEND staged ${exe})
    endif()
  endforeach()
  add_custom_target(tervix_app_bundle ALL ${commands} VERBATIM)
  if(staged)
    add_dependencies(tervix_app_bundle ${staged})
  endif()
endfunction()
