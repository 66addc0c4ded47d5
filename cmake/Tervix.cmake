# Every folder is a library built from the sources it holds; a file named main.cpp
# becomes an executable instead. New files need no edit here.

function(tervix_sources out dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Most of a file's compile time goes to the headers it includes (the standard library, nlohmann-json,
# OpenSSL, Qt, GoogleTest), so the libraries and test programs compile their files in batches, each
# batch as one unit that reads those headers once: about a third of the processor time of one
# object per file. A file's own names stay out of its batch-mates' way by being unique in its
# program (or in a namespace named after the file). -DTERVIX_UNITY=OFF builds one object per file.
set(TERVIX_UNITY_BATCH_SIZE 8)
function(tervix_unity target)
  if(TERVIX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TERVIX_UNITY_BATCH_SIZE})
  endif()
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
    tervix_unity(tervix_${lower})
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

set(TERVIX_BUILD_NUMBER "57" CACHE STRING "Build number of the system extensions (CFBundleVersion); grows with every build")
set(TERVIX_SHORT_VERSION "1.0" CACHE STRING "Short version of the application and its system extensions")

# Stages "Tervix Setup.app" in the build folder the way the application is shipped: its
# Info.plist (the window shows its version) and its own program in Contents/MacOS, the helper programs in Contents/Helpers, the stand-in tools they
# run in Contents/Helpers/platform (where a helper looks for them, beside itself), the
# deployment settings and the logo in Contents/Resources, and the two system extensions in
# Contents/Library/SystemExtensions, each with its Info.plist and its program (the filter's
# once it is built).
function(tervix_app_bundle_target)
  set(contents "${CMAKE_BINARY_DIR}/Tervix Setup.app/Contents")
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/Helpers/platform" "${contents}/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/App/Resources/settings.json"
            "${contents}/Resources/settings.json"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/App/Resources/logo.png"
            "${contents}/Resources/logo.png")
  foreach(template policy-daemon flow-uploader cowork-watcher)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
         "${CMAKE_SOURCE_DIR}/App/Resources/${template}.plist.template" "${contents}/Resources/")
  endforeach()
  configure_file("${CMAKE_SOURCE_DIR}/cmake/AppInfo.plist.in" "${CMAKE_BINARY_DIR}/AppInfo.plist" @ONLY)
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_BINARY_DIR}/AppInfo.plist"
       "${contents}/Info.plist")
  set(staged)
  # The application's own program, where the bundle's helpers and resources are found from.
  if(TARGET app_main)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/MacOS"
         COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:app_main>" "${contents}/MacOS/")
    list(APPEND staged app_main)
  endif()
  foreach(helper hook_main policydaemon_main flowuploader_main coworkwatcher_main browserbridge_main)
    if(TARGET ${helper})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${helper}>" "${contents}/Helpers/")
      list(APPEND staged ${helper})
    endif()
  endforeach()
  foreach(extension "dev.tervix.setup.proxymonitor|TervixProxyExtension|proxyextension_main"
                    "dev.tervix.setup.flowmonitor|TervixFilterExtension|extension_main")
    string(REPLACE "|" ";" fields "${extension}")
    list(GET fields 0 TERVIX_EXTENSION_ID)
    list(GET fields 1 TERVIX_EXTENSION_EXECUTABLE)
    list(GET fields 2 program)
    set(bundle "${contents}/Library/SystemExtensions/${TERVIX_EXTENSION_ID}.systemextension/Contents")
    set(info "${CMAKE_BINARY_DIR}/extensions/${TERVIX_EXTENSION_ID}/Info.plist")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/SystemExtensionInfo.plist.in" "${info}" @ONLY)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/MacOS"
         COMMAND ${CMAKE_COMMAND} -E copy_if_different "${info}" "${bundle}/Info.plist")
    if(TARGET ${program})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${program}>" "${bundle}/MacOS/")
      list(APPEND staged ${program})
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
  tervix_install_rules()
endfunction()

# `cmake --install` (root): the staged bundle where the system looks for its application
# (/opt/tervix, the host's place for "/Applications/Tervix Setup.app"), the stand-in tools an
# administrator runs by hand linked into /opt/tervix/bin, and the uninstaller beside them.
# DESTDIR moves it all, for tests.
function(tervix_install_rules)
  set(home /opt/tervix)
  install(DIRECTORY "${CMAKE_BINARY_DIR}/Tervix Setup.app" DESTINATION ${home} USE_SOURCE_PERMISSIONS)
  install(PROGRAMS "${CMAKE_SOURCE_DIR}/scripts/uninstall.sh" DESTINATION ${home} RENAME uninstall)
  set(links "")
  foreach(tool launchctl systemextensionsctl sysextd log security ioreg)
    string(APPEND links "file(CREATE_LINK \"../Tervix Setup.app/Contents/Helpers/platform/${tool}\" "
           "\"\$ENV{DESTDIR}${home}/bin/${tool}\" SYMBOLIC)\n")
  endforeach()
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${home}/bin\")\n${links}")
endfunction()
