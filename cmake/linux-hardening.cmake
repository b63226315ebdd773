# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all), for every Linux
# target: the stack protector, fortified C library calls, format strings that cannot be an attack,
# relocations made read-only before the program runs, and a position-independent program.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# The fortified calls need the optimiser: without it (a Debug build) the compiler would only warn.
add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
