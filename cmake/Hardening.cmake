# What the package ships (the program, its own libraries) is hardened in
# optimised builds (Release, RelWithDebInfo, MinSizeRel: what the package is
# made from) as Debian builds its own packages, with the flags that
# `dpkg-buildflags` gives under DEB_BUILD_MAINT_OPTIONS=hardening=+all: the
# stack protector for functions with arrays or taken addresses, the checked
# variants of the C library's buffer functions (_FORTIFY_SOURCE, which needs
# the optimiser, hence not in Debug builds), format strings that cannot come
# from outside, and a relocation table made read-only after every symbol is
# bound at start (RELRO with BIND_NOW). Debian's compiler makes
# position-independent executables by default, and Qt requires
# position-independent code of whatever links it. Stack clash protection and
# control flow protection, which later Debian releases add to the same set,
# are taken where the compiler has them for the target.
#
# The tests and benchmarks run those same libraries; their own code, which
# is not shipped, keeps its plain flags. tests/cmake/tst_hardeningflags.cmake
# checks that the set still holds what dpkg-buildflags gives.
include(CheckCXXCompilerFlag)

set(TAVREL_HARDENING_COMPILE_FLAGS -fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "TAVREL_HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
        list(APPEND TAVREL_HARDENING_COMPILE_FLAGS ${flag})
    endif()
endforeach()
set(TAVREL_HARDENING_DEFINITIONS _FORTIFY_SOURCE=2)
set(TAVREL_HARDENING_LINK_FLAGS -Wl,-z,relro -Wl,-z,now)
# -fcf-protection marks each object as fit for indirect branch tracking and
# a shadow stack (IBT, SHSTK in .note.gnu.property); the BFD linker passes
# the mark on to the linked file when every object it links has it, while
# gold, which links everything else for speed (CMakeLists.txt), drops it.
# Debian 12's C library links start files without the mark (crti.o, crtn.o,
# Scrt1.o of libc6-dev 2.36) into every program and library, so there no
# file gets it whatever the linker: the code is compiled for it all the
# same, and a C library built for it gives the mark.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=bfd" TAVREL_HAVE_BFD)
if(TAVREL_HAVE_BFD AND TAVREL_HAVE_fcf_protection)
    list(APPEND TAVREL_HARDENING_LINK_FLAGS -fuse-ld=bfd)
endif()

# tavrel_harden(<target>): the flags above for the target's own files and
# link. A target that reuses another's precompiled headers needs the same
# compile flags as that one: both are hardened.
function(tavrel_harden target)
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    target_compile_options(${target} PRIVATE "$<${optimised}:${TAVREL_HARDENING_COMPILE_FLAGS}>")
    target_compile_definitions(${target} PRIVATE "$<${optimised}:${TAVREL_HARDENING_DEFINITIONS}>")
    target_link_options(${target} PRIVATE "$<${optimised}:${TAVREL_HARDENING_LINK_FLAGS}>")
endfunction()
