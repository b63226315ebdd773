# What the shipped Windows program carries beyond its code: the hardening MinGW offers, a version resource,
# no symbols, and nothing that differs between two builds of one commit. Included where the program is made.

# Stack canaries (-fstack-protector-strong makes the driver link MinGW's libssp, statically with -static) and
# the checked string and stdio calls of _FORTIFY_SOURCE, in the core as in the program and its tests.
target_compile_options(kestrelmoor_core PUBLIC -fstack-protector-strong)
target_compile_definitions(kestrelmoor_core PUBLIC _FORTIFY_SOURCE=2)
# ASLR with 64-bit addresses and DEP. The PE header's time stamp is left at zero so that two builds of one
# commit are byte for byte the same.
target_link_options(kestrelmoor_core PUBLIC -fstack-protector-strong
  -Wl,--dynamicbase,--nxcompat,--high-entropy-va,--no-insert-timestamp)
# Players get the program without debug sections: the static libraries' own debug information is half its
# size.
target_link_options(kestrelmoor PRIVATE -s)

# The version resource, from the program's version ("2.0.7b3"), which must agree with the project's. Its
# numbers are the ones the hello and the manifest carry: 2.0.7.3.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/version.h version_line REGEX "kProgramVersion\\[\\]")
string(REGEX REPLACE ".*u\"([0-9.]+)([a-z]*)([0-9]*)\".*" "\\1;\\2;\\3" version_parts "${version_line}")
list(GET version_parts 0 release)
list(GET version_parts 2 prerelease_number)
if(NOT release VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "src/app/version.h says ${release}, the project ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE ".*u\"([^\"]*)\".*" "\\1" KESTRELMOOR_VERSION_TEXT "${version_line}")
if(prerelease_number STREQUAL "")
  set(prerelease_number 0)
endif()
set(KESTRELMOOR_VERSION_NUMBERS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${prerelease_number}")
configure_file(${PROJECT_SOURCE_DIR}/resources/version_info.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version_info.rc @ONLY)
target_sources(kestrelmoor PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version_info.rc)
